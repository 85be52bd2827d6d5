// The batch on the file systems pictures come on: USB sticks and SD cards
// formatted FAT, whose drivers (here through FUSE) offer neither a rename
// that refuses to replace nor hard links nor unnamed files, keep times to
// two seconds and fold letter case.

#include "batch.h"
#include "imgs_press.h"
#include "naming_table.h"
#include "picture.h"
#include "pictures.h"
#include "prefetch.h"
#include "prepared.h"
#include "stdout_capture.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <QFileInfo>
#include <QRegularExpression>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// One batch over the pictures of any file system: one converted in place,
// two with swapped extensions repaired, and a user's JPEG that must not be
// replaced.
class PicturesBatch : public WorkdirTest
{
protected:
    QStringList run()
    {
        make_picture(in("exact.png"), 780, 300, Kind::rgba, 10);
        make_picture_as(".jpg", in("misnamed.png"), 1000, 500);
        make_picture_as(".png", in("pic.jpg"), 1000, 500, Kind::rgba, 5);
        make_picture(in("keep.png"), 780, 300, Kind::rgba, 10);
        make_picture(in("keep.jpg"), 640, 480);
        return capture_log([] { run_batch(); });
    }

    void expect_done(const QStringList &log)
    {
        EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
        EXPECT_TRUE(log.contains("修正文件格式为 jpg")) << log.join('|').toStdString();
        EXPECT_TRUE(log.contains("修正文件格式 png")) << log.join('|').toStdString();
        EXPECT_EQ(log.filter(QRegularExpression("^ERROR ")),
                  QStringList{"ERROR cannot convert " + in("keep.png") + ": " + in("keep.jpg")
                              + " already exists; both are kept as they are"})
            << log.join('|').toStdString();
        EXPECT_EQ(entries(input()), (QStringList{"exact.jpg", "keep.jpg", "keep.png", "misnamed.jpg", "pic.png"}));
        EXPECT_EQ(picture_facts(in("exact.jpg")).width, 780);
        EXPECT_EQ(picture_facts(in("keep.jpg")).width, 640) << "the user's JPEG was replaced";
        EXPECT_EQ(picture_facts(out("misnamed.jpg")).width, 780);
        EXPECT_EQ(picture_facts(out("pic.jpg")).width, 780);
        EXPECT_TRUE(log.filter("Operation not permitted").isEmpty()) << log.join('|').toStdString();
    }
};

// Without the no-replace rename and hard links (FAT's lack, simulated on
// the file system at hand), names are reserved first, and a user's file is
// still never replaced.
TEST_F(PicturesBatch, WithoutNoReplaceRenamesOrHardLinksPicturesAreStillConvertedAndRepaired)
{
    FileSystemQuirks fat;
    fat.no_unnamed_files = fat.no_noreplace_rename = fat.no_hard_links = true;
    simulate_file_system_for_testing(fat);
    const QStringList log = run();
    simulate_file_system_for_testing({});
    expect_done(log);
}

// With hard links but no no-replace rename (sshfs), where a file's second
// name shows another inode number: the PNG converted in place is the one
// deleted, and every name repair holds.
TEST_F(PicturesBatch, WithHardLinksButNoNoReplaceRenamePicturesAreStillConvertedAndRepaired)
{
    FileSystemQuirks sshfs;
    sshfs.no_unnamed_files = sshfs.no_noreplace_rename = sshfs.links_numbered_apart = true;
    simulate_file_system_for_testing(sshfs);
    const QStringList log = run();
    simulate_file_system_for_testing({});
    expect_done(log);
}

// The same on a real stick's file system: an image of its own mounted
// through FUSE, FAT (vfat, through fusefat) or exFAT (through exfat-fuse,
// which wants a block device: the image is set up on a loop device). Needs
// root, /dev/fuse and the tools; skipped, saying why, without them.
class StickImage : public PicturesBatch
{
protected:
    void mount_image(const QString &kind)
    {
        const QString image = root() + "/" + kind + ".img", mount = root() + "/stick";
        QDir().mkpath(mount);
        const auto run = [](const QString &program, const QStringList &arguments, QByteArray *said = nullptr) {
            QProcess process;
            process.start(program, arguments);
            const bool ran = process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit
                && process.exitCode() == 0;
            if (said)
                *said = process.readAllStandardOutput().trimmed();
            return ran;
        };
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "cannot mount " << kind.toStdString() << " here: needs root and /dev/fuse";
        if (!run("truncate", {"-s", "32M", image}))
            GTEST_SKIP() << "cannot make an image file here";
        if (kind == "vfat") {
            if (!run("mkfs.vfat", {"-n", "STICK", image}))
                GTEST_SKIP() << "cannot make a FAT image: mkfs.vfat (dosfstools) missing?";
            if (!run("fusefat", {"-o", "rw+", image, mount}))
                GTEST_SKIP() << "cannot mount a FAT image: fusefat missing, or FUSE refused";
        } else {
            if (!run("mkfs.exfat", {"-L", "STICK", image}))
                GTEST_SKIP() << "cannot make an exFAT image: mkfs.exfat (exfatprogs) missing?";
            QByteArray device;
            if (!run("losetup", {"-f", "--show", image}, &device) || device.isEmpty())
                GTEST_SKIP() << "cannot set up a loop device for the exFAT image here";
            loop_ = QString::fromLocal8Bit(device);
            if (!run("mount.exfat-fuse", {loop_, mount}))
                GTEST_SKIP() << "cannot mount an exFAT image: exfat-fuse missing, or FUSE refused";
        }
        mounted_ = mount;
        init_settings(native(mount));
        ASSERT_TRUE(QDir().mkpath(input()));
        ASSERT_TRUE(QDir().mkpath(output()));
    }
    void TearDown() override
    {
        if (!mounted_.isEmpty())
            ::umount2(QFile::encodeName(mounted_).constData(), MNT_DETACH);
        // Let go of at once, or once FUSE has let go of it.
        if (!loop_.isEmpty())
            QProcess::execute("losetup", {"-d", loop_});
    }

private:
    QString mounted_, loop_;
};

// FAT alone: what only its own rows need.
class OnFat : public StickImage
{
protected:
    void SetUp() override
    {
        PicturesBatch::SetUp();
        mount_image("vfat");
    }
};

// Each stick's file system: "vfat" or "exfat".
class OnStick : public StickImage, public ::testing::WithParamInterface<const char *>
{
protected:
    void SetUp() override
    {
        PicturesBatch::SetUp();
        mount_image(GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(Image, OnStick, ::testing::Values("vfat", "exfat"),
                         [](const auto &row) { return std::string(row.param); });

namespace {

QByteArray read_bytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList entries_of(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// Stamps a picture an hour old, as one from a camera made long before the
// batch: outside the tick of a stick's clock the batch starts in. False when
// it cannot be stamped.
bool made_an_hour_ago(const QString &path)
{
    const struct timespec made[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), made, 0) == 0;
}

// Closes `held` on a thread of its own once `waiting` says false (or after
// ten seconds), as another program lets go of a file.
std::thread let_go_of(int &held, std::function<bool()> waiting)
{
    return std::thread([&held, waiting = std::move(waiting)] {
        for (int wait = 0; wait < 10000 && waiting(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::close(std::exchange(held, -1));
    });
}

}  // namespace

namespace {

// A batch killed at one step of the file layer, and the next batch after it.
struct KillRow
{
    const char *label;
    QStringList flags;       // for batch_runner: the file system simulated, the step
    bool newer_renamed_over; // a sync client renames a newer PNG over the one being deleted, just before
};

void PrintTo(const KillRow &row, std::ostream *out)
{
    *out << row.label;
}

const KillRow kill_rows[] = {
    {"while the PNG is aside", {"--kill-at", "moved_aside"}, false},
    {"while the PNG is aside, like FAT", {"--like-fat", "--kill-at", "moved_aside"}, false},
    {"while the PNG is aside, links only", {"--links-only", "--kill-at", "moved_aside"}, false},
    {"while a newer PNG is aside", {"--kill-at", "moved_aside"}, true},
    {"while a newer PNG is aside, like FAT", {"--like-fat", "--kill-at", "moved_aside"}, true},
    {"between reserving a name and renaming onto it", {"--like-fat", "--kill-at", "name_reserved"}, false},
    {"between reserving a repaired name and renaming onto it", {"--like-fat", "--kill-at", "name_reserved:2"}, false},
    {"between making a reservation and claiming it as made", {"--like-fat", "--kill-at", "reservation_made"}, false},
    {"between making a repaired name's reservation and claiming it as made",
     {"--like-fat", "--kill-at", "reservation_made:2"}, false},
    {"between linking a name and removing the old one", {"--links-only", "--kill-at", "linked"}, false},
    {"while the old name of a linked one is aside", {"--links-only", "--kill-at", "old_name_aside"}, false},
};

// Whether a row kills a batch once it has made a reservation and before
// its claim says what was made: the claim names the name alone.
bool kills_before_the_claim_says_what_was_made(const KillRow &row)
{
    return row.flags.contains("reservation_made") || row.flags.contains("reservation_made:2");
}

// Whether a claim that names a reservation by its name alone, in one of
// `folders`, was last changed at the very time, as the file system shows
// it, that the reservation was made: within one tick of its clock.
bool claim_stamped_as_its_reservation(const QStringList &folders)
{
    for (const QString &folder : folders) {
        for (const QString &name : entries_of(folder)) {
            if (!QRegularExpression("^\\.quorvel-[a-z0-9]{6}\\.claim$").match(name).hasMatch())
                continue;
            const QList<QByteArray> fields = read_bytes(folder + "/" + name).split('\0');
            struct stat claim, reserved;
            if (fields.size() == 3 && fields[1] == "reservation"
                && ::stat(QFile::encodeName(folder + "/" + name).constData(), &claim) == 0
                && ::stat((QFile::encodeName(folder) + "/" + fields[2]).constData(), &reserved) == 0)
                return reserved.st_size == 0 && claim.st_mtim.tv_sec == reserved.st_mtim.tv_sec
                    && claim.st_mtim.tv_nsec == reserved.st_mtim.tv_nsec;
        }
    }
    return false;
}

}  // namespace

// After a batch killed at any step, the next batch leaves nothing a user had
// under a name of ours, and no empty reservation of ours under a real name,
// and processes every picture. Run on `workdir`, which holds imgs/ and
// output_imgs/ (a FAT stick's, say), with whatever file system the flags
// simulate.
void expect_nothing_lost_after_a_kill(const QString &workdir, const KillRow &row)
{
    const QString imgs = workdir + "/imgs", output = workdir + "/output_imgs";
    QByteArray exact, newer;
    // A kill before the claim says what was made is the row's only while the
    // reservation was made within the tick of the file system's clock that
    // stamped the claim; a kill as the tick turned, the odd time, is tried
    // again.
    for (int attempt = 1;; ++attempt) {
        for (const QString &folder : {imgs, output}) {
            QDir(folder).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(folder));
        }
        make_picture(imgs + "/exact.png", 780, 300, Kind::rgba, 10);
        make_picture_as(".jpg", imgs + "/misnamed.png", 1000, 500);
        make_picture(imgs + "/photo.jpg", 1000, 500);
        make_picture(workdir + "/newer.png", 780, 300, Kind::rgba, 10, {0, 0, 250});
        exact = read_bytes(imgs + "/exact.png");
        newer = read_bytes(workdir + "/newer.png");

        QProcess batch;
        batch.setStandardOutputFile(workdir + "/killed.log");
        QStringList arguments{workdir};
        arguments << row.flags;
        if (row.newer_renamed_over)
            arguments << "--rename-over" << workdir + "/newer.png";
        batch.start(QStringLiteral(QUORVEL_BATCH_RUNNER), arguments);
        ASSERT_TRUE(batch.waitForStarted());
        ASSERT_TRUE(batch.waitForFinished(600000));
        ASSERT_EQ(batch.exitStatus(), QProcess::CrashExit) << "never reached the step";
        if (!kills_before_the_claim_says_what_was_made(row) || claim_stamped_as_its_reservation({imgs, output}))
            break;
        ASSERT_LT(attempt, 3) << "no claim naming its reservation alone, stamped as it, in three kills";
    }

    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    for (const QString &folder : {imgs, output}) {
        for (const QString &name : entries_of(folder)) {
            EXPECT_FALSE(name.startsWith(".quorvel-")) << (folder + "/" + name).toStdString();
            EXPECT_GT(QFileInfo(folder + "/" + name).size(), 0) << "an empty file under " << (folder + "/" + name).toStdString();
        }
    }
    // The PNG: converted and gone, or back under its name as it was (then
    // beside the JPEG made of it, which the batch refuses to overwrite).
    const bool converted = !QFile::exists(imgs + "/exact.png");
    if (converted) {
        EXPECT_EQ(picture_facts(imgs + "/exact.jpg").format, "jpeg");
        EXPECT_FALSE(row.newer_renamed_over) << "the newer PNG is gone";
    } else {
        EXPECT_EQ(read_bytes(imgs + "/exact.png"), row.newer_renamed_over ? newer : exact);
        EXPECT_EQ(picture_facts(imgs + "/exact.jpg").format, "jpeg");
    }
    EXPECT_EQ(picture_facts(imgs + "/misnamed.jpg").format, "jpeg");
    EXPECT_EQ(picture_facts(output + "/misnamed.jpg").width, 780);
    EXPECT_EQ(picture_facts(output + "/photo.jpg").width, 780);
    const QRegularExpression set_aside("^ERROR a batch that was stopped had set " + QRegularExpression::escape(imgs)
                                       + "/exact.png aside as " + QRegularExpression::escape(imgs)
                                       + "/\\.quorvel-[a-z0-9]{6}\\.aside/exact.png; it is back under its name$");
    const QRegularExpression refused("^ERROR cannot convert " + QRegularExpression::escape(imgs + "/exact.png")
                                     + ": .*exact.jpg already exists; both are kept as they are$");
    for (const QString &line : log.filter(QRegularExpression("^ERROR ")))
        EXPECT_TRUE(set_aside.match(line).hasMatch() || refused.match(line).hasMatch()) << line.toStdString();
    if (row.flags.contains("moved_aside")) {
        EXPECT_EQ(log.filter(set_aside).size(), 1) << log.join('|').toStdString();
    }
}

class KilledAt : public WorkdirTest, public ::testing::WithParamInterface<KillRow>
{
};

TEST_P(KilledAt, AStepTheNextBatchLosesNothingAndLeavesNothingOfOurs)
{
    expect_nothing_lost_after_a_kill(root(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, KilledAt, ::testing::ValuesIn(kill_rows),
                         [](const auto &row) { return row_name(row.param.label); });

// The same with eight lanes rendering ahead of the batch while it is killed.
class KilledWithEightLanesAt : public KilledAt
{
};

TEST_P(KilledWithEightLanesAt, AStepTheNextBatchLosesNothingAndLeavesNothingOfOurs)
{
    KillRow row = GetParam();
    row.flags << "--lanes" << "8";
    expect_nothing_lost_after_a_kill(root(), row);
}

INSTANTIATE_TEST_SUITE_P(Table, KilledWithEightLanesAt, ::testing::ValuesIn(kill_rows),
                         [](const auto &row) { return row_name(row.param.label); });

// A batch killed once it has reserved the name a misnamed picture is to be
// repaired under (FAT), with its claim saying what it made there or, killed
// just before that, naming the name alone; and then a user's empty file
// saved under that name four seconds after the reservation was made, by
// `save` (given the name and the reservation's time). The next batch takes
// it for no reservation of ours: the user's file and the picture both stay
// as they are. Run on `workdir`, with the flags for batch_runner.
void expect_users_empty_file_kept_after_a_kill(const QString &workdir, const QStringList &flags,
                                               const std::function<void(const QByteArray &, const timespec &)> &save)
{
    const QString imgs = workdir + "/imgs";
    for (const char *step : {"name_reserved", "reservation_made"}) {
        SCOPED_TRACE(step);
        for (const QString &folder : {imgs, workdir + "/output_imgs"}) {
            QDir(folder).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(folder));
        }
        make_picture_as(".jpg", imgs + "/photo.png", 1000, 500);
        const QByteArray photo = read_bytes(imgs + "/photo.png");
        QProcess batch;
        batch.setStandardOutputFile(workdir + "/killed.log");
        batch.start(QStringLiteral(QUORVEL_BATCH_RUNNER), QStringList{workdir} << flags << "--kill-at" << step);
        ASSERT_TRUE(batch.waitForStarted());
        ASSERT_TRUE(batch.waitForFinished(600000));
        ASSERT_EQ(batch.exitStatus(), QProcess::CrashExit) << "never reached the step";

        const QString saved = imgs + "/photo.jpg";
        const QByteArray saved_name = QFile::encodeName(saved);
        struct stat reserved;
        ASSERT_EQ(::stat(saved_name.constData(), &reserved), 0) << "no reservation under the repaired name";
        ASSERT_EQ(reserved.st_size, 0);
        save(saved_name, reserved.st_mtim);
        struct stat users;
        ASSERT_EQ(::stat(saved_name.constData(), &users), 0);
        ASSERT_GE(users.st_mtim.tv_sec, reserved.st_mtim.tv_sec + 4) << "the save did not show a later time";

        const QStringList log = capture_log([] { run_batch(); });
        EXPECT_TRUE(QFile::exists(saved)) << "the user's file is gone: " << log.join('|').toStdString();
        EXPECT_EQ(QFileInfo(saved).size(), 0) << "a picture was renamed over the user's file";
        EXPECT_EQ(read_bytes(imgs + "/photo.png"), photo);
        for (const QString &name : entries_of(imgs))
            EXPECT_FALSE(name.startsWith(".quorvel-")) << name.toStdString();
    }
}

// Simulated FAT: the user's editor saves over the empty file in place, and
// the file keeps its number; its time is set to four seconds on.
TEST_F(WorkdirTest, AUsersEmptyFileSavedOverAReservationAfterAKillStays)
{
    expect_users_empty_file_kept_after_a_kill(root(), {"--like-fat"}, [](const QByteArray &name, const timespec &made) {
        const int fd = ::open(name.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {made.tv_sec + 4, made.tv_nsec}};
        EXPECT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    });
}

// A real stick's file system may keep no time set on a file (fusefat): the
// user's file is made afresh once the stick's clock shows four seconds more
// than the reservation did. The stick stamps a file with a clock of its own,
// which on a busy machine may show a second or two less than ours: the file
// is made again until it shows that time (for a minute at most).
TEST_P(OnStick, AUsersEmptyFileSavedOverAReservationAfterAKillStays)
{
    expect_users_empty_file_kept_after_a_kill(QFileInfo(input()).path(), {}, [](const QByteArray &name, const timespec &made) {
        std::int64_t later = (std::int64_t(made.tv_sec) + 4) * 1000000000;
        for (int attempt = 0; attempt < 60; ++attempt, later += 1000000000) {
            while (file_clock_ns() < later)
                QThread::msleep(50);
            ASSERT_EQ(::unlink(name.constData()), 0);
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
            struct stat saved;
            ASSERT_EQ(::stat(name.constData(), &saved), 0);
            if (saved.st_mtim.tv_sec >= made.tv_sec + 4)
                return;
        }
    });
}

// Where renames go through a hard link (sshfs): a batch killed while a PNG
// it converts in place is aside, and the next one killed as it links that
// PNG back under its name, between the link and the removal of the name
// aside. The batch after finds one file under two names: it keeps it under
// its own, leaves no second name of it (a recovery name) behind, and so
// converts nothing under one. Run on `workdir`, with the flags for
// batch_runner.
void expect_one_name_after_a_second_kill_in_put_back(const QString &workdir, const QStringList &flags)
{
    const QString imgs = workdir + "/imgs";
    make_picture(imgs + "/exact.png", 780, 300, Kind::rgba, 10);
    const QByteArray exact = read_bytes(imgs + "/exact.png");
    for (const char *step : {"moved_aside", "linked"}) {
        QProcess batch;
        batch.setStandardOutputFile(workdir + "/killed.log");
        batch.start(QStringLiteral(QUORVEL_BATCH_RUNNER), QStringList{workdir} << flags << "--kill-at" << step);
        ASSERT_TRUE(batch.waitForStarted());
        ASSERT_TRUE(batch.waitForFinished(600000));
        ASSERT_EQ(batch.exitStatus(), QProcess::CrashExit) << "never reached " << step;
    }
    ASSERT_TRUE(QFile::exists(imgs + "/exact.png")) << "not linked back under its name";

    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    // The PNG converted and gone, or back under its name as it was, beside
    // the JPEG made of it.
    QStringList names = entries_of(imgs);
    if (names.contains("exact.png")) {
        EXPECT_EQ(read_bytes(imgs + "/exact.png"), exact);
        names.removeAll("exact.png");
    }
    EXPECT_EQ(names, QStringList{"exact.jpg"}) << log.join('|').toStdString();
    EXPECT_EQ(picture_facts(imgs + "/exact.jpg").width, 780);
    EXPECT_EQ(entries_of(workdir + "/output_imgs"), QStringList{"exact.jpg"});
}

TEST_F(WorkdirTest, APngLinkedBackWhenKilledAgainStaysUnderOneName)
{
    expect_one_name_after_a_second_kill_in_put_back(root(), {"--links-only"});
}

// Where names can only be reserved (FAT): batch A is held once it has
// reserved the name a misnamed picture is to be repaired under, and batch B
// comes to repair the same picture. B waits for A's reservation to be over
// and then fares as it would where the system renames without replacing:
// the picture is gone from under its old name, and B goes on. A is let go
// only once B waits (at the step), or once B is done. Run on `workdir`,
// with the flags for batch_runner and, for B, the file system they stand
// for.
void expect_another_batchs_reservation_no_failure(const QString &workdir, const QStringList &flags,
                                                  const FileSystemQuirks &quirks)
{
    const QString imgs = workdir + "/imgs";
    make_picture_as(".jpg", imgs + "/photo.png", 1000, 500);
    QProcess a;
    a.start(QStringLiteral(QUORVEL_BATCH_RUNNER), QStringList{workdir} << flags << "--hold-at" << "name_reserved");
    ASSERT_TRUE(a.waitForStarted());
    QByteArray said;
    while (!said.contains("held at name_reserved") && a.state() == QProcess::Running && a.waitForReadyRead(600000))
        said += a.readAllStandardOutput();
    ASSERT_TRUE(said.contains("held at name_reserved")) << said.toStdString();

    bool waited = false;
    simulate_file_system_for_testing(quirks);
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step == Step::reservation_awaited && !waited) {
            waited = true;
            a.closeWriteChannel();
        }
    });
    const QStringList log = capture_log([] { run_batch(); });
    set_step_hook_for_testing({});
    simulate_file_system_for_testing({});
    a.closeWriteChannel();
    ASSERT_TRUE(a.waitForFinished(600000));
    said += a.readAllStandardOutput();

    EXPECT_TRUE(waited) << "B never waited for A's reservation";
    EXPECT_EQ(log.filter(QRegularExpression("^Unexpected error")), QStringList()) << log.join('|').toStdString();
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    EXPECT_TRUE(said.contains(completion_banner)) << said.toStdString();
    EXPECT_EQ(entries_of(imgs), QStringList{"photo.jpg"});
    EXPECT_EQ(picture_facts(imgs + "/photo.jpg").width, 1000);
    EXPECT_EQ(picture_facts(workdir + "/output_imgs/photo.jpg").width, 780);
}

TEST_F(WorkdirTest, AnotherBatchsLiveReservationFailsNoRepair)
{
    FileSystemQuirks like_fat;
    like_fat.no_unnamed_files = like_fat.no_noreplace_rename = like_fat.no_hard_links = true;
    expect_another_batchs_reservation_no_failure(root(), {"--like-fat"}, like_fat);
}

TEST_P(OnStick, AnotherBatchsLiveReservationFailsNoRepair)
{
    expect_another_batchs_reservation_no_failure(QFileInfo(input()).path(), {}, {});
}

TEST_F(OnFat, PicturesAreConvertedAndRepairedAndNoUsersFileIsReplaced)
{
    expect_done(run());
}

// Under Linux a FAT file is numbered afresh each time the kernel reads it
// back in. Dropped from memory between being read and being deleted, or
// between being listed and being entered again, files and folders are still
// the ones they were: the PNG converted in place goes, the subfolder's
// pictures are converted.
TEST_F(OnFat, FilesNumberedAfreshAreStillTheSameFiles)
{
    QFile drop("/proc/sys/vm/drop_caches");
    if (!drop.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        GTEST_SKIP() << "cannot drop the kernel's caches here: " << drop.errorString().toStdString();
    ASSERT_TRUE(QDir().mkpath(in("a")));
    make_picture(in("a/inner.png"), 780, 300, Kind::rgba, 10);
    make_picture(in("z.png"), 780, 300, Kind::rgba, 10);
    for (const QString &picture : {in("a/inner.png"), in("z.png")})
        ASSERT_TRUE(made_an_hour_ago(picture));
    int drops = 0;
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step != Step::file_synced)
            return;
        ::sync();
        drops += drop.write("2") == 1;
    });
    const QStringList log = capture_log([] { run_batch(); });
    set_step_hook_for_testing({});
    ASSERT_GT(drops, 0);
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    EXPECT_TRUE(log.filter(QRegularExpression("^ERROR ")).isEmpty()) << log.join('|').toStdString();
    EXPECT_EQ(entries(input()), (QStringList{"a", "z.jpg"}));
    EXPECT_EQ(entries(in("a")), QStringList{"inner.jpg"});
}

// fusefat keeps a file's times through a write in place, and both stick
// file systems keep them to two seconds: a PNG rewritten at the same size
// just before its deletion may look as it did when it was read, and only
// its bytes tell. It is kept, and the JPEG is the one of what was read.
TEST_P(OnStick, APngRewrittenInPlaceAtTheSameSizeIsNeverDeletedUnread)
{
    write_stored_png(in("a.png"), 780, 200, 20);
    ASSERT_TRUE(made_an_hour_ago(in("a.png")));
    bool rewritten = false;
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step == Step::file_synced && !rewritten && path.filename() == "a.jpg") {
            rewritten = true;
            write_stored_png(in("a.png"), 780, 200, 230);
        }
    });
    const QStringList log = capture_log([] { run_batch(); });
    set_step_hook_for_testing({});
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(log.filter(QRegularExpression("^ERROR ")),
              QStringList{"ERROR cannot delete " + in("a.png") + ": it changed while it was being converted, so it is kept"});
    EXPECT_EQ(pixel_rgb(in("a.png"), 10, 10)[0], 230);
    EXPECT_LT(pixel_rgb(in("a.jpg"), 10, 10)[0], 40);
}

// A name reserved on a stick is known for ours even when the kernel drops
// it from memory before the rename, and so numbers it afresh: the repair and
// the conversion in place are done, and no empty reservation stays under a
// picture's name.
TEST_P(OnStick, AReservationDroppedFromMemoryIsStillOurs)
{
    QFile drop("/proc/sys/vm/drop_caches");
    if (!drop.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        GTEST_SKIP() << "cannot drop the kernel's caches here: " << drop.errorString().toStdString();
    make_picture_as(".jpg", in("photo.png"), 1000, 500);
    make_picture(in("exact.png"), 780, 300, Kind::rgba, 10);
    for (const QString &picture : {in("photo.png"), in("exact.png")})
        ASSERT_TRUE(made_an_hour_ago(picture));
    int drops = 0;
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step != Step::name_reserved)
            return;
        ::sync();
        drops += drop.write("2") == 1;
    });
    const QStringList log = capture_log([] { run_batch(); });
    set_step_hook_for_testing({});
    ASSERT_GT(drops, 0);
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    EXPECT_TRUE(log.filter(QRegularExpression("^ERROR ")).isEmpty()) << log.join('|').toStdString();
    EXPECT_EQ(entries(input()), (QStringList{"exact.jpg", "photo.jpg"}));
    for (const QString &name : entries(input()))
        EXPECT_GT(QFileInfo(in(name)).size(), 0) << name.toStdString();
}

// A PNG converted in place is deleted while another program still has it
// open (as FUSE itself still has a file our own read has just closed, on a
// busy machine): FUSE hides it in the folder of ours it was moved into,
// until that handle goes. Let go of a moment later, the folder goes with
// the batch; held past the batch, the batch still ends, and the next one
// leaves nothing of ours, though the file is let go of only while its tidy
// is at work.
TEST_P(OnStick, APictureStillOpenWhenDeletedLeavesNoFolderOfOurs)
{
    for (const bool held_past_the_batch : {false, true}) {
        SCOPED_TRACE(held_past_the_batch ? "held past the batch" : "let go of at once");
        for (const QString &name : entries(input()))
            ASSERT_TRUE(QFileInfo(in(name)).isDir() ? QDir(in(name)).removeRecursively() : QFile::remove(in(name)));
        make_picture(in("exact.png"), 780, 300, Kind::rgba, 10);
        ASSERT_TRUE(made_an_hour_ago(in("exact.png")));
        int held = -1;
        bool moved_aside = false;
        std::thread letting_go;
        set_step_hook_for_testing([&](Step step, const NativePath &path) {
            if (step != Step::moved_aside || path.filename() != "exact.png")
                return;
            const QStringList aside = entries(input()).filter(QRegularExpression("\\.aside$"));
            ASSERT_EQ(aside.size(), 1);
            const QByteArray moved = QFile::encodeName(in(aside[0] + "/exact.png"));
            held = ::open(moved.constData(), O_RDONLY);
            ASSERT_GE(held, 0);
            moved_aside = true;
            if (held_past_the_batch)
                return;
            // Let go of once the name is gone: the file is hidden by then.
            letting_go = let_go_of(held, [moved] {
                struct stat st;
                return ::stat(moved.constData(), &st) == 0;
            });
        });
        const QStringList log = capture_log([] { run_batch(); });
        set_step_hook_for_testing({});
        if (letting_go.joinable())
            letting_go.join();
        ASSERT_TRUE(moved_aside);
        EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
        if (held_past_the_batch) {
            // Still held as the next batch's tidy deletes it once more, and
            // let go of only then.
            ASSERT_GE(held, 0);
            const QStringList aside = entries(input()).filter(QRegularExpression("\\.aside$"));
            ASSERT_EQ(aside.size(), 1) << entries(input()).join('|').toStdString() << " after "
                                       << log.join('|').toStdString();
            const QString folder = in(aside[0]);
            const QStringList hidden = entries(folder);
            ASSERT_EQ(hidden.size(), 1);
            letting_go = let_go_of(held, [folder, hidden] { return entries_of(folder) == hidden; });
            const QStringList next = capture_log([] { run_batch(); });
            letting_go.join();
            EXPECT_TRUE(next.filter(QRegularExpression("^ERROR ")).isEmpty()) << next.join('|').toStdString();
        }
        EXPECT_EQ(entries(input()), QStringList{"exact.jpg"}) << log.join('|').toStdString();
        EXPECT_EQ(picture_facts(in("exact.jpg")).width, 780);
    }
}

// FAT folds letter case: the entry that holds a name in another case is
// the one the refusal names.
TEST_F(OnFat, ANameTakenInAnotherCaseIsNamedAsItStands)
{
    make_picture(in("k.JPG"), 640, 480);
    make_picture(in("K.png"), 780, 300, Kind::rgba, 10);
    const QStringList convert = capture_log([&] { ImgsPress::resize_image(native(in("K.png"))); });
    EXPECT_EQ(convert.last(), "ERROR cannot convert " + in("K.png") + ": " + in("k.JPG")
                                  + " already exists; both are kept as they are");

    QFile::remove(in("K.png"));
    make_picture_as(".jpg", in("Q.png"), 1000, 500);
    make_picture(in("q.JPG"), 640, 480);
    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log.last(), "Unexpected error: cannot rename " + in("Q.png") + " to " + in("Q.jpg")
                              + ": the name is taken by " + in("q.JPG"));
    EXPECT_EQ(picture_facts(in("q.JPG")).width, 640);
    EXPECT_EQ(picture_facts(in("k.JPG")).width, 640);
}

namespace {

constexpr std::int64_t second = 1000000000;

// A PNG rewritten in place, keeping its size, within the tick of a
// two-second clock it was written in: the identity the file system keeps
// cannot tell the two versions apart, so nothing may be read ahead from
// the first. False when the clock moved on to another tick meanwhile (a
// busy machine), which proves nothing.
bool no_stale_result_within_one_tick(const NativePath &file)
{
    const auto tick = [] { return file_clock_ns() / (2 * second); };
    const std::int64_t first = tick();
    write_stored_png(qpath(file), 780, 200, 20);
    const std::optional<Rendered> early = render_ahead(file, 780, Prefetcher::memory_budget);
    const FileId read = file_id(file);
    write_stored_png(qpath(file), 780, 200, 230);
    const FileId rewritten = file_id(file);
    if (tick() != first)
        return false;
    EXPECT_EQ(read, rewritten) << "the clock tells the two versions apart after all";
    EXPECT_FALSE(early) << "read ahead what a rewrite in the same tick could replace unseen";
    return true;
}

// Once the clock has moved on, the file is read ahead again, and what is
// served is what would be rendered now.
void expect_prepared_once_the_clock_moved_on(const NativePath &folder, const NativePath &file)
{
    wait_for_file_clock(changes_show_from(file_id(file), change_time_margin().count()));
    Prefetcher prefetch(780);
    prefetch.plan(folder, folder_id(folder), {file.filename()});
    ASSERT_TRUE(prepared_within(prefetch, {file}, 60000));
    prefetch.reached(file);
    prefetch.settle();
    const std::optional<Rendered> taken = prefetch.take(file_id(file));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->bytes, render_now(file, 780, true).bytes);
}

// Runs a batch over a.png, 780 px wide and so converted in place, and
// rewrites the PNG with other pixels, keeping its size, once its JPEG is
// synced: just before the PNG would be deleted. Returns the batch's log.
QStringList batch_with_the_png_rewritten_before_its_deletion(const QString &png)
{
    write_stored_png(png, 780, 200, 20);
    bool rewritten = false;
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step == Step::file_synced && !rewritten && path.filename() == "a.jpg") {
            rewritten = true;
            write_stored_png(png, 780, 200, 230);
        }
    });
    const QStringList log = capture_log([] { run_batch(); });
    set_step_hook_for_testing({});
    EXPECT_TRUE(rewritten) << "the batch never synced a.jpg";
    return log;
}

}  // namespace

// The clock stands where the test sets it, so the rewrite lies within the
// tick however slow the machine.
TEST_F(WorkdirTest, OnATwoSecondClockNoStaleResultIsServed)
{
    FileSystemQuirks coarse;
    coarse.coarse_clock = true;
    simulate_file_system_for_testing(coarse);
    set_simulated_clock_for_testing(1765000000 * second + 100000000);
    const NativePath file = inputdir / "p.png";
    EXPECT_TRUE(no_stale_result_within_one_tick(file));
    expect_prepared_once_the_clock_moved_on(inputdir, file);
    set_simulated_clock_for_testing(0);
    simulate_file_system_for_testing({});
}

// A PNG converted in place is rewritten with other bytes of the same size
// within the tick of a two-second clock it was read in, just before the
// deletion: it is kept. The conversion reads a file that changed within the
// last tick only once that tick has passed, so the rewrite shows.
TEST_F(WorkdirTest, OnATwoSecondClockAPngRewrittenInPlaceIsNeverDeletedUnread)
{
    FileSystemQuirks coarse;
    coarse.coarse_clock = true;
    simulate_file_system_for_testing(coarse);
    set_simulated_clock_for_testing(1765000000 * second + 100000000);
    const QStringList log = batch_with_the_png_rewritten_before_its_deletion(in("a.png"));
    set_simulated_clock_for_testing(0);
    simulate_file_system_for_testing({});
    EXPECT_EQ(log.filter(QRegularExpression("^ERROR ")),
              QStringList{"ERROR cannot delete " + in("a.png") + ": it changed while it was being converted, so it is kept"});
    EXPECT_EQ(pixel_rgb(in("a.png"), 10, 10)[0], 230);
    EXPECT_LT(pixel_rgb(in("a.jpg"), 10, 10)[0], 40);
}

// As FAT through FUSE does, a write in place keeps the PNG's times, and each
// look at a file numbers it afresh: a rewrite at the same size, just before
// the deletion, looks like the PNG that was read, and only its bytes tell.
// It is kept.
TEST_F(WorkdirTest, WhereAWriteInPlaceKeepsItsTimesAPngRewrittenIsNeverDeletedUnread)
{
    FileSystemQuirks fat;
    fat.no_unnamed_files = fat.no_noreplace_rename = fat.no_hard_links = true;
    fat.coarse_clock = fat.fleeting_inodes = true;
    simulate_file_system_for_testing(fat);
    set_simulated_clock_for_testing(1765000000 * second + 100000000);
    write_stored_png(in("a.png"), 780, 200, 20);
    bool rewritten = false;
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step == Step::file_synced && !rewritten && path.filename() == "a.jpg") {
            rewritten = true;
            // The clock back where the PNG's times stand: the rewrite keeps them.
            set_simulated_clock_for_testing(file_id(native(in("a.png"))).modified_ns);
            write_stored_png(in("a.png"), 780, 200, 230);
        }
    });
    const QStringList log = capture_log([] { run_batch(); });
    set_step_hook_for_testing({});
    set_simulated_clock_for_testing(0);
    simulate_file_system_for_testing({});
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(log.filter(QRegularExpression("^ERROR ")),
              QStringList{"ERROR cannot delete " + in("a.png") + ": it changed while it was being converted, so it is kept"});
    EXPECT_EQ(pixel_rgb(in("a.png"), 10, 10)[0], 230);
    EXPECT_LT(pixel_rgb(in("a.jpg"), 10, 10)[0], 40);
}

// The same on ext4 with 128-byte inodes, which keeps whole seconds: a loop
// mount of an image of its own. Needs root and a loop device.
TEST_F(WorkdirTest, OnWholeSecondsAPngRewrittenInPlaceIsNeverDeletedUnread)
{
    const QString image = root() + "/ext4.img", mount = root() + "/disk";
    QDir().mkpath(mount);
    const auto run = [](const QString &program, const QStringList &arguments) {
        QProcess process;
        process.start(program, arguments);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    };
    if (::geteuid() != 0)
        GTEST_SKIP() << "cannot mount an ext4 image here: needs root";
    if (!run("truncate", {"-s", "16M", image}) || !run("mkfs.ext4", {"-q", "-I", "128", image}))
        GTEST_SKIP() << "cannot make an ext4 image: mkfs.ext4 (e2fsprogs) missing?";
    if (!run("mount", {"-o", "loop", image, mount}))
        GTEST_SKIP() << "cannot loop-mount an image here";
    struct Unmount
    {
        QString at;
        ~Unmount() { ::umount2(QFile::encodeName(at).constData(), MNT_DETACH); }
    } unmount{mount};
    init_settings(native(mount));
    ASSERT_TRUE(QDir().mkpath(input()));
    ASSERT_TRUE(QDir().mkpath(output()));
    const QStringList log = batch_with_the_png_rewritten_before_its_deletion(in("a.png"));
    EXPECT_EQ(pixel_rgb(in("a.png"), 10, 10)[0], 230) << log.join('|').toStdString();
    EXPECT_LT(pixel_rgb(in("a.jpg"), 10, 10)[0], 40);
}

// A working folder that another batch makes between the look and the
// making: the batch goes on.
TEST_F(WorkdirTest, AWorkingFolderMadeMeanwhileByAnotherBatchIsNoFailure)
{
    ASSERT_TRUE(QDir(output()).removeRecursively());
    make_picture(in("photo.jpg"), 1000, 500);
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step == Step::before_making_folder)
            QDir().mkpath(qpath(path));
    });
    const QStringList log = capture_log([] { run_batch(); });
    set_step_hook_for_testing({});
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    EXPECT_FALSE(log.contains("已创建图片目录"));
    EXPECT_EQ(picture_facts(out("photo.jpg")).width, 780);
}

// The same on a real sshfs mount of a folder, through a sshd of its own
// on 127.0.0.1. sshfs has hard links but no no-replace rename, and shows a
// file's second name with another inode number. Needs root, /dev/fuse,
// sshd (openssh-server) and sshfs; skipped, saying why, without them.
class OnSshfs : public PicturesBatch
{
protected:
    void SetUp() override
    {
        PicturesBatch::SetUp();
        const auto run = [](const QString &program, const QStringList &arguments) {
            QProcess process;
            process.start(program, arguments);
            return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
                && process.exitCode() == 0;
        };
        if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "cannot mount sshfs here: needs root and /dev/fuse";
        if (::access("/usr/sbin/sshd", X_OK) != 0 || !run("sh", {"-c", "command -v sshfs"}))
            GTEST_SKIP() << "cannot mount sshfs here: sshd (openssh-server) or sshfs missing";
        const QString keys = root() + "/keys", exported = root() + "/exported", mount = root() + "/remote";
        for (const QString &folder : {keys, exported, mount, QStringLiteral("/run/sshd")})
            QDir().mkpath(folder);
        if (!run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys + "/host"})
            || !run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys + "/user"})
            || !QFile::copy(keys + "/user.pub", keys + "/authorized_keys"))
            GTEST_SKIP() << "cannot make keys for sshd: ssh-keygen failed";
        // A free port on the loopback address, found by binding to port 0.
        for (int attempt = 0; attempt < 3 && mounted_.isEmpty(); ++attempt) {
            const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
                || ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
                if (probe >= 0)
                    ::close(probe);
                continue;
            }
            const QString port = QString::number(ntohs(address.sin_port));
            ::close(probe);
            QFile config(keys + "/sshd_config");
            if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
                break;
            config.write(QStringLiteral("ListenAddress 127.0.0.1\nPort %1\nHostKey %2/host\nPidFile %2/sshd.pid\n"
                                        "AuthorizedKeysFile %2/authorized_keys\nPermitRootLogin prohibit-password\n"
                                        "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                        "StrictModes no\nSubsystem sftp internal-sftp\n")
                             .arg(port, keys)
                             .toUtf8());
            config.close();
            if (!run("/usr/sbin/sshd", {"-f", keys + "/sshd_config"}))
                continue;
            pid_file_ = keys + "/sshd.pid";
            for (int wait = 0; wait < 50 && mounted_.isEmpty(); ++wait) {
                if (run("sshfs", {"-o", "IdentityFile=" + keys + "/user,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
                                  "BatchMode=yes,port=" + port,
                                  "root@127.0.0.1:" + exported, mount}))
                    mounted_ = mount;
                else
                    QThread::msleep(100);
            }
            if (mounted_.isEmpty())
                stop_sshd();
        }
        if (mounted_.isEmpty())
            GTEST_SKIP() << "cannot mount sshfs from a sshd on 127.0.0.1 here";
        init_settings(native(mounted_));
        ASSERT_TRUE(QDir().mkpath(input()));
        ASSERT_TRUE(QDir().mkpath(output()));
    }
    void TearDown() override
    {
        if (!mounted_.isEmpty())
            ::umount2(QFile::encodeName(mounted_).constData(), MNT_DETACH);
        stop_sshd();
    }

private:
    void stop_sshd()
    {
        if (pid_file_.isEmpty())
            return;
        const pid_t pid = pid_t(read_bytes(pid_file_).trimmed().toLong());
        if (pid > 0)
            ::kill(pid, SIGTERM);
        pid_file_.clear();
    }

    QString mounted_, pid_file_;
};

// The PNG converted in place is deleted, though the name it is looked at
// under shows another inode number; no user's file is replaced.
TEST_F(OnSshfs, PicturesAreConvertedAndRepairedAndNoUsersFileIsReplaced)
{
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(input()).constData(), &st), 0);
    expect_done(run());
}

// A newer picture that a sync client renames over the old name between the
// link to the new name and the removal of the old one stays.
TEST_F(OnSshfs, AFileRenamedOverTheOldNameMeanwhileStays)
{
    make_picture_as(".jpg", in("x.png"), 1000, 500);
    make_picture(in("incoming.png"), 780, 300, Kind::rgba, 10);
    const QByteArray newer = read_bytes(in("incoming.png")), old = read_bytes(in("x.png"));
    bool linked = false;
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step == Step::linked && !linked) {
            linked = true;
            ASSERT_EQ(::rename(QFile::encodeName(in("incoming.png")).constData(), QFile::encodeName(in("x.png")).constData()), 0);
        }
    });
    rename_new(native(in("x.png")), native(in("x.jpg")));
    set_step_hook_for_testing({});
    EXPECT_TRUE(linked) << "sshfs renamed without replacing by itself";
    EXPECT_EQ(read_bytes(in("x.jpg")), old);
    EXPECT_EQ(read_bytes(in("x.png")), newer);
}

// A temporary that a killed batch left is deleted, and the folder is
// listed again: every picture beside it is still processed.
TEST_F(OnSshfs, AStaleTemporaryHidesNoPictureBesideIt)
{
    make_picture(in("exact.png"), 780, 300, Kind::rgba, 10);
    make_picture(in("photo.jpg"), 1000, 500);
    write_text(in(".quorvel-k1ll3d.tmp"), "left by a killed batch");
    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    EXPECT_EQ(entries(input()), (QStringList{"exact.jpg", "photo.jpg"}));
    EXPECT_EQ(picture_facts(out("photo.jpg")).width, 780);
}

TEST_F(OnSshfs, APngLinkedBackWhenKilledAgainStaysUnderOneName)
{
    expect_one_name_after_a_second_kill_in_put_back(QFileInfo(input()).path(), {});
}

// The same kills on a real stick's file system.
TEST_P(OnStick, AfterAKillAtAnyStepTheNextBatchLosesNothingAndLeavesNothingOfOurs)
{
    const KillRow rows[] = {
        {"while the PNG is aside", {"--kill-at", "moved_aside"}, false},
        {"while a newer PNG is aside", {"--kill-at", "moved_aside"}, true},
        {"between reserving a name and renaming onto it", {"--kill-at", "name_reserved"}, false},
        {"between reserving a repaired name and renaming onto it", {"--kill-at", "name_reserved:2"}, false},
        {"between making a reservation and claiming it as made", {"--kill-at", "reservation_made"}, false},
        {"between making a repaired name's reservation and claiming it as made", {"--kill-at", "reservation_made:2"}, false},
    };
    for (const KillRow &row : rows) {
        SCOPED_TRACE(row.label);
        expect_nothing_lost_after_a_kill(QFileInfo(input()).path(), row);
    }
}

// On a real FAT stick the clock cannot be set: the check is tried until it
// fits within one tick, for a minute at most; a machine too busy for that
// all along skips it, saying so.
TEST_F(OnFat, NoStaleResultIsServedOnItsTwoSecondClock)
{
    const NativePath file = inputdir / "p.png";
    QElapsedTimer tried;
    tried.start();
    bool fitted = false;
    while (!fitted && tried.elapsed() < 60000) {
        // Start early in a tick, so that all of it may fit.
        while (file_clock_ns() % (2 * second) > 100000000)
            QThread::msleep(5);
        fitted = no_stale_result_within_one_tick(file);
    }
    if (!fitted)
        GTEST_SKIP() << "the machine was too busy to write, read ahead and rewrite a file within one two-second "
                        "tick in a minute of tries";
    expect_prepared_once_the_clock_moved_on(inputdir, file);
}

// FAT and exFAT fold letter case, exFAT beyond ASCII too: the table of
// pictures that want one name in the output folder (naming_table.h) on
// each, with its pictures stamped an hour old so that the lanes prepare
// them on the stick's two-second clock. fusefat refuses names beyond ASCII.
TEST_P(OnStick, EachPictureKeepsItsResultUnderANameOfItsOwn)
{
    NamingPlace place;
    place.ascii_names_only = std::string(GetParam()) == "vfat";
    place.settle = [](const std::vector<NativePath> &pictures) {
        for (const NativePath &picture : pictures)
            EXPECT_TRUE(made_an_hour_ago(qpath(picture))) << shown(picture);
    };
    for (const NamingRow &row : naming_rows()) {
        if (!holds(place, row))
            continue;
        SCOPED_TRACE(row.label);
        expect_each_picture_keeps_its_result(row, place);
    }
}
