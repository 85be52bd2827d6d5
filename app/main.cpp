#include "settings.h"
#include "tool_ui.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    Q_INIT_RESOURCE(resources);
    init_settings();
    QApplication app(argc, argv);
    ToolUI window;
    window.show();
    return app.exec();
}
