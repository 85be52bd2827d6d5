/*
 * Drives the tool's window as a user would, with real mouse and key events, and checks its layout,
 * the lines it logs and what becomes of the two working folders on disk. QtTest calls init()
 * before every test function and every data row, so each starts from an empty working directory. A
 * slot whose name ends in _data supplies the rows for the slot it is named after. A test prepares
 * the folders first, then builds a window, clicks through click(), and compares the captured log
 * before it looks at the disk. Where a click raises the question box, the answer has to be armed
 * beforehand.
 */
#include "batch.h"
#include "native_paths.h"
#include "settings.h"
#include "stdout_capture.h"
#include "tool_ui.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <functional>

namespace {

// Finds a button by its exact caption, at any depth; null when there is none, which callers have
// to check.
QPushButton *button(QWidget &window, const QString &text)
{
    for (QPushButton *b : window.findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Leaves a file of one byte, which is no valid picture. The parent folder must exist already,
// since opening a file does not create it.
void touch(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
}

// How the question box is answered once it shows.
enum class Answer { yes, no, enter, close };

// Arms a timer that answers the modal question box as a user would.
void answer_question(Answer answer)
{
    // The timer has to be armed before the click: the box runs its own event loop inside the click
    // handler, and only that loop lets this lambda run while the test is still waiting in the
    // click.
    QTimer::singleShot(50, [answer] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("提示"));
        QCOMPARE(box->text(), QStringLiteral("确认要清除目录吗? 您将删除全部内容。"));
        switch (answer) {
        case Answer::yes: box->button(QMessageBox::Yes)->click(); break;
        case Answer::no: box->button(QMessageBox::No)->click(); break;
        // Return goes to the box itself, not to a chosen button, so this shows which answer is the
        // default one.
        case Answer::enter: QTest::keyClick(box, Qt::Key_Return); break;
        case Answer::close: box->close(); break;
        }
    });
}

}  // namespace

class ToolUITest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir_;
    // Both paths are read from the settings at each call, so they follow the directory that init()
    // hands to init_settings.
    QString imgs() const { return qpath(inputdir); }
    QString outs() const { return qpath(outputdir); }

    QStringList click(ToolUI &window, const QString &text)
    {
        QPushButton *b = button(window, text);
        // A missing button comes back as a log line, so the caller's comparison fails with the
        // caption in its message.
        if (!b)
            return {QStringLiteral("no button ") + text};
        // mouseClick returns only after the press and release have been handled, so everything the
        // button's handler logs, a whole batch included, falls inside the capture.
        QStringList log = capture_log([&] { QTest::mouseClick(b, Qt::LeftButton); });
        // QtTest reports its own warnings on stdout too; they are not ours.
        log.erase(std::remove_if(log.begin(), log.end(),
                                 [](const QString &r) { return r.startsWith(QLatin1String("ERROR QWARN")); }),
                  log.end());
        return log;
    }

private Q_SLOTS:
    void initTestCase()
    {
        Q_INIT_RESOURCE(resources);
    }

    void init()
    {
        QVERIFY(dir_.isValid());
        // Removes the directory itself along with its contents, hence the mkpath that follows;
        // dir_ keeps the same path throughout.
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
        init_settings(native(dir_.path()));
    }

    void windowLayout()
    {
        ToolUI window;
        QCOMPARE(window.geometry(), QRect(300, 300, 510, 280));
        // Equal minimum and maximum sizes are what keep the user from resizing the window.
        QCOMPARE(window.minimumSize(), QSize(510, 280));
        QCOMPARE(window.maximumSize(), QSize(510, 280));
        QVERIFY(window.windowTitle().startsWith(QStringLiteral("Quorvel V " QUORVEL_VERSION " - ")));
        const QImage icon(QStringLiteral(":/img.png"));
        QCOMPARE(icon.size(), QSize(90, 90));
        QVERIFY(icon.hasAlphaChannel());
        QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
        // A QColor made from a QRgb drops the alpha, so this compares the colour alone;
        // transparency is checked at the corner pixel above.
        QCOMPARE(QColor(icon.pixel(8, 45)), QColor(88, 131, 255));
        QVERIFY(!window.windowIcon().availableSizes().isEmpty());

        struct Row { QString text; QPoint pos; QString tip; };
        const Row rows[] = {
            {"生成目录", {30, 30}, "点击 <b>生成目录</b> 生成图片处理、输出目录文件夹"},
            {"清空目录", {130, 30}, "点击清空 img 、output_img 文件夹下的内容"},
            {"处理图片", {400, 30}, "批量修改图片格式、大小"},
        };
        for (const Row &row : rows) {
            QPushButton *b = button(window, row.text);
            QVERIFY2(b, qPrintable(row.text));
            QCOMPARE(b->pos(), row.pos);
            QCOMPARE(b->toolTip(), row.tip);
        }

        const auto labels = window.findChildren<QLabel *>();
        // findChildren gives the labels in child order, so the indexes below depend on the width
        // label being created before the credit label.
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels[0]->text(), QStringLiteral("输出图片宽度:"));
        QCOMPARE(labels[0]->geometry(), QRect(230, 30, 100, 20));
        QVERIFY(labels[1]->text().startsWith(QStringLiteral("Quorvel V " QUORVEL_VERSION " - ")));
        // Reaches past the 510 by 280 window on purpose of this layout: 340 + 210 = 550 across and
        // 240 + 50 = 290 down.
        QCOMPARE(labels[1]->geometry(), QRect(340, 240, 210, 50));

        auto *help = window.findChild<QTextBrowser *>(QStringLiteral("textBrowser"));
        QVERIFY(help);
        QCOMPARE(help->geometry(), QRect(30, 90, 445, 150));
        const QString text = help->toPlainText();
        // toPlainText drops the markup and ends each paragraph with a newline, so the bold button
        // names appear here as plain words.
        QVERIFY(text.contains(QStringLiteral("点击 生成目录 生成图片处理、输出目录文件夹(在应用程序同级目录)\n")));
        QVERIFY(text.contains(QStringLiteral("修改 输出图片宽度 可修改批量处理的图片宽度\n\n点击 清空目录")));

        // Focus order follows creation order.
        const QList<QWidget *> order{button(window, "生成目录"), button(window, "清空目录"),
                                     window.findChild<QSpinBox *>(), button(window, "处理图片")};
        QList<QWidget *> chain;
        // The focus chain is a ring that also runs through widgets not listed in order; those are
        // skipped. The loop ends when all four have been met, so they must all exist and share one
        // chain.
        for (QWidget *w = order.first(); chain.size() < order.size(); w = w->nextInFocusChain())
            if (order.contains(w) && !chain.contains(w))
                chain << w;
        QCOMPARE(chain, order);
    }

    void widthControl()
    {
        ToolUI window;
        auto *spin = window.findChild<QSpinBox *>();
        QVERIFY(spin);
        QCOMPARE(spin->minimum(), 100);
        QCOMPARE(spin->maximum(), 1000);
        QCOMPARE(spin->value(), 780);
        QCOMPARE(spin->pos(), QPoint(320, 31));
        // The spin box writes straight to the global new_width, with no button pressed in between.
        QCOMPARE(new_width, 780);
        spin->setValue(500);
        QCOMPARE(new_width, 500);
        // QSpinBox clamps to its range, so 5000 arrives as the maximum, 1000, and new_width
        // follows the clamped value.
        spin->setValue(5000);
        QCOMPARE(new_width, 1000);
    }

    void processButtonRunsABatch()
    {
        ToolUI window;
        QDir().mkpath(imgs() + "/sub");
        // A text file is enough: the test is about the batch walking into sub and finishing, not
        // about converting a picture.
        touch(imgs() + "/sub/readme.txt");
        const QStringList log = click(window, QStringLiteral("处理图片"));
        QVERIFY(log.size() >= 4);
        QCOMPARE(log.first(), QStringLiteral("已创建图片目录"));  // output_imgs was missing
        QVERIFY(log.contains(QStringLiteral("处理目录: ") + imgs() + "/sub"));
        QCOMPARE(log.last(), QString::fromUtf8(completion_banner));
    }

    void createFolders_data()
    {
        QTest::addColumn<bool>("input_present");
        QTest::addColumn<bool>("output_present");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("neither") << false << false
            << QStringList{"已创建图片输入目录（imgs）", "已创建图片输出目录（output_imgs）"};
        // One status line, not one for each folder. Together the rows show that it depends on the
        // output folder: it is logged when that one was there already, even if the input folder
        // had to be created.
        QTest::newRow("both") << true << true
            << QStringList{"目录状态正常-请将需要处理的图片放置在 imgs 文件夹"};
        QTest::newRow("only output") << false << true
            << QStringList{"已创建图片输入目录（imgs）", "目录状态正常-请将需要处理的图片放置在 imgs 文件夹"};
    }

    // A working folder's name taken by a file counts as there: the file is
    // kept, and the command goes on with the other folder.
    void createFoldersBesideAFile()
    {
        touch(imgs());
        ToolUI window;
        // The taken name yields no line of its own; only the folder really created is logged.
        QCOMPARE(click(window, QStringLiteral("生成目录")), QStringList{"已创建图片输出目录（output_imgs）"});
        QVERIFY(QFileInfo(imgs()).isFile());
        QVERIFY(QFileInfo(outs()).isDir());
    }

    void createFolders()
    {
        QFETCH(bool, input_present);
        QFETCH(bool, output_present);
        QFETCH(QStringList, expected);
        if (input_present)
            QDir().mkpath(imgs());
        if (output_present)
            QDir().mkpath(outs());
        ToolUI window;
        QCOMPARE(click(window, QStringLiteral("生成目录")), expected);
        QVERIFY(QFileInfo(imgs()).isDir());
        QVERIFY(QFileInfo(outs()).isDir());
    }

    void clearFolders_data()
    {
        // The answer travels as an int because a QtTest column needs a type known to Qt's
        // meta-type system, and Answer is not declared to it.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("output_present");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("yes, both") << int(Answer::yes) << true << QStringList{"已清空图片输入目录", "已清空图片输出目录"};
        // The missing output folder is reported, and clearFolders() also checks that clearing did
        // not create it.
        QTest::newRow("yes, input only") << int(Answer::yes) << false << QStringList{"已清空图片输入目录", "目录不存在"};
        QTest::newRow("no") << int(Answer::no) << true << QStringList{};
        // Same empty log as for "no": pressing Return without choosing must not delete anything.
        QTest::newRow("enter") << int(Answer::enter) << true << QStringList{};
        QTest::newRow("closed") << int(Answer::close) << true << QStringList{};
    }

    void clearFolders()
    {
        QFETCH(int, answer);
        QFETCH(bool, output_present);
        QFETCH(QStringList, expected);
        // Nested folders make sure that clearing goes all the way down, not just through the top
        // level.
        QDir().mkpath(imgs() + "/sub/deeper");
        touch(imgs() + "/a.jpg");
        touch(imgs() + "/sub/deeper/b.png");
        if (output_present) {
            QDir().mkpath(outs());
            touch(outs() + "/a.jpg");
        }
        ToolUI window;
        window.show();
        answer_question(Answer(answer));
        const QStringList log = click(window, QStringLiteral("清空目录"));
        QCOMPARE(log, expected);

        // Yes is the only answer that may empty the folders. The folders themselves stay in either
        // case.
        const bool cleared = Answer(answer) == Answer::yes;
        QVERIFY(QFileInfo(imgs()).isDir());
        // Hidden is added so that a leftover dot file counts as content; "." and ".." are left
        // out, or no folder would ever be empty.
        QCOMPARE(QDir(imgs()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), cleared);
        QCOMPARE(QFileInfo::exists(outs()), output_present);
        if (output_present)
            QCOMPARE(QDir(outs()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), cleared);
    }

    // A file under a working folder's name is never deleted, whichever of
    // the two it is; the other folder is still emptied.
    void clearingKeepsFiles_data()
    {
        QTest::addColumn<bool>("input_is_file");
        QTest::addColumn<QStringList>("expected");
        // In both rows the input folder's line comes first, so an error on the first folder is
        // seen not to stop the second.
        QTest::newRow("imgs is a file") << true
            << QStringList{"ERROR cannot empty " + imgs() + ": it is not a folder, so it is left as it is", "已清空图片输出目录"};
        QTest::newRow("output_imgs is a file") << false
            << QStringList{"已清空图片输入目录", "ERROR cannot empty " + outs() + ": it is not a folder, so it is left as it is"};
    }

    void clearingKeepsFiles()
    {
        QFETCH(bool, input_is_file);
        QFETCH(QStringList, expected);
        const QString file = input_is_file ? imgs() : outs();
        const QString folder = input_is_file ? outs() : imgs();
        QFile precious(file);
        QVERIFY(precious.open(QIODevice::WriteOnly));
        precious.write("precious");
        precious.close();
        QDir().mkpath(folder + "/sub");
        touch(folder + "/sub/a.jpg");

        ToolUI window;
        window.show();
        answer_question(Answer::yes);
        QCOMPARE(click(window, QStringLiteral("清空目录")), expected);
        // Opens the path afresh after the click, so the bytes compared are those on disk now, not
        // what was written through the earlier handle.
        QVERIFY(precious.open(QIODevice::ReadOnly));
        QCOMPARE(precious.readAll(), QByteArray("precious"));
        QVERIFY(QFileInfo(folder).isDir());
        QVERIFY(QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }

    void clearingFollowsNoLinks()
    {
        // A directory of its own, outside the working one, stands for the user's files that a link
        // may lead to.
        QTemporaryDir elsewhere;
        touch(elsewhere.path() + "/keep.jpg");
        QDir().mkpath(imgs());
        QDir().mkpath(outs());
        QVERIFY(QFile::link(elsewhere.path(), imgs() + "/linked"));
        ToolUI window;
        window.show();
        answer_question(Answer::yes);
        click(window, QStringLiteral("清空目录"));
        // isSymLink looks at the link itself; exists() would follow it and also say no for a link
        // left dangling.
        QVERIFY(!QFileInfo(imgs() + "/linked").isSymLink());
        QVERIFY(QFile::exists(elsewhere.path() + "/keep.jpg"));
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(ToolUITest)
#include "tool_ui_test.moc"
