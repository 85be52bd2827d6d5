#include "batch.h"
#include "files.h"
#include "output_names.h"
#include "pictures.h"
#include "pipeline.h"
#include "rendering.h"
#include "resize.h"
#include "settings.h"
#include "small_filesystem.h"
#include "stdout_capture.h"
#include "prefetch.h"
#include "prepared.h"
#include "result_plan.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vips/vips8>

// The lanes write a result for the output folder ahead, synced under no
// name of a picture, and the batch's thread only names it in its turn.

namespace {

using vips::VImage;

// Results are prepared only for files whose last change is old enough to
// tell versions apart; a test waits that long after writing its files.
void let_changes_settle()
{
    QThread::msleep(120);
}

// The file systems a result is written ahead on: with unnamed files, and
// with temporaries that have a name of ours (FAT, exFAT, sshfs, Windows).
struct FileSystemKind
{
    const char *name;
    FileSystemQuirks quirks;
};
void PrintTo(const FileSystemKind &kind, std::ostream *out)
{
    *out << kind.name;
}

const FileSystemKind kinds[] = {
    {"unnamed files", {}},
    {"named temporaries", {true, false, false, false, false, false}},
};

// The pictures a folder holds, names of the file layer's own left out.
QStringList pictures_in(const QStringList &names)
{
    QStringList pictures;
    for (const QString &name : names) {
        if (!is_own_name(NativePath(name.toStdString())))
            pictures << name;
    }
    return pictures;
}

class WriteAhead : public WorkdirTest, public ::testing::WithParamInterface<FileSystemKind>
{
protected:
    void SetUp() override
    {
        set_render_lanes_for_testing(2);
        WorkdirTest::SetUp();
        simulate_file_system_for_testing(GetParam().quirks);
    }
    void TearDown() override
    {
        set_step_hook_for_testing({});
        simulate_file_system_for_testing({});
        set_render_lanes_for_testing(0);
    }

    NativePath file(const QString &name) const { return native(in(name)); }
};

// What the batch's own thread did, step by step, to one path.
struct StepsSeen
{
    std::thread::id batch = std::this_thread::get_id();
    std::vector<std::pair<Step, NativePath>> on_batch;
    int elsewhere = 0;

    void watch()
    {
        set_step_hook_for_testing([this](Step step, const NativePath &path) {
            if (std::this_thread::get_id() == batch)
                on_batch.emplace_back(step, path);
            else
                ++elsewhere;
        });
    }
    int count(Step step, const NativePath &path) const
    {
        return int(std::count(on_batch.begin(), on_batch.end(), std::make_pair(step, path)));
    }
};

}  // namespace

// A scaled JPEG and a PNG laid on white, both prepared by a lane: the lane
// wrote and synced each result, and the batch's thread only gives them
// their names, the bytes those of a render on the spot.
TEST_P(WriteAhead, TheBatchOnlyNamesWhatALaneWrote)
{
    make_picture(in("a.jpg"), 1000, 500, Kind::rgb, 0, {250, 0, 0});
    make_picture(in("b.png"), 900, 600, Kind::rgba, 40, {0, 120, 240});
    let_changes_settle();
    const BatchSettings settings = BatchSettings::current();
    StepsSeen steps;
    {
        const Folder output_folder(outputdir);
        const FolderPin pin(output_folder);
        Pipeline pipeline(780, &output_folder);
        pipeline.folder_listed(Folder(inputdir), {NativePath("a.jpg"), NativePath("b.png")});
        ASSERT_TRUE(prepared_within(pipeline, {file("a.jpg"), file("b.png")}, 30000));
        // On disk already, and under no picture's name.
        EXPECT_TRUE(pictures_in(entries(output())).isEmpty()) << entries(output()).join('|').toStdString();
        steps.watch();
        for (const QString name : {"a.jpg", "b.png"}) {
            pipeline.file_reached(file(name));
            const QStringList log = capture_log([&] { resize_picture(file(name), settings, &pipeline); });
            EXPECT_TRUE(log.filter("ERROR").isEmpty()) << log.join('|').toStdString();
        }
        set_step_hook_for_testing({});
    }
    for (const NativePath &result : {native(out("a.jpg")), native(out("b.jpg"))}) {
        EXPECT_EQ(steps.count(Step::file_synced, result), 0) << shown(result);
        EXPECT_EQ(steps.count(Step::named, result), 1) << shown(result);
    }
    EXPECT_EQ(steps.elsewhere, 0);
    EXPECT_EQ(entries(output()), (QStringList{"a.jpg", "b.jpg"}));
    EXPECT_EQ(read_all(out("a.jpg")), render_now(file("a.jpg"), 780, false).bytes);
    EXPECT_EQ(read_all(out("b.jpg")), render_now(file("b.png"), 780, true).bytes);
}

// A result written ahead that the batch does not take (its file was
// rewritten since it was read, or the batch never came to it) leaves
// nothing in the output folder, and the rewritten file's result is its own.
TEST_P(WriteAhead, AResultNotTakenLeavesNothing)
{
    make_picture(in("a.jpg"), 1000, 500, Kind::rgb, 0, {250, 0, 0});
    make_picture(in("never.jpg"), 1000, 500, Kind::rgb, 0, {0, 250, 0});
    let_changes_settle();
    const BatchSettings settings = BatchSettings::current();
    {
        const Folder output_folder(outputdir);
        const FolderPin pin(output_folder);
        Pipeline pipeline(780, &output_folder);
        pipeline.folder_listed(Folder(inputdir), {NativePath("a.jpg"), NativePath("never.jpg")});
        ASSERT_TRUE(prepared_within(pipeline, {file("a.jpg"), file("never.jpg")}, 30000));
        make_picture(in("a.jpg"), 1000, 500, Kind::rgb, 0, {0, 0, 250});
        pipeline.file_reached(file("a.jpg"));
        const QStringList log = capture_log([&] { resize_picture(file("a.jpg"), settings, &pipeline); });
        EXPECT_TRUE(log.filter("ERROR").isEmpty()) << log.join('|').toStdString();
    }
    EXPECT_EQ(entries(output()), QStringList{"a.jpg"});
    EXPECT_EQ(read_all(out("a.jpg")), render_now(file("a.jpg"), 780, false).bytes);
    EXPECT_GT(mean_rgb(out("a.jpg"))[2], 200);
}

// Two pictures of one name in two folders, both written ahead by the lanes
// under that name's plan: the batch names the second one's file "x (2).jpg"
// as it is, without writing its bytes again.
TEST_P(WriteAhead, AResultWrittenAheadTakesTheNameTheBatchGivesIt)
{
    QDir().mkpath(in("a"));
    QDir().mkpath(in("b"));
    make_picture(in("a/x.jpg"), 1000, 500, Kind::rgb, 0, {250, 0, 0});
    make_picture(in("b/x.jpg"), 1000, 600, Kind::rgb, 0, {0, 0, 250});
    let_changes_settle();
    const BatchSettings settings = BatchSettings::current();
    StepsSeen steps;
    {
        const Folder output_folder(outputdir);
        const FolderPin pin(output_folder);
        OutputNames names(&output_folder);
        Pipeline pipeline(780, &output_folder);
        pipeline.folder_listed(Folder(native(in("a"))), {NativePath("x.jpg")});
        pipeline.folder_listed(Folder(native(in("b"))), {NativePath("x.jpg")});
        ASSERT_TRUE(prepared_within(pipeline, {file("a/x.jpg"), file("b/x.jpg")}, 30000));
        steps.watch();
        for (const QString name : {"a/x.jpg", "b/x.jpg"}) {
            pipeline.file_reached(file(name));
            const QStringList log
                = capture_log([&] { resize_picture(file(name), settings, &pipeline, &names); });
            EXPECT_TRUE(log.filter("ERROR").isEmpty()) << log.join('|').toStdString();
        }
        set_step_hook_for_testing({});
    }
    for (const NativePath &result : {native(out("x.jpg")), native(out("x (2).jpg"))}) {
        EXPECT_EQ(steps.count(Step::file_synced, result), 0) << shown(result);
        EXPECT_EQ(steps.count(Step::named, result), 1) << shown(result);
    }
    EXPECT_EQ(entries(output()), (QStringList{"x (2).jpg", "x.jpg"}));
    EXPECT_EQ(read_all(out("x.jpg")), render_now(file("a/x.jpg"), 780, false).bytes);
    EXPECT_EQ(read_all(out("x (2).jpg")), render_now(file("b/x.jpg"), 780, false).bytes);
}

// What a lane wrote ahead is named only for the plan it was written for:
// a result the batch plans otherwise is written anew, and the file written
// ahead leaves nothing.
TEST_P(WriteAhead, AFileWrittenAheadIsNamedOnlyForItsOwnPlan)
{
    make_picture(in("a.jpg"), 1000, 500, Kind::rgb, 0, {250, 0, 0});
    let_changes_settle();
    const Folder output_folder(outputdir);
    const FolderPin pin(output_folder);
    const auto prepared = [&] {
        Prefetcher prefetch(780, 1, Prefetcher::memory_budget, &output_folder);
        prefetch.plan(inputdir, folder_id(inputdir), {NativePath("a.jpg")});
        EXPECT_TRUE(prepared_within(prefetch, {file("a.jpg")}, 30000));
        prefetch.reached(file("a.jpg"));
        prefetch.settle();
        std::optional<Rendered> taken = prefetch.take(file_id(file("a.jpg")));
        EXPECT_TRUE(taken && taken->written);
        return taken ? std::move(*taken) : Rendered();
    };
    const ResultPlan own = plan_result(file("a.jpg"), PictureInfo{1000, 500}, RenderPlan{780, 390}, 780, outputdir);
    ResultPlan other = own;
    other.path = outputdir / "b.jpg";
    for (const ResultPlan &plan : {own, other}) {
        const Rendered picture = prepared();
        ASSERT_EQ(picture.written_for, own);
        StepsSeen steps;
        steps.watch();
        const NativePath to = plan.jpeg(plan.path);
        commit_result(to, picture, plan, render_here());
        set_step_hook_for_testing({});
        EXPECT_EQ(steps.count(Step::file_synced, to), plan == own ? 0 : 1) << shown(to);
        EXPECT_EQ(steps.count(Step::named, to), 1) << shown(to);
        EXPECT_EQ(read_all(qpath(to)), picture.bytes) << shown(to);
    }
    EXPECT_EQ(entries(output()), (QStringList{"a.jpg", "b.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, WriteAhead, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<FileSystemKind> &row) {
                             std::string name = row.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

namespace {

// A photo that compresses badly, so that a few fill a small disk.
void make_noise_picture(const QString &path, int w, int h, double seed)
{
    const auto band = [&](double mean) {
        return VImage::gaussnoise(w, h, VImage::option()->set("mean", mean)->set("sigma", 70)->set("seed", int(seed)))
            .cast(VIPS_FORMAT_UCHAR);
    };
    band(100).bandjoin({band(128), band(160)}).jpegsave(QFile::encodeName(path).constData(),
                                                        VImage::option()->set("Q", 95));
}

using FullDisk = WorkdirTest;

// The names of the files a batch's log says it handed on, in its order.
QStringList handed_on(const QStringList &log)
{
    const QString handed = QStringLiteral("文件目录: ");
    QStringList names;
    for (const QString &line : log) {
        if (line.startsWith(handed))
            names << QFileInfo(line.mid(handed.size())).fileName();
    }
    return names;
}

}  // namespace

// On a disk that fills up, the same pictures fail, with the same lines,
// whatever the number of lanes: what the lanes wrote ahead (with sixteen,
// most of the batch) never takes the room of the picture whose turn it is,
// and all of it is given back. Needs a small file system of its
// own: root only.
TEST_F(FullDisk, TheSamePicturesFailWhateverTheLanes)
{
    REQUIRE_SMALL_FILESYSTEM(mounted, output(), "2m");
    for (int i = 0; i < 14; ++i)
        make_noise_picture(in(QStringLiteral("p%1.jpg").arg(i, 2, 10, QLatin1Char('0'))), 1000, 600 + 40 * i, i);
    let_changes_settle();
    struct Outcome
    {
        QStringList log;
        QStringList outputs;
    };
    const qint64 room = QStorageInfo(output()).bytesAvailable();
    const auto run = [&](int lanes) {
        set_render_lanes_for_testing(lanes);
        Outcome outcome;
        outcome.log = capture_log([] { run_batch(); });
        outcome.outputs = entries(output());
        for (const QString &name : outcome.outputs)
            QFile::remove(out(name));
        set_render_lanes_for_testing(0);
        // Every result written ahead and not taken was given back.
        EXPECT_EQ(QStorageInfo(output()).bytesAvailable(), room) << lanes << " lanes";
        return outcome;
    };
    const Outcome alone = run(1);
    // The disk is full part-way: some pictures are written, some are not.
    const QStringList full = alone.log.filter("No space left on device");
    ASSERT_FALSE(full.isEmpty()) << alone.log.join('|').toStdString();
    ASSERT_LT(full.size(), 14) << alone.log.join('|').toStdString();
    ASSERT_FALSE(alone.outputs.isEmpty());
    for (const int lanes : {2, 8, 16}) {
        const Outcome many = run(lanes);
        EXPECT_EQ(many.log, alone.log) << lanes << " lanes";
        EXPECT_EQ(many.outputs, alone.outputs) << lanes << " lanes";
    }
}

// A write ahead under way when the batch's own write finds the disk full
// may hold the very room that write lacked, and then fail for room too and
// leave nothing. The batch gets that room back and writes its picture
// again, as with one lane: here the writer is held inside such a write
// (its bytes on the disk) until the batch asks for the room, and then the
// write fails.
TEST_F(FullDisk, AWriteAheadThatFailsWhileTheBatchWaitsForRoomGivesItBack)
{
    REQUIRE_SMALL_FILESYSTEM(mounted, output(), "4m");
    make_noise_picture(in("a.jpg"), 1000, 300, 1);
    make_noise_picture(in("b.jpg"), 1000, 300, 2);
    let_changes_settle();
    set_render_lanes_for_testing(1);
    const QStringList dry = capture_log([] { run_batch(); });
    const QStringList handed = handed_on(dry);
    ASSERT_EQ(handed.size(), 2) << dry.join('|').toStdString();
    // The picture the batch comes to first gets the large result, the other
    // one a small one: the small one fits the room the lanes may write
    // ahead in, and the large one does not, so it is the batch's own write.
    const QString first = handed[0], second = handed[1];
    make_noise_picture(in(first), 1000, 1000, 3);
    make_noise_picture(in(second), 1000, 250, 4);
    let_changes_settle();
    for (const QString &name : WorkdirTest::entries(output()))
        ASSERT_TRUE(QFile::remove(out(name)));
    capture_log([] { run_batch(); });
    const qint64 large = QFileInfo(out(first)).size(), small = QFileInfo(out(second)).size();
    ASSERT_GT(large, 3 * small) << first.toStdString() << " " << second.toStdString();
    for (const QString &name : WorkdirTest::entries(output()))
        ASSERT_TRUE(QFile::remove(out(name)));
    // Room for the large result and half the small one.
    const qint64 filler = QStorageInfo(output()).bytesAvailable() - large - small / 2;
    ASSERT_GT(filler, 0);
    write_text(out("filler"), QByteArray(int(filler), 'x'));
    const auto outputs = [&] {
        QStringList names = pictures_in(WorkdirTest::entries(output()));
        names.removeAll("filler");
        return names;
    };
    const QStringList alone = capture_log([] { run_batch(); });
    const QStringList alone_outputs = outputs();
    // The large one is written; the small one then finds too little room.
    ASSERT_EQ(alone_outputs, QStringList{first}) << alone.join('|').toStdString();
    for (const QString &name : alone_outputs)
        ASSERT_TRUE(QFile::remove(out(name)));

    const std::thread::id batch = std::this_thread::get_id();
    std::atomic<Prefetcher *> lanes{nullptr};
    std::atomic<bool> writing_second{false}, room_asked{false}, first_ahead{false};
    set_prefetch_picture_hook_for_testing([&](Prefetcher &prefetcher, const NativePath &) { lanes = &prefetcher; });
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step != Step::file_synced || std::this_thread::get_id() == batch)
            return;
        if (path == native(out(first)))
            first_ahead = true;
        if (path != native(out(second)))
            return;
        writing_second = true;
        for (int i = 0; i < 6000 && !(lanes && pause_requested_for_testing(*lanes)); ++i)
            QThread::msleep(10);
        room_asked = lanes && pause_requested_for_testing(*lanes);
#ifdef _WIN32
        throw FileError("cannot write " + shown(path) + ": There is not enough space on the disk.", 112);
#else
        throw FileError("cannot write " + shown(path) + ": No space left on device", ENOSPC);
#endif
    });
    // The batch comes to its first picture only once the second is being
    // written ahead.
    set_before_file_hook_for_testing([&](const NativePath &path) {
        if (path != native(in(first)))
            return;
        for (int i = 0; i < 6000 && !writing_second; ++i)
            QThread::msleep(10);
    });
    set_render_lanes_for_testing(2);
    const QStringList many = capture_log([] { run_batch(); });
    set_render_lanes_for_testing(0);
    set_before_file_hook_for_testing({});
    set_step_hook_for_testing({});
    set_prefetch_picture_hook_for_testing({});
    ASSERT_TRUE(writing_second) << "the second picture was never written ahead: " << many.join('|').toStdString();
    ASSERT_TRUE(room_asked) << "the batch never asked for room: " << many.join('|').toStdString();
    ASSERT_FALSE(first_ahead) << "the first picture was written ahead";
    EXPECT_EQ(many, alone);
    EXPECT_EQ(outputs(), alone_outputs);
}

// Killed while the window of results is full (every lane but one waiting
// for room, the results written ahead under names of ours, as on FAT,
// exFAT and Windows), the next batch tidies what the killed one left and
// gives every output, as one that was never killed: nothing of ours stays.
TEST_F(FullDisk, AKillWhileTheWindowIsFullLeavesTheNextBatchClean)
{
    constexpr int pictures = 30;
    for (int i = 0; i < pictures; ++i)
        make_picture(in(QStringLiteral("p%1.jpg").arg(i, 2, 10, QLatin1Char('0'))), 1000 + 20 * i, 600);
    make_picture(in("clear.png"), 900, 600, Kind::rgba, 30);
    // The picture the walk hands on first (a batch's log shows which) is
    // made the costliest, rewritten in place, so that it is the one a lane
    // starts first and is held in: the batch then waits for it, and the
    // other lanes fill the window behind it.
    const QStringList dry = capture_log([] { run_batch(); });
    const QStringList handed = handed_on(dry);
    ASSERT_FALSE(handed.isEmpty()) << dry.join('|').toStdString();
    const QString first = handed.first();
    for (const QString &name : WorkdirTest::entries(output()))
        ASSERT_TRUE(QFile::remove(out(name)));
    const QString large = root() + (first.endsWith(".png") ? "/large.png" : "/large.jpg");
    make_picture_as(first.endsWith(".png") ? ".png" : ".jpg", large, 2000, 1500, Kind::rgb);
    QFile head(in(first));
    ASSERT_TRUE(head.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(head.write(read_all(large)), QFileInfo(large).size());
    head.close();
    let_changes_settle();
    QProcess batch;
    batch.start(QStringLiteral(QUORVEL_BATCH_RUNNER), {root(), "--named-temporaries", "--lanes", "6",
                                                       "--result-bytes", "400000", "--kill-when-lanes-wait"});
    ASSERT_TRUE(batch.waitForFinished(600000));
    ASSERT_EQ(batch.exitStatus(), QProcess::CrashExit) << "the lanes never waited: "
                                                       << batch.readAllStandardError().toStdString();
    const QStringList left = WorkdirTest::entries(output());
    // Results written ahead and never named: the window was full of them
    // (about 25 in 400 kB).
    EXPECT_GE(left.filter(QRegularExpression("^\\.quorvel-.*\\.tmp$")).size(), 10) << left.join('|').toStdString();

    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << log.join('|').toStdString();
    EXPECT_TRUE(log.filter("ERROR").isEmpty()) << log.join('|').toStdString();
    const QStringList outputs = WorkdirTest::entries(output());
    EXPECT_EQ(pictures_in(outputs), outputs) << outputs.join('|').toStdString();
    EXPECT_EQ(outputs.size(), pictures + 1) << outputs.join('|').toStdString();
    for (const QString &name : outputs)
        EXPECT_EQ(picture_facts(out(name)).width, 780) << name.toStdString();
    EXPECT_EQ(pictures_in(WorkdirTest::entries(input())), WorkdirTest::entries(input()));
}
