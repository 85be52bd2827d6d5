// Shows the window as quorvel.exe does, at the screen's scale, and writes
// what it shows, so that the program's own window on the screen can be
// checked against it:
//   - the picture of its client area as the screen shows it, as a PNG at
//     the path given, in device pixels (taken from the screen, as the
//     program's own is: a picture the widgets paint into memory at a scale
//     such as 125 % rounds the style's parts a pixel apart from the screen's);
//   - on standard output, in UTF-8, read from the widgets themselves:
//       title <window title>
//       client <width> <height>         the client area at 100 %
//       scale <device pixels per pixel>
//       control <class> <x> <y> <width> <height> <text>
//                                       one per control, in focus order; the
//                                       rectangle in device pixels, rounded
//                                       outwards
//       texts_checked <n>               how many texts texts_cut_off looked at
//       cut_off <what>                  one per text that does not fit
//       help_text_scrolls <yes|no>
//       at_rest <yes|no>                whether the picture had stopped
//                                       changing (within 10 s)
//
//   window_reference <picture.png>
#include "high_dpi.h"
#include "settings.h"
#include "texts_fit.h"
#include "tool_ui.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QSpinBox>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBrowser>
#include <QTest>
#include <QWindow>
#include <cmath>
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
    // Painted, and at rest: the style's transitions (a focus or hover state
    // fading in) have ended once two pictures a while apart are the same.
    const auto on_screen = [&window] {
        return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    QImage picture = on_screen();
    bool at_rest = false;
    for (int tries = 0; tries < 40 && !at_rest; ++tries) {
        QTest::qWait(250);
        const QImage again = on_screen();
        at_rest = again == picture && tries > 0;
        picture = again;
    }
    const qreal scale = window.windowHandle()->devicePixelRatio();
    std::printf("title %s\n", window.windowTitle().toUtf8().constData());
    std::printf("client %d %d\n", window.width(), window.height());
    std::printf("scale %g\n", scale);
    for (QWidget *control : window.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        const QRect r = control->geometry();
        const int left = int(std::floor(r.x() * scale)), top = int(std::floor(r.y() * scale));
        const int right = int(std::ceil((r.x() + r.width()) * scale));
        const int bottom = int(std::ceil((r.y() + r.height()) * scale));
        std::printf("control %s %d %d %d %d %s\n", control->metaObject()->className(), left, top, right - left,
                    bottom - top, text_of(control).toUtf8().constData());
    }
    int checked = 0;
    for (const QString &fault : texts_cut_off(window, &checked))
        std::printf("cut_off %s\n", fault.toUtf8().constData());
    std::printf("texts_checked %d\n", checked);
    std::printf("help_text_scrolls %s\n", help_text_scrolls(window) ? "yes" : "no");
    std::printf("at_rest %s\n", at_rest ? "yes" : "no");
    std::fflush(stdout);
    return picture.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
