// ProcessPrng for Wine, which lacks it: libvips' DLL imports it from
// bcryptprimitives.dll, as Windows 10 and later have it. For the test runs
// under Wine only; never part of the program's zip.
#include <windows.h>
#include <bcrypt.h>

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size)
{
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, data, ULONG(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}
