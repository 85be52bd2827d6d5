#include "high_dpi.h"
#include "settings.h"
#include "tool_ui.h"

#include <QApplication>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#ifdef Q_OS_LINUX
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_set(const char *variable)
{
    const char *value = std::getenv(variable);
    return value && *value;
}

// Where nothing names a display (no X or Wayland display, no platform chosen
// with QT_QPA_PLATFORM or -platform), Qt's platform aborts, saying that
// reinstalling may help. Say what is missing instead. (On Windows there is
// always a desktop.)
bool without_a_desktop(int argc, char *argv[])
{
    if (is_set("DISPLAY") || is_set("WAYLAND_DISPLAY") || is_set("QT_QPA_PLATFORM"))
        return false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return false;
    }
    return true;
}

}  // namespace
#endif

int main(int argc, char *argv[])
{
#ifdef Q_OS_LINUX
    // Standard error: standard output is the log.
    if (without_a_desktop(argc, argv)) {
        std::fprintf(stderr,
                     "quorvel needs a desktop session to show its window, and there is none here: neither DISPLAY"
                     " nor WAYLAND_DISPLAY is set. Start it from a terminal of the desktop, or, where there is no"
                     " desktop (a server, a container, ssh without X forwarding), on a virtual X server:"
                     " xvfb-run -a %s (xvfb-run is in Debian's package xvfb).\n",
                     argv[0]);
        return 1;
    }
#endif
#ifdef Q_OS_WIN
    // Log lines are UTF-8; let a console show the Chinese texts as such.
    SetConsoleOutputCP(CP_UTF8);
#endif
    Q_INIT_RESOURCE(resources);
    init_settings();
    enable_high_dpi_scaling();
    QApplication app(argc, argv);
    ToolUI window;
    window.show();
    return app.exec();
}
