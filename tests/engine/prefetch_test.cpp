#include "batch.h"
#include "picture.h"
#include "pictures.h"
#include "prefetch.h"
#include "stdout_capture.h"
#include "workdir.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

using vips::VImage;

// Results are prepared only for files whose last change is old enough to
// tell versions apart; a test waits that long after writing its files.
void let_changes_settle()
{
    QThread::msleep(120);
}

bool wait_prepared(Prefetcher &prefetch, const std::vector<NativePath> &files)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        bool all = true;
        for (const NativePath &file : files)
            all = all && prefetch.has_prepared(file);
        if (all)
            return true;
        QThread::msleep(2);
    }
    return false;
}

// A PNG whose size in bytes depends only on its pixel count (no compression),
// so that two of them with other pixels are the same size.
void write_stored_png(const QString &path, int width, int height, double grey)
{
    start_vips();
    (VImage::black(width, height, VImage::option()->set("bands", 3)) + grey)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .pngsave(QFile::encodeName(path).constData(), VImage::option()->set("compression", 0));
}

using Prefetch = WorkdirTest;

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
    prefetch.plan(inputdir, {NativePath("a.jpg"), NativePath("notes.txt"), NativePath("b.png")});
    ASSERT_TRUE(wait_prepared(prefetch, {files[0], files[2]}));
    EXPECT_FALSE(prefetch.has_prepared(files[1]));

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
    prefetch.plan(inputdir, names);
    for (const NativePath &file : files) {
        ASSERT_TRUE(wait_prepared(prefetch, {file})) << file;
        struct stat before;
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        write_stored_png(qpath(file), 780, 200, 230);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        struct stat after;
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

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
    picture.pngsave(QFile::encodeName(in("adam7.png")).constData(), VImage::option()->set("interlace", true));
    picture.pngsave(QFile::encodeName(in("rows.png")).constData());
    picture.extract_band(0, VImage::option()->set("n", 3))
        .jpegsave(QFile::encodeName(in("progressive.jpg")).constData(), VImage::option()->set("interlace", true));
    picture.extract_band(0, VImage::option()->set("n", 3)).jpegsave(QFile::encodeName(in("baseline.jpg")).constData());
    let_changes_settle();

    struct Row { const char *name; qint64 whole; };
    const Row rows[] = {
        {"adam7.png", 400 * 300 * 4},
        {"rows.png", 0},
        {"progressive.jpg", 400 * 300 * 3 / 2 * 2},  // 4:2:0 coefficients, 16 bits each
        {"baseline.jpg", 0},
    };
    for (const Row &row : rows) {
        PictureFile file(native(in(row.name)));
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
            .write_to_file((QFile::encodeName(whole) + (jpeg ? "" : "[compression=1]")).constData());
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
