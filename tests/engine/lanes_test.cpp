#include "batch.h"
#include "corpus_copy.h"
#include "events.h"
#include "pictures.h"
#include "pipeline.h"
#include "prepared.h"
#include "prefetch.h"
#include "settings.h"
#include "stdout_capture.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace {

// Results are prepared only for files whose last change is old enough to
// tell versions apart; a test waits that long after writing its files.
void let_changes_settle()
{
    QThread::msleep(120);
}

// The lane count for the length of a test.
class Lanes
{
public:
    explicit Lanes(int lanes) { set_render_lanes_for_testing(lanes); }
    ~Lanes() { set_render_lanes_for_testing(0); }
    Lanes(const Lanes &) = delete;
    Lanes &operator=(const Lanes &) = delete;
};

// Every file under `root`, by its path below it, with its bytes.
std::map<QString, QByteArray> files_under(const QString &root)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        files[path.mid(root.size())] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
    }
    return files;
}

// The pictures a batch meets, in a fresh working directory: nested folders,
// a name repaired each way, a PNG converted where it lies, a transparent
// PNG, a damaged JPEG and a truncated PNG, and enough others to keep many
// lanes busy.
void make_awkward_batch(const QString &root)
{
    const QString imgs = root + "/imgs";
    QDir().mkpath(imgs + "/sub/deeper");
    QDir().mkpath(imgs + "/more");
    QDir().mkpath(root + "/output_imgs");
    make_picture(imgs + "/a.jpg", 1000, 500, Kind::rgb, 0, {250, 0, 0});
    make_picture(imgs + "/sub/clear.png", 900, 600, Kind::rgba, 40, {0, 120, 240});
    make_picture(imgs + "/sub/deeper/c.jpg", 1200, 800, Kind::rgb, 0, {30, 200, 30});
    make_picture_as(".jpg", imgs + "/jpeg_named.png", 900, 600);
    make_picture_as(".png", imgs + "/sub/png_named.jpg", 850, 400, Kind::rgba, 20);
    make_picture(imgs + "/in_place.png", 780, 300, Kind::rgba, 10, {90, 90, 200});
    make_picture(root + "/whole.jpg", 1200, 800);
    cut_short(root + "/whole.jpg", imgs + "/damaged.jpg");
    make_picture(root + "/whole.png", 1100, 700, Kind::rgb);
    cut_short(root + "/whole.png", imgs + "/sub/truncated.png");
    QFile::remove(root + "/whole.jpg");
    QFile::remove(root + "/whole.png");
    for (int i = 0; i < 12; ++i)
        make_picture(imgs + QStringLiteral("/more/p%1.jpg").arg(i), 700 + 37 * i, 400 + 11 * i, Kind::rgb, 0,
                     {double(20 * i), 100, double(250 - 20 * i)});
    QFile notes(imgs + "/notes.txt");
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("not a picture");
}

struct BatchOutcome
{
    QStringList log;                      // the working directory shown as {root}
    std::map<QString, QByteArray> files;  // in imgs/ and output_imgs/
    std::int64_t prepared_taken = 0;      // results the batch took from the lanes
};

using LaneTest = WorkdirTest;

// What one lane gave shows that a row's pictures are what the row is for.
// The awkward fixture: both repairs, a conversion in place and two pictures
// that cannot be decoded.
void check_awkward_batch(const BatchOutcome &one)
{
    for (const char *line : {"修正文件格式为 jpg", "修正文件格式 png", "图片尺寸正确，正在修改图片格式"})
        EXPECT_TRUE(one.log.contains(QString::fromUtf8(line))) << line;
    EXPECT_EQ(one.log.filter(QRegularExpression("^ERROR cannot decode {root}/imgs/(damaged.jpg|sub/truncated.png): ")).size(), 2)
        << one.log.join('|').toStdString();
    EXPECT_TRUE(one.files.count("/imgs/in_place.jpg") && !one.files.count("/imgs/in_place.png"));
}

// Every picture of the shared corpora, numbered as
// Robustness.WholeCorpusInOneBatch numbers them.
void copy_corpora(const QString &root)
{
    QDir().mkpath(root + "/imgs");
    QDir().mkpath(root + "/output_imgs");
    EXPECT_GT(copy_corpus_pictures(corpus(""), root + "/imgs").size(), 250);
}

// The corpora: the damaged pictures fail (the broken PNGs and the crash
// cases at least), and the hundreds of others come out.
void check_corpora_batch(const BatchOutcome &one)
{
    EXPECT_GE(one.log.filter(QRegularExpression("^ERROR ")).size(), 14 + 10) << one.log.join('\n').toStdString();
    EXPECT_GT(std::count_if(one.files.begin(), one.files.end(),
                            [](const auto &file) { return file.first.startsWith("/output_imgs/"); }),
              200);
}

// One row of the table: a batch's pictures, made in a fresh working
// directory, and the width it scales them to.
struct SameBatchRow
{
    const char *label;
    void (*make)(const QString &root);
    void (*check_one_lane)(const BatchOutcome &one);
    int width;
    bool needs_corpora;
};

BatchOutcome run_batch_on_lanes(const SameBatchRow &row, int lanes)
{
    QTemporaryDir dir;
    EXPECT_TRUE(dir.isValid());
    row.make(dir.path());
    let_changes_settle();
    init_settings(native(dir.path()));
    new_width = row.width;
    const Lanes set(lanes);
    const std::int64_t taken_before = prepared_results_taken_for_testing();
    BatchOutcome outcome;
    // The working directory as the log shows it, in the system's form.
    outcome.log = capture_log([] { run_batch(); })
                      .replaceInStrings(QDir::toNativeSeparators(dir.path()), QStringLiteral("{root}"))
                      .replaceInStrings(dir.path(), QStringLiteral("{root}"))
                      .replaceInStrings(QStringLiteral("\\"), QStringLiteral("/"));
    outcome.prepared_taken = prepared_results_taken_for_testing() - taken_before;
    outcome.files = files_under(dir.path());
    return outcome;
}

void PrintTo(const SameBatchRow &row, std::ostream *os)
{
    *os << row.label;
}

// The first line where two logs part, with its number, for a failure's
// message: a log of the corpora has hundreds of lines.
std::string first_difference(const QStringList &a, const QStringList &b)
{
    int i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return "line " + std::to_string(i + 1) + ": \"" + a.value(i, "(end)").toStdString() + "\" against one lane's \""
           + b.value(i, "(end)").toStdString() + "\"";
}

class LaneCountsOver : public ::testing::TestWithParam<SameBatchRow>
{
};

}  // namespace

// Only the batch's thread logs, checks, renames, writes and deletes, in walk
// order; the lanes only render ahead. Whatever their number, the same
// pictures give the same log and the same bytes, failures included: on a
// fixture of the awkward files a batch meets, and on every picture of the
// shared corpora, at the small width of Robustness.WholeCorpusInOneBatch
// (four batches of its 300-odd pictures take about 25 s of processor time).
TEST_P(LaneCountsOver, GiveTheSameLogAndTheSameBytes)
{
    const SameBatchRow &row = GetParam();
    if (row.needs_corpora && corpus("").isEmpty())
        GTEST_SKIP() << "corpora missing: " << QUORVEL_CORPORA_DIR;
    const BatchOutcome one = run_batch_on_lanes(row, 1);
    ASSERT_FALSE(one.log.isEmpty());
    ASSERT_EQ(one.log.last(), QString::fromUtf8(completion_banner)) << one.log.join('|').toStdString();
    row.check_one_lane(one);
    EXPECT_EQ(one.prepared_taken, 0) << "one lane is the batch's thread alone";

    for (const int lanes : {2, 8, 16}) {
        const BatchOutcome many = run_batch_on_lanes(row, lanes);
        EXPECT_TRUE(many.log == one.log) << lanes << " lanes, " << many.log.size() << " lines against "
                                         << one.log.size() << ", first apart at " << first_difference(many.log, one.log);
        EXPECT_EQ(many.files.size(), one.files.size()) << lanes << " lanes";
        for (const auto &[name, bytes] : one.files) {
            const auto found = many.files.find(name);
            ASSERT_TRUE(found != many.files.end()) << lanes << " lanes: no " << name.toStdString();
            EXPECT_TRUE(found->second == bytes) << lanes << " lanes: other bytes in " << name.toStdString();
        }
        // Else this row would only show that the batch's thread renders alike.
        EXPECT_GT(many.prepared_taken, 0) << lanes << " lanes: nothing was taken from the lanes ahead";
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, LaneCountsOver,
                         ::testing::Values(SameBatchRow{"awkward_fixture", make_awkward_batch, check_awkward_batch, 780, false},
                                           SameBatchRow{"shared_corpora", copy_corpora, check_corpora_batch, 160, true}),
                         [](const ::testing::TestParamInfo<SameBatchRow> &row) { return std::string(row.param.label); });

// Renders that each wait without using the processor stand in for cores
// this machine lacks: with sixteen lanes, many such renders are under way
// at once, where two lanes have two. How many are under way is counted at
// the renders themselves; the times are compared in the same run, against a
// bound far from what the lanes give (even under Wine, where the batch's
// own work per file is several times Linux's).
TEST(LaneCounts, RenderAsManyPicturesAtOnceAsThereAreLanes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir().mkpath(dir.path() + "/imgs");
    constexpr int pictures = 32;
    for (int i = 0; i < pictures; ++i)
        make_picture(dir.path() + QStringLiteral("/imgs/p%1.jpg").arg(i, 2, 10, QLatin1Char('0')), 120, 90);
    let_changes_settle();
    init_settings(native(dir.path()));
    new_width = 100;
    std::atomic<int> under_way{0}, most{0};
    set_render_hook_for_testing([&](const NativePath &) {
        const int now = ++under_way;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        --under_way;
    });
    qint64 took[2] = {};
    int at_once[2] = {};
    const int lane_counts[2] = {2, 16};
    for (int i = 0; i < 2; ++i) {
        const Lanes set(lane_counts[i]);
        QDir(dir.path() + "/output_imgs").removeRecursively();
        most = 0;
        QElapsedTimer timer;
        timer.start();
        const QStringList log = capture_log([] { run_batch(); });
        took[i] = timer.elapsed();
        at_once[i] = most;
        EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner));
        EXPECT_EQ(log.filter(QStringLiteral("图片尺寸修改为：100")).size(), pictures);
    }
    set_render_hook_for_testing({});
    // Two lanes, and the batch's thread on a picture no lane had yet.
    EXPECT_LE(at_once[0], 3);
    // Sixteen when every lane is busy; a lane may be between two pictures.
    EXPECT_GE(at_once[1], 8) << "renders under way at once with 16 lanes";
    // 32 renders of 300 ms: 4.8 s on two lanes, 0.6 s on sixteen.
    EXPECT_LT(took[1] * 5 / 2, took[0]) << "2 lanes: " << took[0] << " ms, 16 lanes: " << took[1] << " ms";
}

// A picture that fails is rendered once more, for its message, with every
// lane out of its picture, while the other lanes were busy with pictures of
// their own: the batch waits for the pictures the lanes are inside, and no
// lane starts another until that render is done. Each lane is held inside
// its picture until the batch has asked for the pause (or, wrongly, gone on
// without one), so the order is the code's, not the scheduler's. On two
// lanes, as on two cores, and on three.
class FailureRenderedAgain : public WorkdirTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(FailureRenderedAgain, OnlyOnceEveryLaneIsIdle)
{
    const int lanes_ahead = GetParam();
    make_picture(root() + "/whole.jpg", 1200, 800);
    cut_short(root() + "/whole.jpg", in("bad.jpg"));
    std::vector<NativePath> planned{NativePath("bad.jpg")};
    for (int i = 0; i < lanes_ahead + 2; ++i) {
        make_picture(in(QStringLiteral("h%1.jpg").arg(i)), 1200, 800);
        planned.push_back(NativePath(QStringLiteral("h%1.jpg").arg(i).toStdString()));
    }
    let_changes_settle();

    Events events;
    std::atomic<bool> batch_rendered{false};
    std::atomic<int> held{0};
    struct Unhooked
    {
        ~Unhooked()
        {
            set_prefetch_picture_hook_for_testing({});
            set_paused_render_hook_for_testing({});
        }
    } unhooked;
    set_prefetch_picture_hook_for_testing([&](Prefetcher &prefetcher, const NativePath &file) {
        const QString name = QString::fromStdString(file.filename().string());
        events.add(name + (pause_requested_for_testing(prefetcher) ? " started while a pause was asked for" : " started"));
        if (!name.startsWith('h'))
            return;
        const int order = held++;
        events.add("held");
        QElapsedTimer waited;
        waited.start();
        while (!pause_requested_for_testing(prefetcher) && !batch_rendered && waited.elapsed() < 60000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Once the pause is asked for, the lanes leave their pictures one
        // after another, far apart: a batch that rendered before the last
        // had left would be seen to.
        waited.restart();
        while (!batch_rendered && waited.elapsed() < 400 * (order + 1))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        events.add("released");
    });
    set_paused_render_hook_for_testing([&](Prefetcher &prefetcher, const NativePath &file) {
        events.add("rendering " + QString::fromStdString(file.filename().string()) + " again"
                   + (pause_requested_for_testing(prefetcher) ? "" : " without a pause"));
        batch_rendered = true;
    });
    Rendered again;
    {
        const Lanes set(lanes_ahead);
        Pipeline pipeline(780);
        pipeline.folder_listed(Folder(inputdir), planned);
        // Every lane ahead is inside a picture of its own: one of them, done
        // with bad.jpg, inside the next.
        ASSERT_TRUE(events.wait_for("held", lanes_ahead)) << events.list().join('|').toStdString();
        std::thread batch([&] {
            const NativePath bad = native(in("bad.jpg"));
            pipeline.file_reached(bad);
            again = pipeline.render(bad, 780, false);
            batch_rendered = true;
            vips_thread_shutdown();
        });
        batch.join();
    }

    const QStringList seen = events.list();
    EXPECT_TRUE(again.failed());
    EXPECT_TRUE(again.failure.startsWith("cannot decode " + display_path(native(in("bad.jpg"))) + ": "))
        << again.failure.toStdString();
    // Each picture was rendered ahead once at most, bad.jpg once.
    EXPECT_EQ(seen.count("bad.jpg started"), 1) << seen.join('|').toStdString();
    for (const NativePath &name : planned)
        EXPECT_LE(seen.count(QString::fromStdString(name.string()) + " started"), 1) << seen.join('|').toStdString();
    ASSERT_EQ(seen.filter("again").size(), 1) << seen.join('|').toStdString();
    const int rendered_again = seen.indexOf("rendering bad.jpg again");
    ASSERT_GE(rendered_again, 0) << seen.join('|').toStdString();
    EXPECT_EQ(seen.mid(0, rendered_again).count("released"), lanes_ahead) << seen.join('|').toStdString();
    EXPECT_TRUE(seen.filter("while a pause").isEmpty()) << seen.join('|').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Lanes, FailureRenderedAgain, ::testing::Values(2, 3),
                         [](const auto &row) { return std::to_string(row.param) + "_lanes"; });

// The lanes together hold no more of whole pictures than one budget: a
// picture that fits only once another lane lets go waits for it, and one
// larger than the budget is left to the batch. Every render also idles, so
// that the lanes would overlap if the budget let them.
TEST_F(LaneTest, ShareOneMemoryBudget)
{
    start_vips();
    const vips::VImage picture = (vips::VImage::black(200, 150, vips::VImage::option()->set("bands", 4)) + 120)
                                     .cast(VIPS_FORMAT_UCHAR)
                                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const qint64 whole = 200 * 150 * 4;  // an interlaced PNG is decoded whole
    std::vector<NativePath> names, files;
    for (int i = 0; i < 6; ++i) {
        const QString name = QStringLiteral("adam7_%1.png").arg(i);
        picture.pngsave(vips_name(in(name)).constData(), vips::VImage::option()->set("interlace", true));
        names.push_back(NativePath(name.toStdString()));
        files.push_back(native(in(name)));
    }
    const vips::VImage larger = picture.embed(0, 0, 400, 150);
    larger.pngsave(vips_name(in("larger.png")).constData(), vips::VImage::option()->set("interlace", true));
    names.push_back(NativePath("larger.png"));
    let_changes_settle();

    set_idle_render_ms_for_testing(30);
    {
        // Room for one of the six at a time, not for two, nor for the larger.
        Prefetcher prefetch(100, 4, whole * 3 / 2);
        prefetch.plan(inputdir, folder_id(inputdir), names);
        EXPECT_TRUE(prepared_within(prefetch, files, 60000));
        QThread::msleep(100);
        EXPECT_FALSE(has_prepared_for_testing(prefetch, native(in("larger.png"))));
        EXPECT_EQ(memory_held_at_most_for_testing(prefetch), whole);
    }
    set_idle_render_ms_for_testing(0);
}

// A lane keeps a result only if the file still is the version it opened
// once the picture is rendered: rewritten in place meanwhile (the same size,
// other pixels), it gives nothing, and the batch renders the new one.
TEST_F(LaneTest, NothingIsPreparedFromAFileRewrittenWhileALaneRendersIt)
{
    const QString path = in("a.png");
    write_stored_png(path, 780, 200, 20);
    let_changes_settle();
    std::atomic<bool> rewritten{false};
    const std::thread::id test_thread = std::this_thread::get_id();
    set_render_hook_for_testing([&](const NativePath &) {
        if (std::this_thread::get_id() != test_thread && !rewritten.exchange(true))
            write_stored_png(path, 780, 200, 230);
    });
    {
        Prefetcher prefetch(780);
        prefetch.plan(inputdir, folder_id(inputdir), {NativePath("a.png")});
        QElapsedTimer waited;
        waited.start();
        while (!rewritten && waited.elapsed() < 60000)
            QThread::msleep(2);
        ASSERT_TRUE(rewritten);
        // Once every lane is out of its picture, whatever it kept is there.
        const Prefetcher::Pause idle(prefetch);
        EXPECT_FALSE(has_prepared_for_testing(prefetch, native(path)));
    }
    set_render_hook_for_testing({});
}

namespace {

// Holds the lane that starts `held` inside that picture until `release`
// is set (a minute at most), and says so in events.
void hold_picture(Events &events, const QString &held, std::atomic<bool> &release)
{
    set_prefetch_picture_hook_for_testing([&events, held, &release](Prefetcher &, const NativePath &file) {
        const QString name = QString::fromStdString(file.filename().string());
        events.add("started " + name);
        if (name != held)
            return;
        events.add("held");
        QElapsedTimer waited;
        waited.start();
        while (!release && waited.elapsed() < 60000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
}

// Of `names`, in `folder`, those the lanes have prepared, in order.
QStringList prepared_of(Prefetcher &prefetch, const QString &folder, const std::vector<NativePath> &names)
{
    QStringList prepared;
    for (const NativePath &name : names) {
        const QString shown = QString::fromStdString(name.string());
        if (has_prepared_for_testing(prefetch, native(QDir(folder).filePath(shown))))
            prepared << shown;
    }
    return prepared;
}

}  // namespace

// A slow picture at the head of the walk holds no lane back: while one
// lane is held inside it, the others prepare every picture behind it, far
// more than two a lane.
TEST_F(LaneTest, ASlowPictureAtTheHeadHoldsNoOtherLaneBack)
{
    constexpr int lanes_ahead = 4, pictures = 40;
    std::vector<NativePath> names, behind;
    for (int i = 0; i < pictures; ++i) {
        const QString name = QStringLiteral("p%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
        // The head is the largest, and so the first a lane starts.
        make_picture(in(name), i == 0 ? 900 : 300 + i, 200);
        names.push_back(NativePath(name.toStdString()));
        if (i > 0)
            behind.push_back(native(in(name)));
    }
    let_changes_settle();
    Events events;
    std::atomic<bool> release{false};
    hold_picture(events, "p00.jpg", release);
    {
        Prefetcher prefetch(100, lanes_ahead);
        prefetch.plan(inputdir, folder_id(inputdir), names);
        ASSERT_TRUE(events.wait_for("held"));
        // The others wait only once nothing is left for them.
        ASSERT_TRUE(wait_for_idle_lanes_for_testing(prefetch, lanes_ahead - 1, 60000));
        int prepared = 0;
        for (const NativePath &file : behind)
            prepared += has_prepared_for_testing(prefetch, file) ? 1 : 0;
        EXPECT_EQ(prepared, pictures - 1) << events.list().join('|').toStdString();
        EXPECT_FALSE(has_prepared_for_testing(prefetch, native(in("p00.jpg"))));
        release = true;
    }
    set_prefetch_picture_hook_for_testing({});
}

// How far the lanes run ahead is bounded by what the results waiting hold:
// no lane starts another picture once they hold their budget. Identical
// pictures give results of one size; with a budget of exactly three of
// them, three wait behind the held head, not four.
TEST_F(LaneTest, TheResultsWaitingHoldTheirBudgetAndNoMore)
{
    std::vector<NativePath> names;
    for (int i = 0; i < 8; ++i) {
        const QString name = QStringLiteral("q%1.jpg").arg(i);
        make_picture(in(name), 1000, 500);
        names.push_back(NativePath(name.toStdString()));
    }
    let_changes_settle();
    const std::optional<Rendered> one = render_ahead(native(in("q1.jpg")), 780, Prefetcher::memory_budget);
    ASSERT_TRUE(one && !one->failed());
    Events events;
    std::atomic<bool> release{false};
    hold_picture(events, "q0.jpg", release);
    {
        PrefetchLimits limits = Prefetcher::machine_limits(nullptr);
        limits.result_bytes = 3 * qint64(one->bytes.size());
        // One lane on the head, one filling the window, one picture at a time.
        Prefetcher prefetch(780, 2, limits);
        prefetch.plan(inputdir, folder_id(inputdir), names);
        ASSERT_TRUE(events.wait_for("held"));
        ASSERT_TRUE(wait_for_idle_lanes_for_testing(prefetch, 1, 60000));
        const QStringList prepared = prepared_of(prefetch, input(), names);
        EXPECT_EQ(prepared, (QStringList{"q1.jpg", "q2.jpg", "q3.jpg"}));
        EXPECT_EQ(results_waiting_at_most_for_testing(prefetch), 3u);
        release = true;
    }
    set_prefetch_picture_hook_for_testing({});
}

// Pictures far ahead take no more than three quarters of what the results
// waiting may hold: the rest goes to the pictures the batch comes to next,
// whatever they cost, or every lane would wait beside a window full of
// results the batch needs last. Behind the held head come three small
// pictures, then six large ones, which cost more and so start first. With
// a budget of three large results and half a small one, the free lane
// prepares three large ones, then the first small one, and stops.
TEST_F(LaneTest, TheLastQuarterOfTheResultsBudgetGoesToThePicturesTheBatchNeedsNext)
{
    std::vector<NativePath> names;
    const auto add = [&](const QString &name, int width, int height) {
        make_picture(in(name), width, height);
        names.push_back(NativePath(name.toStdString()));
    };
    add("head.jpg", 1200, 600);
    for (int i = 1; i <= 3; ++i)
        add(QStringLiteral("small%1.jpg").arg(i), 900, 450);
    for (int i = 1; i <= 6; ++i)
        add(QStringLiteral("large%1.jpg").arg(i), 1000, 500);
    let_changes_settle();
    const std::optional<Rendered> small = render_ahead(native(in("small1.jpg")), 780, Prefetcher::memory_budget);
    const std::optional<Rendered> large = render_ahead(native(in("large1.jpg")), 780, Prefetcher::memory_budget);
    ASSERT_TRUE(small && !small->failed() && large && !large->failed());
    Events events;
    std::atomic<bool> release{false};
    hold_picture(events, "head.jpg", release);
    {
        PrefetchLimits limits = Prefetcher::machine_limits(nullptr);
        limits.result_bytes = 3 * qint64(large->bytes.size()) + qint64(small->bytes.size()) / 2;
        Prefetcher prefetch(780, 2, limits);
        prefetch.plan(inputdir, folder_id(inputdir), names);
        ASSERT_TRUE(events.wait_for("held"));
        ASSERT_TRUE(wait_for_idle_lanes_for_testing(prefetch, 1, 60000));
        const QStringList prepared = prepared_of(prefetch, input(), names);
        EXPECT_EQ(prepared, (QStringList{"small1.jpg", "large1.jpg", "large2.jpg", "large3.jpg"}))
            << events.list().join('|').toStdString();
        release = true;
    }
    set_prefetch_picture_hook_for_testing({});
}

// Among the pictures listed, a lane starts the costliest first, as their
// headers show it: a progressive JPEG before a larger baseline one, a PNG
// (whose every sample is inflated) before a JPEG of as many pixels, and
// pictures of one cost in walk order.
TEST_F(LaneTest, TheCostliestPictureListedStartsFirst)
{
    make_picture(in("small.jpg"), 400, 300);
    make_picture(in("baseline.jpg"), 1800, 1200);
    make_picture(root() + "/plain.jpg", 1600, 1200);
    vips::VImage::new_from_file(vips_name(root() + "/plain.jpg").constData())
        .write_to_file(vips_name(in("progressive.jpg") + "[interlace]").constData());
    make_picture(in("rgb.png"), 800, 600, Kind::rgb);
    make_picture(in("same.jpg"), 800, 600);
    make_picture(in("same_too.jpg"), 800, 600);
    let_changes_settle();
    Events events;
    std::atomic<bool> release{true};
    hold_picture(events, QString(), release);
    {
        Prefetcher prefetch(100, 1);
        prefetch.plan(inputdir, folder_id(inputdir),
                      {NativePath("small.jpg"), NativePath("same.jpg"), NativePath("baseline.jpg"),
                       NativePath("rgb.png"), NativePath("progressive.jpg"), NativePath("same_too.jpg")});
        ASSERT_TRUE(events.wait_for("started small.jpg"));
        EXPECT_EQ(events.list(), (QStringList{"started progressive.jpg", "started baseline.jpg", "started rgb.png",
                                              "started same.jpg", "started same_too.jpg", "started small.jpg"}));
    }
    set_prefetch_picture_hook_for_testing({});
}

// A picture whose whole picture is larger than the budget renders alone:
// the thread that made the lanes waits until no lane holds any of the
// budget, and no lane starts another whole picture meanwhile. Each lane is
// held inside its interlaced PNG until the batch's thread is seen waiting
// (or, wrongly, renders), so the order is the code's.
TEST_F(LaneTest, APictureLargerThanTheBudgetRendersAlone)
{
    start_vips();
    const vips::VImage picture = (vips::VImage::black(200, 150, vips::VImage::option()->set("bands", 4)) + 120)
                                     .cast(VIPS_FORMAT_UCHAR)
                                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const qint64 whole = 200 * 150 * 4;
    std::vector<NativePath> names;
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("adam7_%1.png").arg(i);
        picture.pngsave(vips_name(in(name)).constData(), vips::VImage::option()->set("interlace", true));
        names.push_back(NativePath(name.toStdString()));
    }
    picture.embed(0, 0, 400, 150).pngsave(vips_name(in("larger.png")).constData(),
                                          vips::VImage::option()->set("interlace", true));
    let_changes_settle();

    std::atomic<int> whole_under_way{0};
    std::atomic<bool> batch_rendered{false};
    Events events;
    const std::thread::id batch = std::this_thread::get_id();
    Prefetcher *lanes = nullptr;
    set_render_hook_for_testing([&](const NativePath &file) {
        const QString name = QString::fromStdString(file.filename().string());
        if (std::this_thread::get_id() == batch) {
            events.add(QStringLiteral("batch renders %1 beside %2 whole pictures").arg(name).arg(whole_under_way.load()));
            batch_rendered = true;
            return;
        }
        ++whole_under_way;
        events.add("lane renders " + name);
        QElapsedTimer waited;
        waited.start();
        while (!batch_rendered && !batch_waits_for_budget_for_testing(*lanes) && waited.elapsed() < 60000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --whole_under_way;
    });
    {
        PrefetchLimits limits = Prefetcher::machine_limits(nullptr);
        limits.whole_picture_bytes = whole * 3 / 2;  // one of the four at a time; never the larger
        Prefetcher prefetch(100, 3, limits);
        lanes = &prefetch;
        prefetch.plan(inputdir, folder_id(inputdir), names);
        ASSERT_TRUE(events.wait_for("lane renders " + QString::fromStdString(names[0].string()))
                    || !events.list().filter("lane renders").isEmpty());
        const Rendered larger = render_now(native(in("larger.png")), 100, true);
        EXPECT_FALSE(larger.failed()) << larger.failure.toStdString();
        EXPECT_EQ(events.list().filter("batch renders").join('|'), "batch renders larger.png beside 0 whole pictures")
            << events.list().join('|').toStdString();
        EXPECT_LE(memory_held_at_most_for_testing(prefetch), 2 * whole);
    }
    set_render_hook_for_testing({});
}
