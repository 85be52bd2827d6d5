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
// FAT and an exFAT image of their own, mounted through FUSE (fusefat;
// exfat-fuse, on a loop device), made afresh for each row.

#include "batch.h"
#include "pictures.h"
#include "stdout_capture.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QProcess>
#include <QRegularExpression>
#include <memory>
#include <sys/mount.h>
#include <tuple>
#include <unistd.h>

namespace {

// A FAT ("vfat") or exFAT ("exfat") image of its own, mounted through FUSE
// on `mount`; why_not says why it could not be, where it could not.
class StickImage
{
public:
    StickImage(const QString &kind, const QString &scratch) : mount_(scratch + "/stick")
    {
        const QString image = scratch + "/" + kind + ".img";
        QDir().mkpath(mount_);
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
            why_not_ = "needs root and /dev/fuse";
        else if (!run("truncate", {"-s", "32M", image}))
            why_not_ = "cannot make an image file";
        else if (kind == "vfat" && !run("mkfs.vfat", {"-n", "STICK", image}))
            why_not_ = "mkfs.vfat (dosfstools) missing?";
        else if (kind == "vfat" && !run("fusefat", {"-o", "rw+", image, mount_}))
            why_not_ = "fusefat missing, or FUSE refused";
        else if (kind == "exfat" && !run("mkfs.exfat", {"-L", "STICK", image}))
            why_not_ = "mkfs.exfat (exfatprogs) missing?";
        else if (kind == "exfat") {
            QByteArray device;
            if (!run("losetup", {"-f", "--show", image}, &device) || device.isEmpty())
                why_not_ = "cannot set up a loop device";
            else if ((loop_ = QString::fromLocal8Bit(device)), !run("mount.exfat-fuse", {loop_, mount_}))
                why_not_ = "exfat-fuse missing, or FUSE refused";
        }
    }
    ~StickImage()
    {
        if (why_not_.isEmpty())
            ::umount2(QFile::encodeName(mount_).constData(), MNT_DETACH);
        if (!loop_.isEmpty())
            QProcess::execute("losetup", {"-d", loop_});
    }
    StickImage(const StickImage &) = delete;
    StickImage &operator=(const StickImage &) = delete;

    const QString &why_not() const { return why_not_; }
    const QString &mount() const { return mount_; }

private:
    QString mount_, loop_, why_not_;
};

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
    void SetUp() override
    {
        WorkdirTest::SetUp();
        place_ = std::get<1>(GetParam());
        if (place_ == "simulated_FAT")
            return;
        stick_ = std::make_unique<StickImage>(place_, root());
        if (!stick_->why_not().isEmpty())
            GTEST_SKIP() << "cannot mount a " << place_.toStdString() << " image here: " << stick_->why_not().toStdString();
        init_settings(native(stick_->mount()));
        ASSERT_TRUE(QDir().mkpath(input()));
        ASSERT_TRUE(QDir().mkpath(output()));
    }
    void TearDown() override
    {
        set_step_hook_for_testing({});
        simulate_file_system_for_testing({});
        stick_.reset();
        WorkdirTest::TearDown();
    }

    bool simulated() const { return place_ == "simulated_FAT"; }
    // The working directory, as batch_runner takes it.
    QString workdir() const { return simulated() ? root() : stick_->mount(); }

    // A picture made here and copied into imgs (fusefat refuses some
    // writes that libvips makes).
    void place_picture(const char *format, const QString &name, int w, int h, Kind kind)
    {
        const QString made = root() + "/made-" + name;
        make_picture_as(format, made, w, h, kind);
        ASSERT_TRUE(QFile::copy(made, in(name)));
        QFile::remove(made);
    }

private:
    QString place_;
    std::unique_ptr<StickImage> stick_;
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
    const TwoBatchesRow &row = std::get<0>(GetParam());
    place_picture(".png", "pngnamed.jpg", 900, 500, Kind::rgba);
    place_picture(".jpg", "photo.jpg", 1000, 500, Kind::rgb);
    QProcess a;
    QStringList flags{workdir()};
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
    const QStringList log = capture_log([] { run_batch(); });
    set_step_hook_for_testing({});
    simulate_file_system_for_testing({});
    a.closeWriteChannel();
    ASSERT_TRUE(a.state() == QProcess::NotRunning || a.waitForFinished(600000));
    ASSERT_EQ(a.exitStatus(), QProcess::NormalExit);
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
}

INSTANTIATE_TEST_SUITE_P(Places, TwoBatches, ::testing::Combine(::testing::ValuesIn(two_batches_rows), ::testing::ValuesIn(places)),
                         [](const ::testing::TestParamInfo<std::tuple<TwoBatchesRow, const char *>> &row) {
                             return row_name(std::get<0>(row.param).label) + "_on_" + std::get<1>(row.param);
                         });
