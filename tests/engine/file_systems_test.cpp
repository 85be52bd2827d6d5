// The batch on the file systems pictures come on: USB sticks and SD cards
// formatted FAT or exFAT, whose drivers (here through FUSE) offer neither a
// rename that refuses to replace nor hard links nor unnamed files, keep
// times to two seconds and fold letter case; network mounts (sshfs), with
// hard links but no such rename; and disks that keep whole seconds. Each
// table has a row per file system: simulated on the disk at hand (the
// file layer's seams, test_hooks.h), the deterministic guard, and real
// (tests/support/mounts.h), where the sticks' rows run on a fresh image
// each, checked by fsck around every batch (tests/support/stick_cases.h).
// The kills are in kill_table_test.cpp.

#include "batch.h"
#include "imgs_press.h"
#include "naming_table.h"
#include "picture.h"
#include "pictures.h"
#include "prefetch.h"
#include "prepared.h"
#include "stdout_capture.h"
#include "stick_cases.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace {

// ---------------------------------------------------------------- helpers

constexpr std::int64_t second = 1000000000;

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

// The file layer's seams, set for a scope and taken away at its end, however
// it ends (a failed assertion returns early).
struct Simulated
{
    explicit Simulated(const FileSystemQuirks &quirks) { simulate_file_system_for_testing(quirks); }
    ~Simulated() { simulate_file_system_for_testing({}); }
};

struct SimulatedClock
{
    explicit SimulatedClock(std::int64_t ns) { set_simulated_clock_for_testing(ns); }
    ~SimulatedClock() { set_simulated_clock_for_testing(0); }
};

struct StepHook
{
    explicit StepHook(std::function<void(Step, const NativePath &)> hook) { set_step_hook_for_testing(std::move(hook)); }
    ~StepHook() { set_step_hook_for_testing({}); }
};

// FAT's lack, as the file layer meets it on a stick through FUSE.
FileSystemQuirks like_fat()
{
    FileSystemQuirks fat;
    fat.no_unnamed_files = fat.no_noreplace_rename = fat.no_hard_links = true;
    return fat;
}

// sshfs's: hard links whose second name shows another inode number, no
// no-replace rename, no unnamed files.
FileSystemQuirks links_only()
{
    FileSystemQuirks sshfs;
    sshfs.no_unnamed_files = sshfs.no_noreplace_rename = sshfs.links_numbered_apart = true;
    return sshfs;
}

// A row's place: simulated on the disk at hand ("at_hand", "like_FAT",
// "links_only", or a quirk of its own), or real ("vfat", "exfat", "sshfs",
// "ext4-128"), as on_file_system() takes it.
bool is_real(const char *place)
{
    for (const char *real : {"vfat", "exfat", "sshfs", "ext4-128"}) {
        if (std::strcmp(place, real) == 0)
            return true;
    }
    return false;
}

bool is_stick(const char *place)
{
    return std::strcmp(place, "vfat") == 0 || std::strcmp(place, "exfat") == 0;
}

// A test name made of a place ("ext4-128" -> "ext4_128").
std::string place_name(const char *place)
{
    return row_name(place);
}

// A table of rows, one per place.
class AtPlace : public WorkdirTest, public ::testing::WithParamInterface<const char *>
{
protected:
    // Runs `a_case` at the row's place: on a real file system of its own, or
    // here, with `quirks` simulated. False when skipped.
    bool at_place(const std::function<void(Batches &)> &a_case, const FileSystemQuirks &quirks = {})
    {
        if (is_real(GetParam()))
            return on_file_system(GetParam(), root(), a_case);
        const Simulated simulated(quirks);
        Batches here(root());
        a_case(here);
        return true;
    }
};

}  // namespace

// ---------------------------------------------------------------- one batch over pictures

namespace {

// One batch over the pictures of any file system: one converted in place,
// two with swapped extensions repaired, and a user's JPEG that must not be
// replaced.
void expect_pictures_converted_and_repaired(Batches &batches)
{
    const QString imgs = batches.imgs(), output = batches.output();
    make_picture(imgs + "/exact.png", 780, 300, Kind::rgba, 10);
    make_picture_as(".jpg", imgs + "/misnamed.png", 1000, 500);
    make_picture_as(".png", imgs + "/pic.jpg", 1000, 500, Kind::rgba, 5);
    make_picture(imgs + "/keep.png", 780, 300, Kind::rgba, 10);
    make_picture(imgs + "/keep.jpg", 640, 480);
    const QStringList log = batches.batch();

    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    EXPECT_TRUE(log.contains("修正文件格式为 jpg")) << log.join('|').toStdString();
    EXPECT_TRUE(log.contains("修正文件格式 png")) << log.join('|').toStdString();
    EXPECT_EQ(log.filter(QRegularExpression("^ERROR ")),
              QStringList{"ERROR cannot convert " + imgs + "/keep.png: " + imgs
                          + "/keep.jpg already exists; both are kept as they are"})
        << log.join('|').toStdString();
    EXPECT_EQ(entries_of(imgs), (QStringList{"exact.jpg", "keep.jpg", "keep.png", "misnamed.jpg", "pic.png"}));
    EXPECT_EQ(picture_facts(imgs + "/exact.jpg").width, 780);
    EXPECT_EQ(picture_facts(imgs + "/keep.jpg").width, 640) << "the user's JPEG was replaced";
    EXPECT_EQ(picture_facts(output + "/misnamed.jpg").width, 780);
    EXPECT_EQ(picture_facts(output + "/pic.jpg").width, 780);
    EXPECT_TRUE(log.filter("Operation not permitted").isEmpty()) << log.join('|').toStdString();
}

using OneBatch = AtPlace;

}  // namespace

// Without the no-replace rename and hard links (FAT), names are reserved
// first; with hard links but no such rename (sshfs), where a file's second
// name shows another inode number, the PNG converted in place is still the
// one deleted. Either way every name repair holds and a user's file is never
// replaced.
TEST_P(OneBatch, PicturesAreConvertedAndRepairedAndNoUsersFileIsReplaced)
{
    at_place(expect_pictures_converted_and_repaired,
             std::strcmp(GetParam(), "like_FAT") == 0 ? like_fat() : links_only());
}

INSTANTIATE_TEST_SUITE_P(Places, OneBatch, ::testing::Values("like_FAT", "links_only", "vfat", "exfat", "sshfs"),
                         [](const auto &row) { return place_name(row.param); });

// ---------------------------------------------------------------- a PNG rewritten in place is never deleted unread

namespace {

// A place where a PNG converted in place is rewritten with other pixels,
// keeping its size, just before its deletion.
struct RewriteRow
{
    const char *place;
    // Simulated: the quirks, and a clock that stands where the test sets it,
    // so that the rewrite lies within the tick however slow the machine.
    FileSystemQuirks quirks;
    bool simulated_clock;
    // The rewrite keeps the PNG's times (as fusefat keeps them through a
    // write in place): the simulated clock is set back to them for it.
    bool keeps_times;
    // The PNG is stamped an hour old first, as a camera's picture is.
    bool made_long_ago;
};

void PrintTo(const RewriteRow &row, std::ostream *out)
{
    *out << row.place;
}

FileSystemQuirks two_second_clock()
{
    FileSystemQuirks coarse;
    coarse.coarse_clock = true;
    return coarse;
}

FileSystemQuirks fat_through_fuse()
{
    FileSystemQuirks fat = like_fat();
    fat.coarse_clock = fat.fleeting_inodes = true;
    return fat;
}

const RewriteRow rewrite_rows[] = {
    // The disk at hand, which keeps nanoseconds.
    {"at_hand", {}, false, false, false},
    // A two-second clock: the rewrite falls within the tick the PNG was read
    // in, which its identity cannot tell; the conversion reads a file that
    // changed within the last tick only once that tick has passed.
    {"two_second_clock", two_second_clock(), true, false, false},
    // As FAT through FUSE does, a write in place keeps the PNG's times, and
    // each look at a file numbers it afresh: only its bytes tell.
    {"FAT_through_FUSE", fat_through_fuse(), true, true, false},
    // ext4 with 128-byte inodes keeps whole seconds.
    {"ext4-128", {}, false, false, false},
    // sshfs: times in whole seconds, inode numbers of its own.
    {"sshfs", {}, false, false, false},
    // fusefat keeps a file's times through a write in place, and both stick
    // file systems keep them to two seconds.
    {"vfat", {}, false, false, true},
    {"exfat", {}, false, false, true},
};

class RewrittenInPlace : public WorkdirTest, public ::testing::WithParamInterface<RewriteRow>
{
};

// Runs a batch over a.png, 780 px wide and so converted in place, and
// rewrites the PNG with other pixels, keeping its size, once its JPEG is
// synced: just before the PNG would be deleted. It is kept, with a line that
// says so, and the JPEG is the one of what was read.
void expect_a_rewrite_kept(Batches &batches, const RewriteRow &row)
{
    const QString png = batches.imgs() + "/a.png";
    write_stored_png(png, 780, 200, 20);
    if (row.made_long_ago) {
        ASSERT_TRUE(made_an_hour_ago(png));
    }
    bool rewritten = false;
    const StepHook hook([&](Step step, const NativePath &path) {
        if (step != Step::file_synced || rewritten || path.filename() != "a.jpg")
            return;
        rewritten = true;
        if (row.keeps_times)
            set_simulated_clock_for_testing(file_id(native(png)).modified_ns);
        try {
            write_stored_png(png, 780, 200, 230);
        } catch (const std::runtime_error &refused) {
            batches.refused(refused.what());
        }
    });
    const QStringList log = batches.batch();
    ASSERT_TRUE(rewritten) << "the batch never synced a.jpg: " << log.join('|').toStdString();
    EXPECT_EQ(log.filter(QRegularExpression("^ERROR ")),
              QStringList{"ERROR cannot delete " + png + ": it changed while it was being converted, so it is kept"})
        << log.join('|').toStdString();
    EXPECT_EQ(pixel_rgb(png, 10, 10)[0], 230);
    EXPECT_LT(pixel_rgb(batches.imgs() + "/a.jpg", 10, 10)[0], 40);
}

}  // namespace

TEST_P(RewrittenInPlace, APngRewrittenAtTheSameSizeIsNeverDeletedUnread)
{
    const RewriteRow &row = GetParam();
    const auto a_case = [&](Batches &batches) { expect_a_rewrite_kept(batches, row); };
    if (is_real(row.place)) {
        on_file_system(row.place, root(), a_case);
        return;
    }
    const Simulated simulated(row.quirks);
    const SimulatedClock clock(row.simulated_clock ? 1765000000 * second + 100000000 : 0);
    Batches here(root());
    a_case(here);
}

INSTANTIATE_TEST_SUITE_P(Places, RewrittenInPlace, ::testing::ValuesIn(rewrite_rows),
                         [](const auto &row) { return place_name(row.param.place); });

// ---------------------------------------------------------------- files numbered afresh

namespace {

// What the kernel drops from memory mid-batch (on FAT through FUSE, a file
// read back in is numbered afresh), at which step, and what must come of it.
struct DroppedRow
{
    const char *label;
    Step drop_at;
    std::function<void(const QString &imgs)> make;
    QStringList entries;  // in imgs/ after the batch
    QString inner;        // a subfolder, and what it holds after the batch
    QString inner_entry;
};

void PrintTo(const DroppedRow &row, std::ostream *out)
{
    *out << row.label;
}

const DroppedRow dropped_rows[] = {
    // Dropped between being read and being deleted, or between being listed
    // and being entered again, files and folders are still the ones they
    // were: the PNG converted in place goes, the subfolder's pictures are
    // converted.
    {"files_and_folders", Step::file_synced,
     [](const QString &imgs) {
         ASSERT_TRUE(QDir().mkpath(imgs + "/a"));
         make_picture(imgs + "/a/inner.png", 780, 300, Kind::rgba, 10);
         make_picture(imgs + "/z.png", 780, 300, Kind::rgba, 10);
     },
     {"a", "z.jpg"}, "a", "inner.jpg"},
    // A name reserved is known for ours even when the kernel drops it before
    // the rename: the repair and the conversion in place are done, and no
    // empty reservation stays under a picture's name.
    {"a_reservation", Step::name_reserved,
     [](const QString &imgs) {
         make_picture_as(".jpg", imgs + "/photo.png", 1000, 500);
         make_picture(imgs + "/exact.png", 780, 300, Kind::rgba, 10);
     },
     {"exact.jpg", "photo.jpg"}, {}, {}},
};

// A row on a place: "fleeting_inodes" (simulated FAT whose files are
// numbered afresh at every look) or a stick, whose kernel caches are dropped.
class DroppedFromMemory : public WorkdirTest,
                          public ::testing::WithParamInterface<std::tuple<DroppedRow, const char *>>
{
};

void expect_still_the_same_files(Batches &batches, const DroppedRow &row, bool drop)
{
    const QString imgs = batches.imgs();
    row.make(imgs);
    for (const QString &name : QDir(imgs).entryList(QDir::Files))
        ASSERT_TRUE(made_an_hour_ago(imgs + "/" + name));
    if (!row.inner.isEmpty()) {
        for (const QString &name : QDir(imgs + "/" + row.inner).entryList(QDir::Files))
            ASSERT_TRUE(made_an_hour_ago(imgs + "/" + row.inner + "/" + name));
    }
    // Written to with write(2), as the step may be reached on lanes at once.
    const int caches = drop ? ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC) : -1;
    if (drop && caches < 0)
        GTEST_SKIP() << "cannot drop the kernel's caches here: " << std::strerror(errno);
    struct Closed
    {
        int fd;
        ~Closed()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closed{caches};
    std::atomic<int> reached{0};
    QStringList log;
    {
        const StepHook hook([&](Step step, const NativePath &) {
            if (step != row.drop_at)
                return;
            ++reached;
            if (drop) {
                ::sync();
                EXPECT_EQ(::write(caches, "2", 1), 1) << std::strerror(errno);
            }
        });
        log = batches.batch();
    }
    ASSERT_GT(reached, 0);
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    EXPECT_TRUE(log.filter(QRegularExpression("^ERROR ")).isEmpty()) << log.join('|').toStdString();
    EXPECT_EQ(entries_of(imgs), row.entries) << log.join('|').toStdString();
    for (const QString &name : entries_of(imgs)) {
        if (QFileInfo(imgs + "/" + name).isFile()) {
            EXPECT_GT(QFileInfo(imgs + "/" + name).size(), 0) << name.toStdString();
        }
    }
    if (!row.inner.isEmpty()) {
        EXPECT_EQ(entries_of(imgs + "/" + row.inner), QStringList{row.inner_entry});
    }
}

}  // namespace

TEST_P(DroppedFromMemory, FilesAreStillTheSameFiles)
{
    const DroppedRow &row = std::get<0>(GetParam());
    const char *place = std::get<1>(GetParam());
    if (is_stick(place)) {
        on_fresh_stick(place, root(), [&](Batches &stick) { expect_still_the_same_files(stick, row, true); });
        return;
    }
    FileSystemQuirks fleeting = like_fat();
    fleeting.fleeting_inodes = true;
    const Simulated simulated(fleeting);
    Batches here(root());
    expect_still_the_same_files(here, row, false);
}

// The rows on a stick drop the kernel's caches, for every test beside them
// too: CMakeLists.txt runs them alone.
INSTANTIATE_TEST_SUITE_P(Places, DroppedFromMemory,
                         ::testing::Combine(::testing::ValuesIn(dropped_rows),
                                            ::testing::Values("fleeting_inodes", "vfat", "exfat")),
                         [](const auto &row) {
                             return std::string(std::get<0>(row.param).label) + "_on_" + std::get<1>(row.param);
                         });

// ---------------------------------------------------------------- a picture held open as it is deleted (FUSE)

namespace {

// A PNG converted in place is deleted while another program still has it
// open (as FUSE itself still has a file our own read has just closed, on a
// busy machine): FUSE hides it in the folder of ours it was moved into,
// until that handle goes. Let go of a moment later, the folder goes with
// the batch; held past the batch, the batch still ends, and the next one
// leaves nothing of ours, though the file is let go of only while its tidy
// is at work.
void expect_no_folder_of_ours_left(Batches &batches, bool held_past_the_batch)
{
    const QString imgs = batches.imgs();
    make_picture(imgs + "/exact.png", 780, 300, Kind::rgba, 10);
    ASSERT_TRUE(made_an_hour_ago(imgs + "/exact.png"));
    int held = -1;
    bool moved_aside = false;
    std::thread letting_go;
    const auto join = [&] {
        if (letting_go.joinable())
            letting_go.join();
    };
    struct Joined
    {
        std::function<void()> join;
        ~Joined() { join(); }
    } joined{join};
    QStringList log;
    {
        const StepHook hook([&](Step step, const NativePath &path) {
            if (step != Step::moved_aside || path.filename() != "exact.png")
                return;
            const QStringList aside = entries_of(imgs).filter(QRegularExpression("\\.aside$"));
            ASSERT_EQ(aside.size(), 1);
            const QByteArray moved = QFile::encodeName(imgs + "/" + aside[0] + "/exact.png");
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
        log = batches.batch();
    }
    join();
    ASSERT_TRUE(moved_aside);
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    if (held_past_the_batch) {
        // Still held as the next batch's tidy deletes it once more, and
        // let go of only then.
        ASSERT_GE(held, 0);
        const QStringList aside = entries_of(imgs).filter(QRegularExpression("\\.aside$"));
        ASSERT_EQ(aside.size(), 1) << entries_of(imgs).join('|').toStdString() << " after " << log.join('|').toStdString();
        const QString folder = imgs + "/" + aside[0];
        const QStringList hidden = entries_of(folder);
        ASSERT_EQ(hidden.size(), 1);
        letting_go = let_go_of(held, [folder, hidden] { return entries_of(folder) == hidden; });
        const QStringList next = batches.batch();
        join();
        EXPECT_TRUE(next.filter(QRegularExpression("^ERROR ")).isEmpty()) << next.join('|').toStdString();
    }
    EXPECT_EQ(entries_of(imgs), QStringList{"exact.jpg"}) << log.join('|').toStdString();
    EXPECT_EQ(picture_facts(imgs + "/exact.jpg").width, 780);
}

using HeldOpen = AtPlace;

}  // namespace

// Each way on a file system of its own: sshfs, whose FUSE hides a deleted
// file that is still open as any FUSE mount does, on a sound file system
// beneath; and the sticks.
TEST_P(HeldOpen, APictureStillOpenWhenDeletedLeavesNoFolderOfOurs)
{
    for (const bool held_past_the_batch : {false, true}) {
        SCOPED_TRACE(held_past_the_batch ? "held past the batch" : "let go of at once");
        const QString scratch = root() + (held_past_the_batch ? "/held" : "/let-go");
        QDir().mkpath(scratch);
        const auto a_case = [&](Batches &batches) { expect_no_folder_of_ours_left(batches, held_past_the_batch); };
        if (!on_file_system(GetParam(), scratch, a_case))
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Places, HeldOpen, ::testing::Values("sshfs", "vfat", "exfat"),
                         [](const auto &row) { return place_name(row.param); });

// ---------------------------------------------------------------- another batch's live reservation

namespace {

// Where names can only be reserved (FAT): batch A is held once it has
// reserved the name a misnamed picture is to be repaired under, and batch B
// comes to repair the same picture. B waits for A's reservation to be over
// and then fares as it would where the system renames without replacing:
// the picture is gone from under its old name, and B goes on. A is let go
// only once B waits (at the step), or once B is done. `flags` for A's
// batch_runner and, for B, the file system they stand for.
void expect_another_batchs_reservation_no_failure(Batches &batches, const QStringList &flags,
                                                  const FileSystemQuirks &quirks)
{
    const QString imgs = batches.imgs();
    make_picture_as(".jpg", imgs + "/photo.png", 1000, 500);
    batches.check("before the two batches");
    QProcess a;
    a.start(QStringLiteral(QUORVEL_BATCH_RUNNER), QStringList{batches.workdir()} << flags << "--hold-at" << "name_reserved");
    ASSERT_TRUE(a.waitForStarted());
    QByteArray said;
    while (!said.contains("held at name_reserved") && a.state() == QProcess::Running && a.waitForReadyRead(600000))
        said += a.readAllStandardOutput();
    ASSERT_TRUE(said.contains("held at name_reserved")) << said.toStdString();

    bool waited = false;
    QStringList log;
    {
        const Simulated simulated(quirks);
        const StepHook hook([&](Step step, const NativePath &) {
            if (step == Step::reservation_awaited && !waited) {
                waited = true;
                a.closeWriteChannel();
            }
        });
        log = capture_log([] { run_batch(); });
    }
    a.closeWriteChannel();
    ASSERT_TRUE(a.waitForFinished(600000));
    said += a.readAllStandardOutput();
    batches.check("after the two batches");

    EXPECT_TRUE(waited) << "B never waited for A's reservation";
    EXPECT_EQ(log.filter(QRegularExpression("^Unexpected error")), QStringList()) << log.join('|').toStdString();
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    EXPECT_TRUE(said.contains(completion_banner)) << said.toStdString();
    EXPECT_EQ(entries_of(imgs), QStringList{"photo.jpg"});
    EXPECT_EQ(picture_facts(imgs + "/photo.jpg").width, 1000);
    EXPECT_EQ(picture_facts(batches.output() + "/photo.jpg").width, 780);
}

using LiveReservation = AtPlace;

}  // namespace

TEST_P(LiveReservation, OfAnotherBatchFailsNoRepair)
{
    const bool simulated = !is_real(GetParam());
    at_place([&](Batches &batches) {
        expect_another_batchs_reservation_no_failure(batches, simulated ? QStringList{"--like-fat"} : QStringList{},
                                                     simulated ? like_fat() : FileSystemQuirks{});
    });
}

INSTANTIATE_TEST_SUITE_P(Places, LiveReservation, ::testing::Values("like_FAT", "vfat", "exfat"),
                         [](const auto &row) { return place_name(row.param); });

// ---------------------------------------------------------------- letter case folded

using FoldsCase = AtPlace;

// FAT and exFAT fold letter case: the entry that holds a name in another
// case is the one the refusal names. No simulated file system folds case
// (the disk at hand cannot be made to: this kernel has no case folding),
// so both sticks' drivers stand for each other.
TEST_P(FoldsCase, ANameTakenInAnotherCaseIsNamedAsItStands)
{
    at_place([](Batches &batches) {
        const QString imgs = batches.imgs();
        make_picture(imgs + "/k.JPG", 640, 480);
        make_picture(imgs + "/K.png", 780, 300, Kind::rgba, 10);
        const QStringList convert = batches.logged([&] { ImgsPress::resize_image(native(imgs + "/K.png")); },
                                                   "resize_image K.png");
        EXPECT_EQ(convert.last(), "ERROR cannot convert " + imgs + "/K.png: " + imgs
                                      + "/k.JPG already exists; both are kept as they are");

        QFile::remove(imgs + "/K.png");
        make_picture_as(".jpg", imgs + "/Q.png", 1000, 500);
        make_picture(imgs + "/q.JPG", 640, 480);
        const QStringList log = batches.batch();
        EXPECT_EQ(log.last(), "Unexpected error: cannot rename " + imgs + "/Q.png to " + imgs
                                  + "/Q.jpg: the name is taken by " + imgs + "/q.JPG");
        EXPECT_EQ(picture_facts(imgs + "/q.JPG").width, 640);
        EXPECT_EQ(picture_facts(imgs + "/k.JPG").width, 640);
    });
}

INSTANTIATE_TEST_SUITE_P(Places, FoldsCase, ::testing::Values("vfat", "exfat"),
                         [](const auto &row) { return place_name(row.param); });

// ---------------------------------------------------------------- no stale result on a two-second clock

namespace {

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

using TwoSecondClock = AtPlace;

}  // namespace

// Simulated, the clock stands where the test sets it, so the rewrite lies
// within the tick however slow the machine. On a real FAT stick the clock
// cannot be set: the check is tried until it fits within one tick, for a
// minute at most; a machine too busy for that all along skips it, saying so.
TEST_P(TwoSecondClock, NoStaleResultIsServed)
{
    if (!is_real(GetParam())) {
        const Simulated simulated(two_second_clock());
        const SimulatedClock clock(1765000000 * second + 100000000);
        const NativePath file = inputdir / "p.png";
        EXPECT_TRUE(no_stale_result_within_one_tick(file));
        expect_prepared_once_the_clock_moved_on(inputdir, file);
        return;
    }
    bool fitted = false;
    const bool ran = at_place([&](Batches &batches) {
        fitted = false;
        const NativePath folder = native(batches.imgs()), file = folder / "p.png";
        QElapsedTimer tried;
        tried.start();
        while (!fitted && tried.elapsed() < 60000) {
            // Start early in a tick, so that all of it may fit.
            while (file_clock_ns() % (2 * second) > 100000000)
                QThread::msleep(5);
            fitted = no_stale_result_within_one_tick(file);
        }
        if (fitted)
            expect_prepared_once_the_clock_moved_on(folder, file);
    });
    if (ran && !fitted)
        GTEST_SKIP() << "the machine was too busy to write, read ahead and rewrite a file within one two-second "
                        "tick in a minute of tries";
}

INSTANTIATE_TEST_SUITE_P(Places, TwoSecondClock, ::testing::Values("two_second_clock", "vfat"),
                         [](const auto &row) { return place_name(row.param); });

// ---------------------------------------------------------------- renames through a hard link (sshfs)

using ThroughALink = AtPlace;

// A newer picture that a sync client renames over the old name between the
// link to the new name and the removal of the old one stays.
TEST_P(ThroughALink, AFileRenamedOverTheOldNameMeanwhileStays)
{
    at_place(
        [](Batches &batches) {
            const QString imgs = batches.imgs();
            make_picture_as(".jpg", imgs + "/x.png", 1000, 500);
            make_picture(imgs + "/incoming.png", 780, 300, Kind::rgba, 10);
            const QByteArray newer = read_bytes(imgs + "/incoming.png"), old = read_bytes(imgs + "/x.png");
            bool linked = false;
            {
                const StepHook hook([&](Step step, const NativePath &) {
                    if (step == Step::linked && !linked) {
                        linked = true;
                        ASSERT_EQ(::rename(QFile::encodeName(imgs + "/incoming.png").constData(),
                                           QFile::encodeName(imgs + "/x.png").constData()),
                                  0);
                    }
                });
                rename_new(native(imgs + "/x.png"), native(imgs + "/x.jpg"));
            }
            EXPECT_TRUE(linked) << "renamed without replacing by itself";
            EXPECT_EQ(read_bytes(imgs + "/x.jpg"), old);
            EXPECT_EQ(read_bytes(imgs + "/x.png"), newer);
        },
        links_only());
}

// A temporary that a killed batch left is deleted, and the folder is
// listed again: every picture beside it is still processed.
TEST_P(ThroughALink, AStaleTemporaryHidesNoPictureBesideIt)
{
    at_place(
        [](Batches &batches) {
            const QString imgs = batches.imgs();
            make_picture(imgs + "/exact.png", 780, 300, Kind::rgba, 10);
            make_picture(imgs + "/photo.jpg", 1000, 500);
            QFile stale(imgs + "/.quorvel-k1ll3d.tmp");
            ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
            stale.write("left by a killed batch");
            stale.close();
            const QStringList log = batches.batch();
            EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
            EXPECT_EQ(entries_of(imgs), (QStringList{"exact.jpg", "photo.jpg"}));
            EXPECT_EQ(picture_facts(batches.output() + "/photo.jpg").width, 780);
        },
        links_only());
}

INSTANTIATE_TEST_SUITE_P(Places, ThroughALink, ::testing::Values("links_only", "sshfs"),
                         [](const auto &row) { return place_name(row.param); });

// ---------------------------------------------------------------- the working folders

// A working folder that another batch makes between the look and the
// making: the batch goes on.
TEST_F(WorkdirTest, AWorkingFolderMadeMeanwhileByAnotherBatchIsNoFailure)
{
    ASSERT_TRUE(QDir(output()).removeRecursively());
    make_picture(in("photo.jpg"), 1000, 500);
    QStringList log;
    {
        const StepHook hook([&](Step step, const NativePath &path) {
            if (step == Step::before_making_folder)
                QDir().mkpath(qpath(path));
        });
        log = capture_log([] { run_batch(); });
    }
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    EXPECT_FALSE(log.contains("已创建图片目录"));
    EXPECT_EQ(picture_facts(out("photo.jpg")).width, 780);
}

// ---------------------------------------------------------------- pictures that want one name

using OneName = AtPlace;

// FAT and exFAT fold letter case, exFAT beyond ASCII too: the table of
// pictures that want one name in the output folder (naming_table.h) on
// each, with its pictures stamped an hour old so that the lanes prepare
// them on the stick's two-second clock. fusefat refuses names beyond ASCII.
// Each row of the table on a fresh image.
TEST_P(OneName, EachPictureKeepsItsResultUnderANameOfItsOwn)
{
    NamingPlace place;
    place.ascii_names_only = std::strcmp(GetParam(), "vfat") == 0;
    place.settle = [](const std::vector<NativePath> &pictures) {
        for (const NativePath &picture : pictures)
            EXPECT_TRUE(made_an_hour_ago(qpath(picture))) << shown(picture);
    };
    int row_number = 0;
    for (const NamingRow &row : naming_rows()) {
        if (!holds(place, row))
            continue;
        SCOPED_TRACE(row.label);
        const QString scratch = root() + "/row" + QString::number(++row_number);
        QDir().mkpath(scratch);
        if (!on_file_system(GetParam(), scratch, [&](Batches &) { expect_each_picture_keeps_its_result(row, place); }))
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Places, OneName, ::testing::Values("vfat", "exfat"),
                         [](const auto &row) { return place_name(row.param); });
