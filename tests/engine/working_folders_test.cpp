// Nothing outside the two working folders is written, however the system
// hides where they lead: a chroot whose root is no mount point of its own.
// Linux only: Windows has neither bind mounts nor chroots.

#include "batch.h"
#include "pictures.h"
#include "stdout_capture.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <map>
#include <unistd.h>

namespace {

// A file's size and SHA-256, as text.
std::string digest_of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "unreadable";
    const QByteArray bytes = file.readAll();
    return std::to_string(bytes.size()) + " bytes, "
        + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16).toStdString();
}

// Every file below `folder` (hidden ones too) with its digest, by path
// relative to it.
std::map<QString, std::string> files_below(const QString &folder)
{
    std::map<QString, std::string> found;
    const QDir root(folder);
    for (const QFileInfo &info : root.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (info.isDir() && !info.isSymLink()) {
            for (const auto &[name, bytes] : files_below(info.filePath()))
                found[info.fileName() + "/" + name] = bytes;
        } else {
            found[info.fileName()] = digest_of(info.filePath());
        }
    }
    return found;
}

}  // namespace

// output_imgs a bind mount of a folder inside imgs, in a chroot into a
// folder that is no mount point, as a build root is entered: there
// /proc/self/mountinfo lists the bind mount but not the mount that holds
// the root, the one that shows the folder it binds. The batch is refused
// before anything is written all the same. The jail gets the system's
// /usr, /etc and /dev and a /proc of its own, and the batch runner. Needs
// root, unshare and chroot.
TEST(InAChroot, AnOutputFolderBoundOntoAFolderInsideImgsIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a mount namespace of its own and a chroot";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString jail = dir.path() + "/jail";
    for (const char *folder : {"usr", "etc", "dev", "proc", "tmp", "runner", "work/imgs/sub", "work/output_imgs"})
        ASSERT_TRUE(QDir().mkpath(jail + "/" + folder));
    for (const char *link : {"bin", "lib", "lib64", "sbin"})
        ASSERT_TRUE(QFile::link(QStringLiteral("usr/") + link, jail + "/" + link));
    make_picture(jail + "/work/imgs/sub/b.jpg", 1000, 500);
    make_picture(jail + "/work/imgs/sub/c.png", 1000, 500, Kind::rgba);
    const std::map<QString, std::string> before = files_below(jail + "/work/imgs");
    const QString runner = QStringLiteral(QUORVEL_BATCH_RUNNER);
    const QString script = QStringLiteral(
        "set -e; j=\"$1\"; mount --bind /usr \"$j/usr\"; mount --bind /etc \"$j/etc\"; mount --bind /dev \"$j/dev\"; "
        "mount -t proc proc \"$j/proc\"; mount --bind \"$2\" \"$j/runner\"; "
        "mount --bind \"$j/work/imgs/sub\" \"$j/work/output_imgs\"; "
        "exec chroot \"$j\" \"/runner/$3\" /work");
    QProcess batch;
    batch.start("unshare", {"--mount", "--propagation", "private", "sh", "-c", script, "sh", jail,
                            QFileInfo(runner).absolutePath(), QFileInfo(runner).fileName()});
    if (!batch.waitForStarted())
        GTEST_SKIP() << "cannot start unshare (util-linux)";
    ASSERT_TRUE(batch.waitForFinished(600000));
    const QByteArray errors = batch.readAllStandardError();
    if (batch.exitCode() != 0 && errors.contains("unshare failed"))
        GTEST_SKIP() << "cannot make a mount namespace here: " << errors.toStdString();
    const QStringList log = log_records(batch.readAllStandardOutput());
    ASSERT_EQ(batch.exitCode(), 0) << errors.toStdString();
    ASSERT_FALSE(log.isEmpty()) << errors.toStdString();
    EXPECT_EQ(log.last(), "Unexpected error: cannot write into /work/output_imgs: it leads into /work/imgs, where the "
                          "results would overwrite the pictures");
    EXPECT_EQ(files_below(jail + "/work/imgs"), before);
}
