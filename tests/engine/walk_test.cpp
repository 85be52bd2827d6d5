/*
 * Exercises the folder walk and the batch run against real files in a scratch work folder, then
 * checks the visited paths and the logged lines. The fixture fills the input folder afresh before
 * each test, and tests that need another tree add or remove entries first. Walk tests call BFS_Dir
 * directly and compare the paths it returns or hands to its callbacks, turned into Qt strings.
 * Batch tests run inside capture_log and compare the log, some also checking what is left on disk.
 * Several log lines are matched word for word, so rewording a message breaks these tests.
 */
#include "batch.h"
#include "imgs_press.h"
#include "pictures.h"
#include "reasons.h"
#include "stdout_capture.h"
#include "workdir.h"

#include <QFile>
#include <QRegularExpression>
#include <dirent.h>
#include <stdexcept>

namespace {

// The folder's entry names in the order the platform lists them.
QStringList readdir_order(const QString &folder)
{
    QStringList names;
    DIR *dir = opendir(QFile::encodeName(folder).constData());
    while (dirent *entry = readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        // Compares whole names, so just the two special entries are dropped; ".hidden" and
        // "..two.jpg" begin with dots too and have to stay in the list.
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names << name;
    }
    closedir(dir);
    return names;
}

// Keeps the order of the names, so the result can be compared with the walk's own order.
QStringList joined(const QString &folder, const QStringList &names)
{
    QStringList paths;
    for (const QString &name : names)
        paths << QDir(folder).filePath(name);
    return paths;
}

QStringList as_text(const std::vector<NativePath> &paths)
{
    QStringList text;
    for (const NativePath &path : paths)
        text << qpath(path);
    return text;
}

}  // namespace

// Starts each test with ten files: six texts and one picture at the top, three texts in "sub".
// Names such as a.txt occur in both folders, so checks have to compare whole paths.
class Walk : public WorkdirTest
{
protected:
    void SetUp() override
    {
        // The base setup comes first because everything below writes inside the work folder.
        WorkdirTest::SetUp();
        for (const char *name : {"a.txt", "z.txt", ".hidden", "m.txt", "b.txt", "k.txt"})
            write_text(in(QString::fromUtf8(name)), "x");
        // Two dots and more: a name, not the folder above.
        make_picture(in(QStringLiteral("..two.jpg")), 1000, 500);
        QDir(input()).mkdir(QStringLiteral("sub"));
        for (const char *name : {"b.txt", "a.txt", "q.txt"})
            write_text(in(QStringLiteral("sub/") + QString::fromUtf8(name)), "x");
    }

    // Leaves only the sub folder's files, and then no sub folder.
    void remove_top_files()
    {
        // Has to name every top-level file that SetUp makes; one left behind would add lines to
        // the logs that tests compare in full.
        for (const char *name : {"a.txt", "z.txt", ".hidden", "m.txt", "b.txt", "k.txt", "..two.jpg"})
            QFile::remove(in(QString::fromUtf8(name)));
    }
};

TEST_F(Walk, BreadthFirstInListingOrder)
{
    QStringList files, folders;
    const QStringList visited = as_text(ImgsPress::BFS_Dir(
        inputdir, [&](const NativePath &p) { folders << qpath(p); return true; },
        [&](const NativePath &p) { files << qpath(p); return true; }));

    const QString sub = in(QStringLiteral("sub"));
    // The start folder itself comes first, then its entries with "sub" among them, then the
    // entries of "sub". With a single subfolder, two listings joined end to end are the full
    // breadth-first order.
    const QStringList expected = QStringList{input()} + joined(input(), readdir_order(input()))
        + joined(sub, readdir_order(sub));
    EXPECT_EQ(visited, expected);
    EXPECT_EQ(folders, (QStringList{input(), sub}));
    // Seven files at the top and three in "sub"; the folders went to the other callback.
    EXPECT_EQ(files.size(), 10);
    EXPECT_TRUE(visited.contains(in(QStringLiteral(".hidden"))));
    EXPECT_TRUE(visited.contains(in(QStringLiteral("..two.jpg"))));
}

TEST_F(Walk, FolderCallbackRunsAfterItsChildrenAreQueued)
{
    // The callback removes one queued file and adds a new one: the removed
    // path is skipped without a word, and the new one was never listed.
    QStringList visited;
    const QStringList log = capture_log([&] {
        visited = as_text(ImgsPress::BFS_Dir(inputdir, [&](const NativePath &p) {
            // Acts for the start folder alone, so the tree changes once, after its entries were
            // listed and before they are visited.
            if (p == inputdir) {
                QFile::remove(in(QStringLiteral("m.txt")));
                write_text(in(QStringLiteral("late.txt")), "x");
            }
            return true;
        }));
    });
    EXPECT_TRUE(log.isEmpty()) << log.join('|').toStdString();
    EXPECT_FALSE(visited.contains(in(QStringLiteral("m.txt"))));
    EXPECT_FALSE(visited.contains(in(QStringLiteral("late.txt"))));
    // The walk still goes down into "sub" after skipping the vanished file.
    EXPECT_TRUE(visited.contains(in(QStringLiteral("sub/q.txt"))));
}

TEST_F(Walk, LinksAreFollowedOnlyInsideAndOnlyOnce)
{
#ifdef _WIN32
    GTEST_SKIP() << "Qt makes shortcut files, not links, on Windows; the file layer's own rows on links run in "
                    "its contract table";
#endif
    QTemporaryDir elsewhere;
    write_text(QDir(elsewhere.path()).filePath(QStringLiteral("outside.txt")), "x");
    // The first argument is the target, the second the link. This one points back up to the input
    // folder, so following it blindly would never end.
    ASSERT_TRUE(QFile::link(input(), in(QStringLiteral("sub/loop"))));
    ASSERT_TRUE(QFile::link(in(QStringLiteral("sub")), in(QStringLiteral("alias"))));
    ASSERT_TRUE(QFile::link(elsewhere.path(), in(QStringLiteral("linked"))));
    ASSERT_TRUE(QFile::link(in(QStringLiteral("gone")), in(QStringLiteral("dangling"))));
    // A relative target is resolved from the link's own folder, so this link leads to itself and
    // the system gives up with an error.
    ASSERT_TRUE(QFile::link(QStringLiteral("self"), in(QStringLiteral("self"))));

    QStringList visited;
    const QStringList log = capture_log([&] { visited = as_text(ImgsPress::BFS_Dir(inputdir)); });
    EXPECT_EQ(visited.count(in(QStringLiteral("a.txt"))), 1);
    // Matches on part of the path because either sub/q.txt or alias/q.txt may turn up, depending
    // on which of the two names is listed first.
    EXPECT_EQ(visited.filter(QStringLiteral("q.txt")).size(), 1) << "sub and its alias are one folder";
    EXPECT_FALSE(visited.contains(in(QStringLiteral("sub/loop"))));
    EXPECT_FALSE(visited.contains(in(QStringLiteral("dangling"))));
    EXPECT_TRUE(visited.filter(QStringLiteral("outside.txt")).isEmpty());
    // The link out and the link to itself are named; the dangling one is
    // simply gone.
    ASSERT_EQ(log.size(), 2) << log.join('|').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("ERROR cannot enter ") + in(QStringLiteral("linked"))
                             + QStringLiteral(": the link leads out of ") + input()))
        << log.join('|').toStdString();
    EXPECT_TRUE(log.filter(QRegularExpression(QStringLiteral("^ERROR cannot look at .*/self: Too many levels of symbolic links$"))).size() == 1)
        << log.join('|').toStdString();
}

TEST_F(Walk, FailingCallbackStopsTheWalk)
{
    QStringList files;
    // The return type is spelled out because a body that only throws would be deduced as void,
    // while a callback has to return bool.
    EXPECT_THROW(ImgsPress::BFS_Dir(inputdir, {}, [&](const NativePath &p) -> bool {
        files << qpath(p);
        throw std::runtime_error("boom");
    }), std::runtime_error);
    // The path is recorded before the throw, so a walk that swallowed the exception and went on
    // would leave more than one here.
    EXPECT_EQ(files.size(), 1);
}

TEST_F(Walk, BatchLogsFoldersFilesAndTheBanner)
{
    // The whole log is compared below, so "sub" has to go as well: it would add lines of its own.
    QDir(in(QStringLiteral("sub"))).removeRecursively();
    remove_top_files();
    write_text(in(QStringLiteral("readme.txt")), "just some words\n");

    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log, (QStringList{QStringLiteral("处理目录: ") + input(),
                                QStringLiteral("文件目录: ") + in(QStringLiteral("readme.txt")),
                                QStringLiteral("未检测到格式"),
                                QString::fromUtf8(completion_banner)}));
}

TEST_F(Walk, BatchCreatesMissingFolders)
{
    QDir(input()).removeRecursively();
    QDir(output()).removeRecursively();
    const QStringList log = capture_log([] { run_batch(); });
    // The same message appears twice, once for the input folder and once for the output folder.
    // The new input folder is empty, so its own line is followed directly by the banner.
    EXPECT_EQ(log, (QStringList{QStringLiteral("已创建图片目录"), QStringLiteral("已创建图片目录"),
                                QStringLiteral("处理目录: ") + input(),
                                QString::fromUtf8(completion_banner)}));
    EXPECT_TRUE(QFileInfo(output()).isDir());
}

TEST_F(Walk, BatchStopsWhenAFolderCannotBeMade)
{
    // "gone" does not exist, so making "gone/imgs" fails for want of a parent. The error is the
    // only line expected: no folder is processed and no banner follows.
    init_settings(native(root() + QStringLiteral("/gone")));
    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log, QStringList{QStringLiteral("Unexpected error: cannot create folder ") + root()
                               + QStringLiteral("/gone/imgs: ") + reason(Failure::missing)});
}

// A file where the output folder should be is an entry like any other: it
// is left alone, the batch does everything it can, and every write into the
// missing folder says why it failed.
TEST_F(Walk, BatchGoesOnWhenTheOutputFolderIsAFile)
{
    QDir(in(QStringLiteral("sub"))).removeRecursively();
    remove_top_files();
    // The folder has to be gone before a file can take its name.
    QDir(output()).removeRecursively();
    write_text(output(), "precious");
    make_picture(in(QStringLiteral("wide.jpg")), 1000, 500);
    make_picture(in(QStringLiteral("exact.png")), 780, 300, Kind::rgba, 5);
    // JPEG data under a .png name, which the batch corrects in the input folder.
    make_picture_as(".jpg", in(QStringLiteral("misnamed.png")), 1000, 500);

    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log.first(), QStringLiteral("处理目录: ") + input()) << "nothing is created";
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner));
    const QStringList errors = log.filter(QRegularExpression(QStringLiteral("^ERROR ")));
    // Three pictures but two failed writes: one of them asks for no write below the output path.
    ASSERT_EQ(errors.size(), 2) << log.join('|').toStdString();
    for (const QString &error : errors)
        EXPECT_TRUE(error.startsWith(QStringLiteral("ERROR cannot write ") + output() + QLatin1Char('/'))
                    && error.endsWith(": " + reason(Failure::not_a_folder)))
            << error.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("修正文件格式为 jpg")));
    EXPECT_EQ(read_all(output()), QByteArray("precious"));
    // Both .png names end as .jpg, so work inside the input folder is finished even though the
    // output cannot be written.
    EXPECT_EQ(entries(input()), (QStringList{"exact.jpg", "misnamed.jpg", "wide.jpg"}));
}

TEST_F(Walk, ANameBeginningWithTwoDotsIsProcessedLikeAnyOther)
{
    const QStringList log = capture_log([] { run_batch(); });
    const int at = log.indexOf(QStringLiteral("文件目录: ") + in(QStringLiteral("..two.jpg")));
    // Stops here when the line is absent, as an index of -1 would make the next check read from
    // the start of the log.
    ASSERT_GE(at, 0) << log.join('|').toStdString();
    EXPECT_EQ(log.mid(at + 1, 2), (QStringList{QStringLiteral("输出目录：") + out(QStringLiteral("..two.jpg")),
                                              QStringLiteral("图片尺寸修改为：780")}));
    EXPECT_EQ(picture_facts(out(QStringLiteral("..two.jpg"))).width, 780);
    // The nine text files leave nothing in the output folder.
    EXPECT_EQ(entries(output()), QStringList{QStringLiteral("..two.jpg")});
}
