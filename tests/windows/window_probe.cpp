// Looks at a running program's window from outside: finds the top-level
// window whose title starts with the text given, and prints, one per line,
// in UTF-8:
//   title <text>
//   client <width> <height>
//   console_code_page <n>       (with --console)
// The code page is the output code page of the program's console, which the
// probe attaches to. With --close the window is closed instead, as its close
// button would. Exits 1 when no such window appears within the time given.
//
// Its controls are not asked for here: Qt answers UI Automation, which Wine
// 8 cannot carry between processes; see window_reference.cpp.
//
//   window_probe <title prefix> [--wait <seconds>] [--console] [--close]

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t *text, int length = -1)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], n, nullptr, nullptr);
    if (length < 0 && !out.empty())
        out.pop_back();
    return out;
}

struct Search
{
    std::wstring prefix;
    HWND found = nullptr;
};

BOOL CALLBACK visit(HWND window, LPARAM data)
{
    auto *search = reinterpret_cast<Search *>(data);
    wchar_t title[512];
    const int n = GetWindowTextW(window, title, 512);
    if (IsWindowVisible(window) && n >= int(search->prefix.size())
        && std::wstring(title, search->prefix.size()) == search->prefix) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int main()
{
    // The arguments as Unicode: the C runtime's own are in the ANSI code
    // page, which cannot hold a Chinese title.
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 2)
        return 2;
    Search search;
    search.prefix = argv[1];
    int seconds = 60;
    bool console = false, close = false;
    for (int i = 2; i < argc; ++i) {
        const std::wstring option = argv[i];
        if (option == L"--wait" && i + 1 < argc)
            seconds = _wtoi(argv[++i]);
        else if (option == L"--console")
            console = true;
        else if (option == L"--close")
            close = true;
        else
            return 2;
    }
    for (int waited = 0; !search.found && waited < seconds * 10; ++waited) {
        EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
        if (!search.found)
            Sleep(100);
    }
    if (!search.found) {
        std::printf("no window\n");
        return 1;
    }
    if (close) {
        PostMessageW(search.found, WM_CLOSE, 0, 0);
        return 0;
    }
    // Laid out, painted and ready for clients.
    Sleep(1000);
    wchar_t title[512];
    const int length = GetWindowTextW(search.found, title, 512);
    std::printf("title %s\n", utf8(title, length).c_str());
    RECT client;
    GetClientRect(search.found, &client);
    std::printf("client %ld %ld\n", client.right - client.left, client.bottom - client.top);
    if (console) {
        DWORD process = 0;
        GetWindowThreadProcessId(search.found, &process);
        FreeConsole();
        if (AttachConsole(process))
            std::printf("console_code_page %u\n", GetConsoleOutputCP());
        else
            std::printf("no console\n");
    }
    std::fflush(stdout);
    return 0;
}
