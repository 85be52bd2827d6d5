// The window on a real X server at the desktop's scale factor. Run through
// xvfb_dpi.sh, which starts the server at QUORVEL_TEST_DPI dots per inch.
#include "high_dpi.h"
#include "tool_ui.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextBrowser>
#include <QWindow>
#include <QtTest>

class HighDpiTest : public QObject
{
    Q_OBJECT

private:
    qreal factor_ = 0;

    // Where a control needs to draw its text: its size hint, placed in its
    // geometry as the control aligns its content.
    static QRect text_area(const QWidget *control)
    {
        const auto *label = qobject_cast<const QLabel *>(control);
        const Qt::Alignment alignment = label ? label->alignment() : Qt::AlignCenter;
        return QStyle::alignedRect(Qt::LeftToRight, alignment, control->sizeHint(), control->geometry());
    }

    static QString describe(const QWidget *control)
    {
        if (const auto *b = qobject_cast<const QPushButton *>(control))
            return b->text();
        if (const auto *l = qobject_cast<const QLabel *>(control))
            return l->text();
        return QString::fromLatin1(control->metaObject()->className());
    }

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

        QList<QWidget *> controls;
        for (QWidget *w : window.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            if (qobject_cast<QPushButton *>(w) || qobject_cast<QLabel *>(w) || qobject_cast<QAbstractSpinBox *>(w))
                controls << w;
        QCOMPARE(controls.size(), 6);
        for (const QWidget *control : controls) {
            // The credit label reaches past the window's edge: only its visible part counts.
            const QRect visible = control->geometry() & window.rect();
            QVERIFY2(visible.contains(text_area(control)), qPrintable(describe(control)));
            for (const QWidget *other : controls)
                QVERIFY2(other == control || !text_area(control).intersects(text_area(other)),
                         qPrintable(describe(control) + QStringLiteral(" runs into ") + describe(other)));
        }

        const auto *help = window.findChild<QTextBrowser *>(QStringLiteral("textBrowser"));
        QVERIFY(help);
        QCOMPARE(help->verticalScrollBar()->maximum(), 0);
        QCOMPARE(help->horizontalScrollBar()->maximum(), 0);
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
