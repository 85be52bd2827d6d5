// Nothing outside the two working folders is written, however the system
// hides where they lead (a chroot whose root is no mount point of its own)
// and whatever their paths come to lead to mid-batch. Linux only: Windows
// has neither bind mounts nor chroots, and a folder the batch holds open
// cannot be renamed there.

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
#include <QThread>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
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
    // Where the root is no mount point already (the tests run in a chroot),
    // it cannot be made private: the mounts made here then stay in this
    // namespace only if the mount that holds the jail passes none on, as a
    // probe mounted beside the jail (and taken down) shows.
    const QString script = QStringLiteral(
        "set -e; j=\"$1\"; "
        "if ! mount --make-rprivate / 2>/dev/null; then "
        "t=$(mktemp -d \"${j%/*}/probe.XXXXXX\"); mount --bind \"$t\" \"$t\"; "
        "s=$(awk -v t=\"$t\" '$5 == t { for (i = 7; $i != \"-\"; i++) if ($i ~ /^shared:/) print $i }' "
        "/proc/self/mountinfo); umount \"$t\"; rmdir \"$t\"; "
        "if [ -n \"$s\" ]; then echo \"unshare failed: / is no mount point here, and mounts would reach the "
        "system's\" >&2; exit 3; fi; fi; "
        "mount --bind /usr \"$j/usr\"; mount --bind /etc \"$j/etc\"; mount --bind /dev \"$j/dev\"; "
        "mount -t proc proc \"$j/proc\"; mount --bind \"$2\" \"$j/runner\"; "
        "mount --bind \"$j/work/imgs/sub\" \"$j/work/output_imgs\"; "
        "exec chroot \"$j\" \"/runner/$3\" /work");
    QProcess batch;
    batch.start("unshare", {"--mount", "--propagation", "unchanged", "sh", "-c", script, "sh", jail,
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

namespace {

class LaneWrites : public WorkdirTest
{
protected:
    void SetUp() override
    {
        set_render_lanes_for_testing(2);
        WorkdirTest::SetUp();
    }
    void TearDown() override
    {
        set_prefetch_picture_hook_for_testing({});
        set_step_hook_for_testing({});
        simulate_file_system_for_testing({});
        set_render_lanes_for_testing(0);
    }
};

}  // namespace

// output_imgs swapped for a link to another folder once the batch has
// opened it, as a lane takes its first picture: every result the lanes
// write ahead, under a named temporary of ours (as on FAT, exFAT and
// sshfs), goes through the output folder the batch opened and checked, and
// nothing is ever written into the folder the link leads to, at any sync
// of any file. The lanes wrote at least one result after the swap.
TEST_F(LaneWrites, NothingGoesThroughAnOutputFolderSwappedForALink)
{
    FileSystemQuirks named_temporaries;
    named_temporaries.no_unnamed_files = true;
    simulate_file_system_for_testing(named_temporaries);
    for (int i = 0; i < 6; ++i)
        make_picture(in(QStringLiteral("p%1.jpg").arg(i)), 1000, 500 + 20 * i);
    const QString victim = root() + "/victim", moved = root() + "/moved_output";
    ASSERT_TRUE(QDir().mkpath(victim));
    QThread::msleep(120);  // changes old enough for a lane to prepare a result
    std::atomic<bool> swapped{false};
    set_prefetch_picture_hook_for_testing([&](Prefetcher &, const NativePath &) {
        if (swapped.exchange(true))
            return;
        EXPECT_TRUE(QDir().rename(output(), moved));
        EXPECT_TRUE(QFile::link(victim, output()));
    });
    const std::thread::id batch_thread = std::this_thread::get_id();
    std::mutex seen_mutex;
    QStringList written_into_victim;
    int ahead_after_swap = 0;
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step != Step::file_synced)
            return;
        const std::lock_guard<std::mutex> lock(seen_mutex);
        written_into_victim << entries(victim);
        if (swapped && std::this_thread::get_id() != batch_thread)
            ++ahead_after_swap;
    });
    const QStringList log = capture_log([] { run_batch(); });
    set_step_hook_for_testing({});
    set_prefetch_picture_hook_for_testing({});

    EXPECT_TRUE(swapped);
    EXPECT_GT(ahead_after_swap, 0) << "no lane wrote a result after the swap";
    EXPECT_TRUE(written_into_victim.isEmpty()) << written_into_victim.join('|').toStdString();
    EXPECT_TRUE(entries(victim).isEmpty()) << entries(victim).join('|').toStdString();
    EXPECT_EQ(entries(moved), (QStringList{"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "p5.jpg"}));
    EXPECT_TRUE(log.filter("ERROR").isEmpty()) << log.join('|').toStdString();
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner));
}
