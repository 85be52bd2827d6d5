#include "batch.h"
#include "imgs_press.h"
#include "stdout_capture.h"
#include "workdir.h"

#include <QFile>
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
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names << name;
    }
    closedir(dir);
    return names;
}

QStringList joined(const QString &folder, const QStringList &names)
{
    QStringList paths;
    for (const QString &name : names)
        paths << QDir(folder).filePath(name);
    return paths;
}

}  // namespace

class Walk : public WorkdirTest
{
protected:
    void SetUp() override
    {
        WorkdirTest::SetUp();
        for (const char *name : {"a.txt", "z.txt", ".hidden", "m.txt", "b.txt", "k.txt"})
            write_text(in(QString::fromUtf8(name)), "x");
        QDir(inputdir).mkdir(QStringLiteral("sub"));
        for (const char *name : {"b.txt", "a.txt", "q.txt"})
            write_text(in(QStringLiteral("sub/") + QString::fromUtf8(name)), "x");
    }
};

TEST_F(Walk, BreadthFirstInListingOrder)
{
    QStringList files, folders;
    const QStringList visited = ImgsPress::BFS_Dir(
        inputdir, [&](const QString &p) { folders << p; return true; },
        [&](const QString &p) { files << p; return true; });

    const QString sub = in(QStringLiteral("sub"));
    const QStringList expected = QStringList{inputdir} + joined(inputdir, readdir_order(inputdir))
        + joined(sub, readdir_order(sub));
    EXPECT_EQ(visited, expected);
    EXPECT_EQ(folders, (QStringList{inputdir, sub}));
    EXPECT_EQ(files.size(), 9);
    EXPECT_TRUE(visited.contains(in(QStringLiteral(".hidden"))));
}

TEST_F(Walk, FolderCallbackRunsAfterItsChildrenAreQueued)
{
    // The callback removes one queued file and adds a new one: the removed
    // path is skipped without a word, and the new one was never listed.
    const QStringList visited = ImgsPress::BFS_Dir(inputdir, [&](const QString &p) {
        if (p == inputdir) {
            QFile::remove(in(QStringLiteral("m.txt")));
            write_text(in(QStringLiteral("late.txt")), "x");
        }
        return true;
    });
    EXPECT_FALSE(visited.contains(in(QStringLiteral("m.txt"))));
    EXPECT_FALSE(visited.contains(in(QStringLiteral("late.txt"))));
    EXPECT_TRUE(visited.contains(in(QStringLiteral("sub/q.txt"))));
}

TEST_F(Walk, LinkLoopEndsAndEachRealFolderIsEnteredOnce)
{
    QTemporaryDir elsewhere;
    write_text(QDir(elsewhere.path()).filePath(QStringLiteral("outside.txt")), "x");
    ASSERT_TRUE(QFile::link(inputdir, in(QStringLiteral("sub/loop"))));
    ASSERT_TRUE(QFile::link(elsewhere.path(), in(QStringLiteral("linked"))));
    ASSERT_TRUE(QFile::link(in(QStringLiteral("gone")), in(QStringLiteral("dangling"))));

    const QStringList visited = ImgsPress::BFS_Dir(inputdir);
    EXPECT_EQ(visited.count(in(QStringLiteral("a.txt"))), 1);
    EXPECT_FALSE(visited.contains(in(QStringLiteral("sub/loop"))));
    EXPECT_FALSE(visited.contains(in(QStringLiteral("dangling"))));
    EXPECT_TRUE(visited.contains(in(QStringLiteral("linked/outside.txt"))));
    EXPECT_EQ(visited.size(), 1 + 8 + 3 + 1);  // root, its 8 live entries, sub's 3, outside.txt
}

TEST_F(Walk, FailingCallbackStopsTheWalk)
{
    QStringList files;
    EXPECT_THROW(ImgsPress::BFS_Dir(inputdir, {}, [&](const QString &p) -> bool {
        files << p;
        throw std::runtime_error("boom");
    }), std::runtime_error);
    EXPECT_EQ(files.size(), 1);
}

TEST_F(Walk, BatchLogsFoldersFilesAndTheBanner)
{
    QDir(in(QStringLiteral("sub"))).removeRecursively();
    for (const char *name : {"a.txt", "z.txt", ".hidden", "m.txt", "b.txt", "k.txt"})
        QFile::remove(in(QString::fromUtf8(name)));
    write_text(in(QStringLiteral("readme.txt")), "just some words\n");

    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log, (QStringList{QStringLiteral("处理目录: ") + inputdir,
                                QStringLiteral("文件目录: ") + in(QStringLiteral("readme.txt")),
                                QStringLiteral("未检测到格式"),
                                QString::fromUtf8(completion_banner)}));
}

TEST_F(Walk, BatchCreatesMissingFolders)
{
    QDir(inputdir).removeRecursively();
    QDir(outputdir).removeRecursively();
    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log, (QStringList{QStringLiteral("已创建图片目录"), QStringLiteral("已创建图片目录"),
                                QStringLiteral("处理目录: ") + inputdir,
                                QString::fromUtf8(completion_banner)}));
    EXPECT_TRUE(QFileInfo(outputdir).isDir());
}

TEST_F(Walk, BatchStopsWhenAFolderCannotBeMade)
{
    QDir(outputdir).removeRecursively();
    write_text(outputdir, "a file where the folder should be");
    const QStringList log = capture_log([] { run_batch(); });
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith(QStringLiteral("Unexpected error: cannot create folder ") + outputdir))
        << log[0].toStdString();
}
