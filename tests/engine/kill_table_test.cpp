// A batch killed at a step of the file layer, and the batch after it: one
// table, a row per step and a column per place it runs at. Every step of
// test_hooks.h is either killed at here or named below as left out, with
// why. The rows with another batch (killed again, or a user's file saved
// meanwhile) follow the table.

#include "batch.h"
#include "files_internal.h"
#include "pictures.h"
#include "stdout_capture.h"
#include "stick_cases.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// ---------------------------------------------------------------- the table

// The places a row runs at, one column each.
enum Column : unsigned
{
    at_hand = 1u << 0,     // the disk the tests run on, with all the layer may use (O_TMPFILE, no-replace renames)
    like_fat = 1u << 1,    // FAT simulated on it (batch_runner --like-fat): names reserved, no hard links
    links_only = 1u << 2,  // sshfs simulated on it (--links-only): hard links, no no-replace rename
    sshfs = 1u << 3,       // a real sshfs mount, through a sshd of its own on 127.0.0.1
    stick = 1u << 4,       // the real sticks: a FAT and an exFAT image of their own, through FUSE
    eight_lanes = 1u << 5, // the row's simulated columns again, with eight lanes rendering ahead
};

struct KillRow
{
    const char *label;
    const char *step;        // as batch_runner's --kill-at takes it: a step, or step:n for its n-th time
    bool newer_renamed_over; // a sync client renames a newer PNG over the one being deleted, just before
    unsigned columns;
};

// The fixture (see expect_nothing_lost_after_a_kill) meets the steps in
// this order: exact.png is converted in place (its JPEG committed, through
// a reservation where names can only be reserved, then the PNG set aside
// and deleted), then misnamed.png is repaired (renamed to .jpg, through a
// reservation or a hard link) and scaled into output_imgs.
const KillRow kill_table[] = {
    {"just before the PNG is set aside", "before_removing", false, at_hand | like_fat | links_only | stick | eight_lanes},
    {"while the PNG is aside", "moved_aside", false, at_hand | like_fat | links_only | sshfs | stick | eight_lanes},
    {"while a newer PNG is aside", "moved_aside", true, at_hand | like_fat | links_only | sshfs | stick | eight_lanes},
    {"just before a result is named", "before_naming", false, at_hand | like_fat | links_only | sshfs | stick | eight_lanes},
    {"between reserving a name and renaming onto it", "name_reserved", false, like_fat | stick | eight_lanes},
    {"between reserving a repaired name and renaming onto it", "name_reserved:2", false, like_fat | stick | eight_lanes},
    {"between making a reservation and claiming it as made", "reservation_made", false, like_fat | stick | eight_lanes},
    {"between making a repaired name's reservation and claiming it as made", "reservation_made:2", false,
     like_fat | stick | eight_lanes},
    {"between linking a name and removing the old one", "linked", false, links_only | sshfs | eight_lanes},
    {"while the old name of a linked one is aside", "old_name_aside", false, links_only | sshfs | eight_lanes},
};

// The steps no row above kills at, and why.
const std::pair<Step, const char *> steps_left_out[] = {
    {Step::file_synced, "the result's bytes are synced and it is not yet named: the state before_naming kills in"},
    {Step::named, "the result has its name and nothing of ours is left but the folder's sync: a finished commit; "
                  "robustness_test.cpp kills a batch of 72 pictures there (KilledMidBatchLosesNothing)"},
    {Step::folder_synced, "after the commit is whole: nothing of ours is left to find"},
    {Step::before_subfolder, "a step of 清空目录 (remove_tree), which a batch never takes"},
    {Step::temporary_named, "a temporary name for an unnamed file that must leave a name for the target's next: "
                            "no batch on these places meets one"},
    {Step::before_making_folder, "before the batch has made anything: nothing of ours exists yet"},
    {Step::reservation_awaited, "met only while another live batch holds a reservation: the rows with two batches "
                                "hold one there (file_systems_test.cpp LiveReservation, two_batches_test.cpp)"},
    {Step::name_taken, "a rename that finds its new name taken and looks for another batch's reservation there: "
                       "it has made nothing yet; two_batches_test.cpp lets the other batch go there"},
};

// The step's own name, without ":n".
std::string step_of(const KillRow &row)
{
    const std::string step = row.step;
    return step.substr(0, step.find(':'));
}

}  // namespace

// Every step is killed at by a row or named as left out, never both: a new
// step fails here until it is given a row or a reason.
TEST(KillTable, EveryStepIsKilledAtOrNamedAsLeftOut)
{
    for (const Step step : all_steps) {
        const bool killed = std::any_of(std::begin(kill_table), std::end(kill_table),
                                        [&](const KillRow &row) { return step_of(row) == step_name(step); });
        const bool left_out = std::any_of(std::begin(steps_left_out), std::end(steps_left_out),
                                          [&](const auto &left) { return left.first == step; });
        EXPECT_NE(killed, left_out) << step_name(step) << (killed ? ": killed at and named as left out"
                                                                  : ": neither killed at nor named as left out");
    }
    for (const KillRow &row : kill_table) {
        EXPECT_TRUE(std::any_of(std::begin(all_steps), std::end(all_steps),
                                [&](Step step) { return step_of(row) == step_name(step); }))
            << row.label << ": no step is called " << row.step;
    }
}

namespace {

// One cell of the table: a row at one place.
struct KillCell
{
    const KillRow *row;
    const char *place;  // "at_hand", "like_FAT", "links_only", "sshfs", "vfat", "exfat"
    bool eight_lanes;
};

void PrintTo(const KillCell &cell, std::ostream *out)
{
    *out << cell.row->label << ", " << cell.place << (cell.eight_lanes ? ", eight lanes" : "");
}

std::vector<KillCell> kill_cells()
{
    std::vector<KillCell> cells;
    for (const KillRow &row : kill_table) {
        for (const bool lanes : {false, true}) {
            if (lanes && !(row.columns & eight_lanes))
                continue;
            if (row.columns & at_hand)
                cells.push_back({&row, "at_hand", lanes});
            if (row.columns & like_fat)
                cells.push_back({&row, "like_FAT", lanes});
            if (row.columns & links_only)
                cells.push_back({&row, "links_only", lanes});
            if (lanes)
                continue;
            if (row.columns & sshfs)
                cells.push_back({&row, "sshfs", false});
            if (row.columns & stick) {
                cells.push_back({&row, "vfat", false});
                cells.push_back({&row, "exfat", false});
            }
        }
    }
    return cells;
}

// Whether a row kills a batch once it has made a reservation and before
// its claim says what was made: the claim names the name alone.
bool kills_before_the_claim_says_what_was_made(const KillRow &row)
{
    return step_of(row) == "reservation_made";
}

// Whether a cell's batches keep times to two seconds, as FAT does, where
// the disk at hand keeps nanoseconds: a kill before the claim says what
// was made is judged by the tick of the file system's clock that stamped
// the claim, and on a disk that shows nanoseconds the claim and the
// reservation made at once after it fall into ticks of their own now and
// then (44 pairs in 2000 here), so that three kills in a row may.
bool on_a_two_second_clock(const KillCell &cell)
{
    return std::strcmp(cell.place, "like_FAT") == 0 && kills_before_the_claim_says_what_was_made(*cell.row);
}

// The flags batch_runner takes to simulate a cell's file system, and its lanes.
QStringList simulated_flags(const KillCell &cell)
{
    QStringList flags;
    if (std::strcmp(cell.place, "like_FAT") == 0)
        flags << "--like-fat";
    else if (std::strcmp(cell.place, "links_only") == 0)
        flags << "--links-only";
    if (on_a_two_second_clock(cell))
        flags << "--coarse-clock";
    if (cell.eight_lanes)
        flags << "--lanes" << "8";
    return flags;
}

bool simulated(const KillCell &cell)
{
    return std::strcmp(cell.place, "at_hand") == 0 || std::strcmp(cell.place, "like_FAT") == 0
        || std::strcmp(cell.place, "links_only") == 0;
}

// Whether a claim in one of `folders` names a reservation by its name alone
// and was last changed at the very time, as the file system shows it (to
// `tick_ns`), that the reservation was made: within one tick of its clock.
bool claim_stamped_as_its_reservation(const QStringList &folders, std::int64_t tick_ns)
{
    for (const QString &folder : folders) {
        for (const QString &name : entries_of(folder)) {
            if (!files_internal::is_claim_name(native(name)))
                continue;
            const files_internal::ClaimContent claim
                = files_internal::parse_claim(read_bytes(folder + "/" + name).toStdString());
            struct stat made, reserved;
            if (claim.kind == files_internal::ClaimContent::intent
                && ::stat(QFile::encodeName(folder + "/" + name).constData(), &made) == 0
                && ::stat((QFile::encodeName(folder) + "/" + claim.name.c_str()).constData(), &reserved) == 0) {
                const auto tick = [tick_ns](const struct timespec &at) {
                    return (std::int64_t(at.tv_sec) * 1000000000 + at.tv_nsec) / tick_ns;
                };
                return reserved.st_size == 0 && tick(made.st_mtim) == tick(reserved.st_mtim);
            }
        }
    }
    return false;
}

// A batch killed at the cell's step over a PNG of the target's width (which
// is converted in place) and a JPEG named .png (which is repaired, then
// scaled into output_imgs), and the next batch after it, in `batches`'s
// working directory. The next batch leaves nothing a user had under a name
// of ours, and no empty reservation of ours under a real name, and
// processes every picture; the PNG is converted and gone, or back under its
// name as it was.
void expect_nothing_lost_after_a_kill(Batches &batches, const KillCell &cell)
{
    const KillRow &row = *cell.row;
    const QString workdir = batches.workdir(), imgs = batches.imgs(), output = batches.output();
    const QStringList flags = simulated_flags(cell) << "--kill-at" << row.step;
    QByteArray exact, newer;
    // A kill before the claim says what was made is the row's only while the
    // reservation was made within the tick of the file system's clock that
    // stamped the claim; a kill as the tick turned, the odd time, is tried
    // again from the start (on a stick, on a fresh image).
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1)
            batches.start_over();
        QFile::remove(workdir + "/newer.png");
        make_picture(imgs + "/exact.png", 780, 300, Kind::rgba, 10);
        make_picture_as(".jpg", imgs + "/misnamed.png", 1000, 500);
        if (row.newer_renamed_over)
            make_picture(workdir + "/newer.png", 780, 300, Kind::rgba, 10, {0, 0, 250});
        exact = read_bytes(imgs + "/exact.png");
        newer = read_bytes(workdir + "/newer.png");

        QStringList arguments = flags;
        if (row.newer_renamed_over)
            arguments << "--rename-over" << workdir + "/newer.png";
        const QProcess::ExitStatus ended
            = batches.run_process(QStringLiteral(QUORVEL_BATCH_RUNNER), arguments, workdir + "/killed.log");
        ASSERT_EQ(ended, QProcess::CrashExit) << "never reached the step; the batch said: "
                                              << read_bytes(workdir + "/killed.log").toStdString();
        if (!kills_before_the_claim_says_what_was_made(row)
            || claim_stamped_as_its_reservation({imgs, output}, on_a_two_second_clock(cell) ? 2000000000 : 1))
            break;
        ASSERT_LT(attempt, 3) << "no claim naming its reservation alone, stamped as it, in three kills";
    }

    QStringList log;
    {
        // The next batch keeps the clock of the killed one.
        struct Clock
        {
            explicit Clock(bool coarse)
            {
                FileSystemQuirks clock;
                clock.coarse_clock = coarse;
                simulate_file_system_for_testing(clock);
            }
            ~Clock() { simulate_file_system_for_testing({}); }
        } clock(on_a_two_second_clock(cell));
        log = batches.batch();
    }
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
    const QRegularExpression set_aside("^ERROR a batch that was stopped had set " + QRegularExpression::escape(imgs)
                                       + "/exact.png aside as " + QRegularExpression::escape(imgs)
                                       + "/\\.quorvel-[a-z0-9]{6}\\.aside/exact.png; it is back under its name$");
    const QRegularExpression refused("^ERROR cannot convert " + QRegularExpression::escape(imgs + "/exact.png")
                                     + ": .*exact.jpg already exists; both are kept as they are$");
    for (const QString &line : log.filter(QRegularExpression("^ERROR ")))
        EXPECT_TRUE(set_aside.match(line).hasMatch() || refused.match(line).hasMatch()) << line.toStdString();
    if (step_of(row) == "moved_aside") {
        EXPECT_EQ(log.filter(set_aside).size(), 1) << log.join('|').toStdString();
    }
}

class KillTable : public WorkdirTest, public ::testing::WithParamInterface<KillCell>
{
};

}  // namespace

TEST_P(KillTable, TheNextBatchLosesNothingAndLeavesNothingOfOurs)
{
    const KillCell &cell = GetParam();
    const auto a_case = [&](Batches &batches) { expect_nothing_lost_after_a_kill(batches, cell); };
    if (simulated(cell)) {
        Batches here(root());
        a_case(here);
    } else {
        on_file_system(cell.place, root(), a_case);
    }
}

INSTANTIATE_TEST_SUITE_P(Kills, KillTable, ::testing::ValuesIn(kill_cells()), [](const auto &cell) {
    return row_name(cell.param.row->label) + "_on_" + cell.param.place + (cell.param.eight_lanes ? "_8_lanes" : "");
});

// ---------------------------------------------------------------- a user's empty file after a kill

namespace {

// A batch killed once it has reserved the name a misnamed picture is to be
// repaired under (FAT), with its claim saying what it made there or, killed
// just before that, naming the name alone; and then a user's empty file
// saved under that name four seconds after the reservation was made, by
// `save` (given the name and the reservation's time). The next batch takes
// it for no reservation of ours: the user's file and the picture both stay
// as they are. `flags` for batch_runner.
void expect_users_empty_file_kept_after_a_kill(Batches &batches, const char *step, const QStringList &flags,
                                               const std::function<void(const QByteArray &, const timespec &)> &save)
{
    const QString imgs = batches.imgs();
    make_picture_as(".jpg", imgs + "/photo.png", 1000, 500);
    const QByteArray photo = read_bytes(imgs + "/photo.png");
    const QProcess::ExitStatus ended = batches.run_process(QStringLiteral(QUORVEL_BATCH_RUNNER),
                                                           QStringList(flags) << "--kill-at" << step,
                                                           batches.workdir() + "/killed.log");
    ASSERT_EQ(ended, QProcess::CrashExit) << "never reached the step; the batch said: "
                                          << read_bytes(batches.workdir() + "/killed.log").toStdString();

    const QString saved = imgs + "/photo.jpg";
    const QByteArray saved_name = QFile::encodeName(saved);
    struct stat reserved;
    ASSERT_EQ(::stat(saved_name.constData(), &reserved), 0) << "no reservation under the repaired name";
    ASSERT_EQ(reserved.st_size, 0);
    save(saved_name, reserved.st_mtim);
    struct stat users;
    ASSERT_EQ(::stat(saved_name.constData(), &users), 0);
    ASSERT_GE(users.st_mtim.tv_sec, reserved.st_mtim.tv_sec + 4) << "the save did not show a later time";

    const QStringList log = batches.batch();
    EXPECT_TRUE(QFile::exists(saved)) << "the user's file is gone: " << log.join('|').toStdString();
    EXPECT_EQ(QFileInfo(saved).size(), 0) << "a picture was renamed over the user's file";
    EXPECT_EQ(read_bytes(imgs + "/photo.png"), photo);
    for (const QString &name : entries_of(imgs))
        EXPECT_FALSE(name.startsWith(".quorvel-")) << name.toStdString();
}

// The user saves over the empty file in place, and the file keeps its
// number; its time is set to four seconds on (simulated FAT, on the disk at
// hand).
void save_over_in_place(const QByteArray &name, const timespec &made)
{
    const int fd = ::open(name.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {made.tv_sec + 4, made.tv_nsec}};
    EXPECT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

// A real stick's file system may keep no time set on a file (fusefat): the
// user's file is made afresh once the stick's clock shows four seconds more
// than the reservation did. The stick stamps a file with a clock of its own,
// which on a busy machine may show a second or two less than ours: the file
// is made again until it shows that time (for a minute at most).
void save_afresh_four_seconds_on(const QByteArray &name, const timespec &made)
{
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
}

// A row at each place: "like_FAT" (simulated), "vfat" or "exfat".
class UsersEmptyFile : public WorkdirTest, public ::testing::WithParamInterface<const char *>
{
};

}  // namespace

// Killed at either step, each on a fresh working directory (on a stick, a
// fresh image).
TEST_P(UsersEmptyFile, SavedOverAReservationAfterAKillItStays)
{
    for (const char *step : {"name_reserved", "reservation_made"}) {
        SCOPED_TRACE(step);
        if (std::strcmp(GetParam(), "like_FAT") == 0) {
            Batches here(root());
            here.start_over();
            expect_users_empty_file_kept_after_a_kill(here, step, {"--like-fat"}, save_over_in_place);
        } else if (!on_fresh_stick(GetParam(), root() + "/" + step, [&](Batches &stick) {
                       expect_users_empty_file_kept_after_a_kill(stick, step, {}, save_afresh_four_seconds_on);
                   })) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Places, UsersEmptyFile, ::testing::Values("like_FAT", "vfat", "exfat"),
                         [](const auto &row) { return std::string(row.param); });

// ---------------------------------------------------------------- a PNG put back, killed again

namespace {

// Where renames go through a hard link (sshfs): a batch killed while a PNG
// it converts in place is aside, and the next one killed as it links that
// PNG back under its name, between the link and the removal of the name
// aside. The batch after finds one file under two names: it keeps it under
// its own, leaves no second name of it (a recovery name) behind, and so
// converts nothing under one. `flags` for batch_runner.
void expect_one_name_after_a_second_kill_in_put_back(Batches &batches, const QStringList &flags)
{
    const QString imgs = batches.imgs();
    make_picture(imgs + "/exact.png", 780, 300, Kind::rgba, 10);
    const QByteArray exact = read_bytes(imgs + "/exact.png");
    for (const char *step : {"moved_aside", "linked"}) {
        const QProcess::ExitStatus ended = batches.run_process(QStringLiteral(QUORVEL_BATCH_RUNNER),
                                                               QStringList(flags) << "--kill-at" << step,
                                                               batches.workdir() + "/killed.log");
        ASSERT_EQ(ended, QProcess::CrashExit) << "never reached " << step << "; the batch said: "
                                              << read_bytes(batches.workdir() + "/killed.log").toStdString();
    }
    ASSERT_TRUE(QFile::exists(imgs + "/exact.png")) << "not linked back under its name";

    const QStringList log = batches.batch();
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
    EXPECT_EQ(entries_of(batches.output()), QStringList{"exact.jpg"});
}

// A row at each place: "links_only" (simulated) or "sshfs".
class PutBackKilledAgain : public WorkdirTest, public ::testing::WithParamInterface<const char *>
{
};

}  // namespace

TEST_P(PutBackKilledAgain, APngLinkedBackStaysUnderOneName)
{
    if (std::strcmp(GetParam(), "links_only") == 0) {
        Batches here(root());
        expect_one_name_after_a_second_kill_in_put_back(here, {"--links-only"});
    } else {
        on_file_system(GetParam(), root(),
                       [](Batches &sshfs) { expect_one_name_after_a_second_kill_in_put_back(sshfs, {}); });
    }
}

INSTANTIATE_TEST_SUITE_P(Places, PutBackKilledAgain, ::testing::Values("links_only", "sshfs"),
                         [](const auto &row) { return std::string(row.param); });
