// Shows the window as quorvel.exe does and writes what it shows, so that the
// program's own window on the screen can be checked against it:
//   - the picture of its client area, as a PNG at the path given;
//   - on standard output, one line per control, in focus order:
//       <class> <x> <y> <width> <height> <text>
// The controls and their texts are read from the widgets themselves.
//
//   window_reference <picture.png>
#include "high_dpi.h"
#include "settings.h"
#include "tool_ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QSpinBox>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTest>
#include <cstdio>

namespace {

QString text_of(QWidget *control)
{
    if (auto *button = qobject_cast<QAbstractButton *>(control))
        return button->text();
    if (auto *label = qobject_cast<QLabel *>(control))
        return label->text();
    if (auto *spin = qobject_cast<QSpinBox *>(control))
        return spin->text();
    if (auto *browser = qobject_cast<QTextBrowser *>(control))
        return browser->toPlainText().split(QLatin1Char('\n')).replaceInStrings(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" ")).join(QLatin1Char('|'));
    return QString();
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    Q_INIT_RESOURCE(resources);
    init_settings();
    enable_high_dpi_scaling();
    QApplication app(argc, argv);
    ToolUI window;
    window.show();
    if (!QTest::qWaitForWindowActive(&window))
        return 1;
    QTest::qWait(500);
    for (QWidget *control : window.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        const QRect r = control->geometry();
        std::printf("%s %d %d %d %d %s\n", control->metaObject()->className(), r.x(), r.y(), r.width(), r.height(),
                    text_of(control).toUtf8().constData());
    }
    std::fflush(stdout);
    return window.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
