// Two batches at once on one folder (two windows started on it), where
// names can only be reserved (FAT and exFAT): the second fares as it does
// where a rename is one step (ext4). There, a batch that listed a folder
// before the other renamed a misnamed picture finds it gone from under its
// old name and passes it over, saying nothing more; it never sees both
// names. So here it passes over the other's live reservation (an empty file
// of its own under the repaired name), waits for that rename to be done,
// and then finds the picture gone, however soon the other was done.
//
// Batch A is a batch_runner held at a step of its reservation; batch B
// runs here, its own steps hooked. On simulated FAT (the file system at
// hand without unnamed files, no-replace renames or hard links), and on a
// FAT and an exFAT image of their own, made afresh for each row and checked
// around each batch (tests/support/stick_cases.h).

#include "batch.h"
#include "pictures.h"
#include "stdout_capture.h"
#include "stick_cases.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QProcess>
#include <QRegularExpression>
#include <functional>
#include <string>
#include <tuple>

namespace {

FileSystemQuirks like_fat()
{
    FileSystemQuirks quirks;
    quirks.no_unnamed_files = quirks.no_noreplace_rename = quirks.no_hard_links = true;
    return quirks;
}

// What A does before B's rename looks for its live reservation: nothing
// (it stays held), or its rename done and its batch over.
enum class Then
{
    held,
    done,
};

struct TwoBatchesRow
{
    const char *label;
    const char *held_at;  // A's step, while its reservation stands under pngnamed.png
    Then then;            // A at the step B's rename has found the name taken (name_taken)
};

void PrintTo(const TwoBatchesRow &row, std::ostream *out)
{
    *out << row.label;
}

const TwoBatchesRow two_batches_rows[] = {
    {"A's reservation claimed as made, still held", "name_reserved", Then::held},
    {"A's reservation claimed as made, A done before B looks", "name_reserved", Then::done},
    {"A's reservation claimed by its intent, still held", "reservation_made", Then::held},
    {"A's reservation claimed by its intent, A done before B looks", "reservation_made", Then::done},
};

// Where the two batches run: simulated FAT, or an image of its own.
const char *const places[] = {"simulated_FAT", "vfat", "exfat"};

class TwoBatches : public WorkdirTest, public ::testing::WithParamInterface<std::tuple<TwoBatchesRow, const char *>>
{
protected:
    void TearDown() override
    {
        set_step_hook_for_testing({});
        simulate_file_system_for_testing({});
        WorkdirTest::TearDown();
    }

    bool simulated() const { return std::string(std::get<1>(GetParam())) == "simulated_FAT"; }

    // Runs `a_case` here (simulated FAT) or on a fresh image of its own
    // (tests/support/stick_cases.h).
    void at_place(const std::function<void(Batches &)> &a_case)
    {
        if (simulated()) {
            Batches here(root());
            a_case(here);
        } else {
            on_fresh_stick(std::get<1>(GetParam()), root(), a_case);
        }
    }

    // A picture made here and copied into imgs (fusefat refuses some
    // writes that libvips makes).
    void place_picture(const char *format, const QString &name, int w, int h, Kind kind)
    {
        const QString made = root() + "/made-" + name;
        make_picture_as(format, made, w, h, kind);
        ASSERT_TRUE(QFile::copy(made, in(name)));
        QFile::remove(made);
    }
};

}  // namespace

// A PNG named .jpg beside a photo. A is held once it has reserved the name
// the PNG is repaired under; B lists imgs then, and comes to repair the PNG
// too. B never hands A's reservation on as a picture (it would say it
// cannot decode it, or convert it once A is done, where a batch that saw
// the old name never sees the new one), says nothing of the PNG but its
// name, makes no repair, and goes on to the end; A repairs and converts it.
// In the rows where A is done first, A is let go as B's rename finds the
// name taken, and B goes on only once A has finished.
TEST_P(TwoBatches, TheSecondMeetsTheFirstsReservationAndMakesNoRepair)
{
    at_place([&](Batches &batches) {
        // Taken away however the case ends, before it may run again.
        struct Unhooked
        {
            ~Unhooked()
            {
                set_step_hook_for_testing({});
                simulate_file_system_for_testing({});
            }
        } unhooked;
        const TwoBatchesRow &row = std::get<0>(GetParam());
        place_picture(".png", "pngnamed.jpg", 900, 500, Kind::rgba);
        place_picture(".jpg", "photo.jpg", 1000, 500, Kind::rgb);
        QProcess a;
        QStringList flags{batches.workdir()};
        if (simulated())
            flags << "--like-fat";
        a.start(QStringLiteral(QUORVEL_BATCH_RUNNER), flags << "--hold-at" << row.held_at);
        ASSERT_TRUE(a.waitForStarted());
        QByteArray said;
        const QByteArray held = QByteArray("held at ") + row.held_at;
        while (!said.contains(held) && a.state() == QProcess::Running && a.waitForReadyRead(600000))
            said += a.readAllStandardOutput();
        ASSERT_TRUE(said.contains(held)) << said.toStdString();
        ASSERT_TRUE(entries(input()).contains("pngnamed.png")) << "A's reservation is not there";

        bool found_taken = false, waited = false;
        if (simulated())
            simulate_file_system_for_testing(like_fat());
        set_step_hook_for_testing([&](Step step, const NativePath &path) {
            if (path.filename() != "pngnamed.png")
                return;
            if (step == Step::name_taken && !found_taken) {
                found_taken = true;
                if (row.then == Then::done) {
                    a.closeWriteChannel();
                    a.waitForFinished(600000);
                }
            }
            if (step == Step::reservation_awaited && !waited) {
                waited = true;
                a.closeWriteChannel();
            }
        });
        // B runs while A may (checked once both are done).
        const QStringList log = capture_log([] { run_batch(); });
        set_step_hook_for_testing({});
        simulate_file_system_for_testing({});
        a.closeWriteChannel();
        ASSERT_TRUE(a.state() == QProcess::NotRunning || a.waitForFinished(600000));
        ASSERT_EQ(a.exitStatus(), QProcess::NormalExit);
        batches.check("after both batches");
        said += a.readAllStandardOutput();
        const QStringList a_log = log_records(said);

        EXPECT_TRUE(found_taken) << "B never came to the name A reserved";
        EXPECT_EQ(waited, row.then == Then::held) << "B waited for a reservation that was over, or not for a live one";
        const QString all = log.join('|');
        EXPECT_TRUE(log.filter(QRegularExpression("^(ERROR |Unexpected error)")).isEmpty()) << all.toStdString();
        EXPECT_FALSE(log.contains("文件目录: " + in("pngnamed.png"))) << all.toStdString();
        EXPECT_TRUE(log.filter("修正文件格式").isEmpty()) << all.toStdString();
        EXPECT_TRUE(log.contains("文件目录: " + in("pngnamed.jpg"))) << all.toStdString();
        EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << all.toStdString();
        EXPECT_EQ(a_log.filter("修正文件格式 png").size(), 1) << a_log.join('|').toStdString();
        EXPECT_EQ(a_log.last(), QString::fromUtf8(completion_banner)) << a_log.join('|').toStdString();
        EXPECT_EQ(entries(input()), (QStringList{"photo.jpg", "pngnamed.png"}));
        EXPECT_EQ(picture_facts(in("pngnamed.png")).width, 900);
        EXPECT_EQ(entries(output()), (QStringList{"photo.jpg", "pngnamed.jpg"}));
        EXPECT_EQ(picture_facts(out("pngnamed.jpg")).width, 780);
    });
}

INSTANTIATE_TEST_SUITE_P(Places, TwoBatches, ::testing::Combine(::testing::ValuesIn(two_batches_rows), ::testing::ValuesIn(places)),
                         [](const ::testing::TestParamInfo<std::tuple<TwoBatchesRow, const char *>> &row) {
                             return row_name(std::get<0>(row.param).label) + "_on_" + std::get<1>(row.param);
                         });
