#include "batch.h"
#include "events.h"
#include "file_times.h"
#include "picture.h"
#include "pictures.h"
#include "pipeline.h"
#include "prefetch.h"
#include "prepared.h"
#include "stdout_capture.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#ifndef _WIN32
#include <sys/inotify.h>
#include <unistd.h>
#endif
#include <thread>

namespace {

using vips::VImage;

// Results are prepared only for files whose last change is old enough to
// tell versions apart; a test waits that long after writing its files.
void let_changes_settle()
{
    QThread::msleep(120);
}

// These rows run on two lanes, as on two cores, whatever the machine has;
// lanes_test.cpp holds the rows for more.
class Prefetch : public WorkdirTest
{
protected:
    void SetUp() override
    {
        set_render_lanes_for_testing(2);
        WorkdirTest::SetUp();
    }
    void TearDown() override { set_render_lanes_for_testing(0); }
};

}  // namespace

TEST_F(Prefetch, ServesExactlyWhatWouldBeRenderedOnce)
{
    make_picture(in("a.jpg"), 1000, 500, Kind::rgb, 0, {250, 0, 0});
    make_picture(in("b.png"), 780, 500, Kind::rgba, 8);
    make_picture(in("c.txt.jpg"), 300, 200);
    write_text(in("notes.txt"), "words");
    let_changes_settle();
    const std::vector<NativePath> files{native(in("a.jpg")), native(in("notes.txt")), native(in("b.png"))};

    Prefetcher prefetch(780);
    prefetch.plan(inputdir, folder_id(inputdir), {NativePath("a.jpg"), NativePath("notes.txt"), NativePath("b.png")});
    ASSERT_TRUE(prepared_within(prefetch, {files[0], files[2]}, 30000));
    EXPECT_FALSE(has_prepared_for_testing(prefetch, files[1]));

    for (const auto &[file, png] : {std::pair{files[0], false}, std::pair{files[2], true}}) {
        prefetch.reached(file);
        prefetch.settle();
        const std::optional<Rendered> taken = prefetch.take(file_id(file));
        ASSERT_TRUE(taken) << file;
        const Rendered fresh = render_now(file, 780, png);
        EXPECT_EQ(taken->bytes, fresh.bytes) << file;
        EXPECT_TRUE(taken->plan == fresh.plan) << file;
        EXPECT_FALSE(prefetch.take(file_id(file))) << "served twice: " << file;
    }
}

// Rewritten in place with other pixels, same size, and the old modification
// time put back (as cp -p or touch -r do): the change time still tells.
TEST_F(Prefetch, NeverServesAFileRewrittenSinceItWasRead)
{
    std::vector<NativePath> names, files;
    for (int i = 0; i < 5; ++i) {
        const QString path = in(QStringLiteral("p%1.png").arg(i));
        write_stored_png(path, 780, 200, 20);
        names.push_back(native(QStringLiteral("p%1.png").arg(i)));
        files.push_back(native(path));
    }
    let_changes_settle();
    Prefetcher prefetch(780);
    prefetch.plan(inputdir, folder_id(inputdir), names);
    for (const NativePath &file : files) {
        ASSERT_TRUE(prepared_within(prefetch, {file}, 30000)) << file;
        const FileTimes before = file_times(file);
        const qint64 size = QFileInfo(qpath(file)).size();
        write_stored_png(qpath(file), 780, 200, 230);
        set_file_times(file, before);
        ASSERT_EQ(QFileInfo(qpath(file)).size(), size);
        ASSERT_TRUE(file_times(file) == before);

        prefetch.reached(file);
        prefetch.settle();
        EXPECT_FALSE(prefetch.take(file_id(file))) << file;
    }
}

// Pictures that a decoder must hold whole are never rendered ahead past the
// budget, so two of them are never in memory at once.
TEST_F(Prefetch, LeavesPicturesOverTheMemoryBudgetToTheBatch)
{
    start_vips();
    const VImage picture = (VImage::black(400, 300, VImage::option()->set("bands", 4)) + 120)
                               .cast(VIPS_FORMAT_UCHAR)
                               .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    picture.pngsave(vips_name(in("adam7.png")).constData(), VImage::option()->set("interlace", true));
    picture.pngsave(vips_name(in("rows.png")).constData());
    picture.extract_band(0, VImage::option()->set("n", 3))
        .jpegsave(vips_name(in("progressive.jpg")).constData(), VImage::option()->set("interlace", true));
    picture.extract_band(0, VImage::option()->set("n", 3)).jpegsave(vips_name(in("baseline.jpg")).constData());
    let_changes_settle();

    struct Row { const char *name; qint64 whole; };
    const Row rows[] = {
        {"adam7.png", 400 * 300 * 4},
        {"rows.png", 0},
        {"progressive.jpg", 400 * 300 * 3 / 2 * 2},  // 4:2:0 coefficients, 16 bits each
        {"baseline.jpg", 0},
    };
    for (const Row &row : rows) {
        const InputFile input(native(in(row.name)));
        PictureFile file(input);
        EXPECT_EQ(read_picture_info(file).whole_picture_bytes, row.whole) << row.name;
        EXPECT_TRUE(render_ahead(native(in(row.name)), 100, row.whole)) << row.name;
        if (row.whole > 0) {
            EXPECT_FALSE(render_ahead(native(in(row.name)), 100, row.whole - 1)) << row.name;
        }
    }
}

// libvips keeps one message buffer for the process. With broken JPEGs and
// PNGs alternating, each error line must hold its own decoder's words only.
TEST_F(Prefetch, ErrorLinesCarryOnlyTheirOwnFilesMessages)
{
    start_vips();
    for (int i = 0; i < 30; ++i) {
        const bool jpeg = i % 2 == 0;
        const QString name = QStringLiteral("%1%2.%3").arg(jpeg ? 'j' : 'p').arg(i, 2, 10, QLatin1Char('0')).arg(jpeg ? "jpg" : "png");
        const QString whole = root() + "/whole." + (jpeg ? "jpg" : "png");
        (VImage::gaussnoise(2000, 1500, VImage::option()->set("seed", i)).bandjoin_const({60.0, 180.0}))
            .cast(VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .write_to_file((vips_name(whole) + (jpeg ? "" : "[compression=1]")).constData());
        cut_short(whole, in(name));
    }
    let_changes_settle();

    for (int run = 0; run < 3; ++run) {
        const QStringList log = capture_log([] { run_batch(); });
        ASSERT_EQ(log.last(), QString::fromUtf8(completion_banner));
        const QStringList errors = log.filter(QRegularExpression(QStringLiteral("^ERROR ")));
        ASSERT_EQ(errors.size(), 30) << log.join('|').toStdString();
        for (const QString &line : errors) {
            const QRegularExpressionMatch m =
                QRegularExpression(QStringLiteral("^ERROR cannot decode .*/([jp])\\d\\d\\.(jpg|png): (.+)$")).match(line);
            ASSERT_TRUE(m.hasMatch()) << line.toStdString();
            const QString other = m.captured(1) == QLatin1String("j") ? QStringLiteral("png") : QStringLiteral("jpeg");
            EXPECT_FALSE(m.captured(3).contains(other, Qt::CaseInsensitive)) << "run " << run << ": " << line.toStdString();
        }
    }
}

// The kernel stamps file times from a clock that ticks every few
// milliseconds (4 ms at 250 Hz, 10 ms at 100 Hz) and may run a tick behind
// the one read here: a file changed 10 ms ago could change again within
// that tick unseen, so it is left to the batch. 200 ms ago is long past
// any such tick, and it is prepared. The clock stands where the test sets
// it, however slow the machine.
TEST_F(Prefetch, AFileChangedWithinATickOfTheKernelsClockIsLeftToTheBatch)
{
    const NativePath file = native(in("fresh.jpg"));
    const std::int64_t ms = 1000000, changed = 1765000000LL * 1000 * ms + 123456789;
    set_simulated_clock_for_testing(changed);
    make_picture(qpath(file), 16, 8);
    ASSERT_EQ(file_id(file).changed_ns, changed);
    set_simulated_clock_for_testing(changed + 10 * ms);
    const std::optional<Rendered> early = render_ahead(file, 8, Prefetcher::memory_budget);
    set_simulated_clock_for_testing(changed + 200 * ms);
    const std::optional<Rendered> later = render_ahead(file, 8, Prefetcher::memory_budget);
    set_simulated_clock_for_testing(0);
    EXPECT_FALSE(early) << "prepared a file changed 10 ms ago";
    ASSERT_TRUE(later) << "left a file changed 200 ms ago";
    EXPECT_FALSE(later->failed());
    EXPECT_EQ(later->plan.width, 8);
    EXPECT_EQ(later->plan.height, 4);
    EXPECT_EQ(later->bytes, render_now(file, 8, false).bytes);
}

#ifndef _WIN32  // Windows keeps an open folder from being moved
// The second thread reads a file through the folder the walk listed, once
// it has checked that folder: a folder swapped for a link to the user's
// pictures elsewhere right after that check leads nowhere, and nothing
// outside imgs is opened.
TEST_F(Prefetch, ReadsThroughTheCheckedFolderWhereverItsPathLeadsAfterwards)
{
    QDir().mkpath(in("sub"));
    QDir().mkpath(root() + "/victim");
    make_picture(in("sub/a.jpg"), 1000, 500, Kind::rgb, 0, {250, 0, 0});
    make_picture(root() + "/victim/a.jpg", 1000, 500, Kind::rgb, 0, {0, 0, 250});
    let_changes_settle();
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(root() + "/victim").constData(), IN_OPEN), 0);
    bool swapped = false;
    set_prefetch_folder_checked_hook_for_testing([&](const NativePath &) {
        if (swapped)
            return;
        swapped = true;
        const QByteArray r = QFile::encodeName(root());
        ASSERT_EQ(::rename((r + "/imgs/sub").constData(), (r + "/moved").constData()), 0);
        ASSERT_EQ(::symlink("../victim", (r + "/imgs/sub").constData()), 0);
    });
    {
        Prefetcher prefetch(780);
        prefetch.plan(native(in("sub")), folder_id(native(in("sub"))), {NativePath("a.jpg")});
        EXPECT_TRUE(prepared_within(prefetch, {native(in("sub/a.jpg"))}, 30000));
    }
    set_prefetch_folder_checked_hook_for_testing({});
    char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    ::close(watch);
    EXPECT_TRUE(swapped);
    EXPECT_LE(n, 0) << "a file outside imgs was opened";
}
#endif

// A result prepared for one plan is never served for another: the width
// may change between files of a batch, and the content check may rename a
// file into a PNG. What is served is what would be rendered at once.
TEST_F(Prefetch, APreparedResultIsServedOnlyForItsOwnPlan)
{
    make_picture(in("a.jpg"), 1000, 500, Kind::rgb, 0, {250, 0, 0});
    let_changes_settle();
    const NativePath file = native(in("a.jpg"));
    struct Row { const char *label; int prepared_at, asked_at; bool png; };
    const Row rows[] = {
        {"the same plan", 780, 780, false},
        {"another width", 780, 500, false},
        {"a PNG by now", 780, 780, true},
    };
    for (const Row &row : rows) {
        Pipeline pipeline(row.prepared_at);
        pipeline.folder_listed(Folder(inputdir), {NativePath("a.jpg")});
        ASSERT_TRUE(prepared_within(pipeline, {file}, 30000)) << row.label;
        pipeline.file_reached(file);
        const Rendered served = pipeline.render(file, row.asked_at, row.png);
        const Rendered fresh = render_now(file, row.asked_at, row.png);
        EXPECT_TRUE(served.plan == fresh.plan) << row.label;
        EXPECT_EQ(served.plan.width, row.asked_at) << row.label;
        EXPECT_EQ(served.bytes, fresh.bytes) << row.label;
        EXPECT_EQ(VImage::new_from_buffer(served.bytes.constData(), size_t(served.bytes.size()), "").width(), row.asked_at)
            << row.label;
    }
}

// A picture is prepared for the name the content check will give it, which
// the check's type database decides, not libvips' loader: a JPEG with
// "%PDF-" in a comment near its start is a PDF to the database, so the check
// leaves it named .png and the batch renders it as a PNG.
TEST_F(Prefetch, PreparesForTheNameTheContentCheckGives)
{
    make_picture(root() + "/plain.jpg", 64, 48);
    const QByteArray jpeg = read_all(root() + "/plain.jpg");
    const QByteArray comment("%PDF-1.4 in a comment");
    const char length[] = {char((comment.size() + 2) >> 8), char((comment.size() + 2) & 0xff)};
    write_text(in("pdf_comment.png"), jpeg.left(2) + QByteArray("\xff\xfe", 2) + QByteArray(length, 2) + comment + jpeg.mid(2));
    write_text(in("jpeg_named.png"), jpeg);
    let_changes_settle();

    struct Row { const char *name; bool png; };
    const Row rows[] = {
        {"pdf_comment.png", true},  // left as it is named
        {"jpeg_named.png", false},  // renamed to .jpg
    };
    for (const Row &row : rows) {
        const NativePath file = native(in(row.name));
        const std::optional<Rendered> ahead = render_ahead(file, 100, Prefetcher::memory_budget);
        ASSERT_TRUE(ahead) << row.name;
        EXPECT_FALSE(ahead->failed()) << row.name;
        EXPECT_TRUE(ahead->plan == render_now(file, 100, row.png).plan) << row.name;
        EXPECT_EQ(ahead->bytes, render_now(file, 100, row.png).bytes) << row.name;
    }
}

// A picture that fails is rendered once more only while the lanes are
// paused: lanes_test.cpp (FailureRenderedAgain), on two lanes and on three.

