// The window on a real X server at the desktop's scale factor. Run through
// xvfb_dpi.sh, which starts the server at QUORVEL_TEST_DPI dots per inch.
#include "high_dpi.h"
#include "texts_fit.h"
#include "tool_ui.h"

#include <QApplication>
#include <QScreen>
#include <QWindow>
#include <QtTest>

class HighDpiTest : public QObject
{
    Q_OBJECT

private:
    qreal factor_ = 0;

private Q_SLOTS:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        factor_ = qEnvironmentVariableIntValue("QUORVEL_TEST_DPI") / 96.0;
        QVERIFY2(factor_ > 0, "QUORVEL_TEST_DPI is not set: run through xvfb_dpi.sh");
    }

    void windowScalesUnrounded()
    {
        ToolUI window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.geometry(), QRect(300, 300, 510, 280));
        QCOMPARE(window.windowHandle()->devicePixelRatio(), factor_);
        // The server's own copy of the window, in device pixels.
        const QPixmap shot = window.screen()->grabWindow(window.winId());
        QCOMPARE(shot.size(), QSize(qRound(510 * factor_), qRound(280 * factor_)));
    }

    void textsFit()
    {
        ToolUI window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        int checked = 0;
        const QStringList cut_off = texts_cut_off(window, &checked);
        QCOMPARE(checked, 6);
        QVERIFY2(cut_off.isEmpty(), qPrintable(cut_off.join(QStringLiteral("; "))));
        QVERIFY(!help_text_scrolls(window));
    }
};

int main(int argc, char *argv[])
{
    // The order of the program's own start-up.
    Q_INIT_RESOURCE(resources);
    enable_high_dpi_scaling();
    QApplication app(argc, argv);
    HighDpiTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "high_dpi_test.moc"
