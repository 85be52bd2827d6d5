#include "high_dpi.h"
#include "settings.h"
#include "tool_ui.h"

#include <QApplication>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

int main(int argc, char *argv[])
{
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
