/*
 * Sets up what tests of the file layer need on Windows and on Linux alike: a scratch folder per
 * test, plus ways to fill it and look into it. Files, links and junctions are made with the C
 * library's or the system's own calls, while reading, listing and removing go through the file
 * layer. The link makers report failure by returning false, so a caller can tell that the system
 * refused. SetUp makes the folder that names lists and TearDown removes.
 */
#include "contract_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

// Reads the text as UTF-8 on every system; on Windows, a path built straight from a std::string
// would go through the active code page instead.
NativePath u8(const std::string &text)
{
    return std::filesystem::u8path(text);
}

// Replaces a file that is already there. A failed ASSERT returns from this function only, so the
// caller runs on.
void write_file(const NativePath &path, const std::string &bytes)
{
#ifdef _WIN32
    std::FILE *file = _wfopen(path.c_str(), L"wb");
#else
    std::FILE *file = std::fopen(path.c_str(), "wb");
#endif
    ASSERT_NE(file, nullptr) << shown(path);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    // Buffered bytes may reach the disk only here, so a failed write can show first in the close.
    ASSERT_EQ(std::fclose(file), 0);
}

std::string read_file(const NativePath &path)
{
    const InputFile file(path);
    std::string bytes;
    char buffer[65536];
    // The bytes gathered so far are the next offset, so a short read loses nothing; a read of zero
    // bytes ends the loop.
    for (std::size_t n; (n = file.read_at(bytes.size(), buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, n);
    return bytes;
}

bool make_link(const std::string &target, const NativePath &at, bool folder)
{
#ifdef _WIN32
    if (under_wine()) {
        // Wine makes a link its host's way: one to nothing then looks like
        // no entry at all, and a rename without replacing goes over it,
        // where Windows keeps the link as an entry of its own.
        std::cout << "[ SKIPPED  ] links: under Wine a link to nothing is no entry, unlike on Windows\n";
        return false;
    }
    const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // allow unprivileged create
    // Windows does not follow a link whose stored target has forward slashes, hence
    // make_preferred.
    return CreateSymbolicLinkW(at.c_str(), u8(target).make_preferred().c_str(), flags) != 0;
#else
    (void)folder;
    return ::symlink(target.c_str(), at.c_str()) == 0;
#endif
}

bool make_junction(const NativePath &target, const NativePath &at, std::string *why)
{
#ifdef _WIN32
    // A mount point's reparse data: the target as the kernel names it
    // ("\??\C:\..."), then as it is shown, each ended by a zero.
    const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).make_preferred().wstring();
    const std::wstring print = std::filesystem::absolute(target).make_preferred().wstring();
    std::vector<char> buffer(20 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
    // Stores the low byte first: 0x1234 becomes 0x34, 0x12.
    const auto put16 = [&](std::size_t offset, std::size_t value) {
        buffer[offset] = char(value & 0xff);
        buffer[offset + 1] = char((value >> 8) & 0xff);
    };
    const DWORD tag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
    std::memcpy(buffer.data(), &tag, 4);
    put16(4, buffer.size() - 8);                                  // the data's length
    put16(8, 0);                                                   // substitute name: offset
    put16(10, substitute.size() * sizeof(wchar_t));                // and length
    // Offsets count from byte 16, where the names start. For C:\t the substitute name has 8
    // characters, 16 bytes, so the print name starts at 18, past the zero.
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));          // print name: offset
    put16(14, print.size() * sizeof(wchar_t));                     // and length
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    buffer.resize(buffer.size() - 4);
    if (!CreateDirectoryW(at.c_str(), nullptr)) {
        if (why)
            *why = "cannot make the folder for one: " + files_internal::reason(int(GetLastError()));
        return false;
    }
    // Backup semantics let a folder be opened at all.
    const HANDLE h = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD returned = 0;
    const bool made = h != INVALID_HANDLE_VALUE
        && DeviceIoControl(h, 0x000900A4 /* FSCTL_SET_REPARSE_POINT */, buffer.data(), DWORD(buffer.size()), nullptr, 0,
                           &returned, nullptr);
    // Read before CloseHandle, which may change the last error.
    const DWORD code = GetLastError();
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    if (!made) {
        // Takes away the folder made above, so a failure leaves no entry behind.
        RemoveDirectoryW(at.c_str());
        if (why)
            *why = "FSCTL_SET_REPARSE_POINT: " + files_internal::reason(int(code));
    }
    return made;
#else
    (void)target;
    (void)at;
    if (why)
        *why = "Linux has no junctions";
    return false;
#endif
}

#ifdef _WIN32
int code_missing() { return ERROR_FILE_NOT_FOUND; }
int code_missing_path() { return ERROR_PATH_NOT_FOUND; }
int code_exists() { return ERROR_ALREADY_EXISTS; }
#else
int code_missing() { return ENOENT; }
// Linux gives ENOENT for a missing file and a missing parent folder alike; Windows tells them
// apart.
int code_missing_path() { return ENOENT; }
int code_exists() { return EEXIST; }
#endif

bool under_wine()
{
#ifdef _WIN32
    // Wine's ntdll exports this function and Windows' own does not.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// Needs a folder it can write to, with no entry of the lower-case name yet, which would pass for
// folding.
bool folds_case(const NativePath &folder)
{
    const NativePath probe = folder / u8("QuorvelCaseProbe");
    write_file(probe, "x");
    const bool folds = entry_exists(folder / u8("quorvelcaseprobe"));
    remove_file(probe);
    return folds;
}

void ContractTest::SetUp()
{
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() / u8("quorvel-contract-" + std::to_string(random()));
    make_folder(root_);
}

void ContractTest::TearDown()
{
    // The hook and the simulated quirks outlive the test object, so they are cleared first: the
    // removal then runs without them, and so does the next test.
    set_step_hook_for_testing({});
    simulate_file_system_for_testing({});
    try {
        remove_tree(root_);
    } catch (const FileError &e) {
        ADD_FAILURE() << "cannot clean up: " << e.what();
    }
}

std::vector<std::string> ContractTest::names() const
{
    std::vector<std::string> found;
    for (const NativePath &name : list_folder(root_))
        found.push_back(shown(name));
    // Listing order depends on the file system. Sorting is by byte, so "B" comes before "a".
    std::sort(found.begin(), found.end());
    return found;
}
