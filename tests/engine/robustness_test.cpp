#include "batch.h"
#include "content_check.h"
#include "corpus_copy.h"
#include "failures.h"
#include "imgs_press.h"
#include "jpeg_markers.h"
#include "pictures.h"
#include "settings.h"
#include "stdout_capture.h"
#include "workdir.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QSize>
#include <QThread>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>
#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

using vips::VImage;

namespace {

// The size a picture should come out at: upright, scaled by the truncation rule.
QSize expected_size(const QString &path, int target)
{
    VImage image = VImage::new_from_file(vips_name(path).constData());
    int w = image.width(), h = image.height();
    if (vips_image_get_orientation_swap(image.get_image()))
        std::swap(w, h);
    return {target, int(qint64(h) * target / w)};
}

// True when the file is a complete JPEG that decodes without a single warning.
bool whole_jpeg(const QString &path)
{
    try {
        VImage image = VImage::new_from_file(vips_name(path).constData(),
                                             VImage::option()->set("fail_on", VIPS_FAIL_ON_WARNING));
        image.avg();
        return picture_facts(path).format == "jpeg";
    } catch (const vips::VError &) {
        vips_error_clear();
        return false;
    }
}

QStringList files_under(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

}  // namespace

using Robustness = WorkdirTest;

// Every picture of the shared corpora in one batch: the batch ends, damaged
// files get one error line and no output, good ones come out at the exact
// size, and transparent ones come out on white.
TEST_F(Robustness, WholeCorpusInOneBatch)
{
    REQUIRE_CORPUS(corpora, "");
    const QStringList inputs = copy_corpus_pictures(corpora, input());
    ASSERT_GT(inputs.size(), 250);
    const int target = 160;
    new_width = target;
    const QStringList log = capture_log([] { run_batch(); });
    ASSERT_EQ(log.last(), QString::fromUtf8(completion_banner));
    // Every error line says why, after the file's name.
    for (const QString &line : log.filter(QRegularExpression("^ERROR ")))
        EXPECT_TRUE(QRegularExpression("^ERROR cannot \\w+ " + QRegularExpression::escape(root()) + "/\\S+( to JPEG)?: \\S")
                        .match(line).hasMatch()) << line.toStdString();

    const QRegularExpression known_damaged("(/crashtest/|/x[a-z0-9]{3}n|partial_progressive\\.jpg|progressive-missing-dc\\.jpg)");
#ifdef _WIN32
    // libvips for Windows comes with mozjpeg built without arithmetic
    // decoding, which no camera or phone writes: that JPEG gets its error line.
    const QRegularExpression must_work("(/pngsuite/[0-9]+_[^x]|/exif-orientation/|/libjpeg-turbo-testimages/[0-9]+_[^m](?!.*ari\\.jpg))");
#else
    const QRegularExpression must_work("(/pngsuite/[0-9]+_[^x]|/exif-orientation/|/libjpeg-turbo-testimages/[0-9]+_[^m])");
#endif
    const QRegularExpression transparent("_(tb[bgrwy]n|tm3n|tp[01]n|bas[ni][46]a|bg[abgwy][in][46]a)");
    int outputs = 0, failures = 0;
    for (const QString &input : inputs) {
        const QString stem = QFileInfo(input).completeBaseName();
        const QString output = out(stem + ".jpg");
        const int error_lines = log.filter(QRegularExpression("^ERROR .*" + QRegularExpression::escape(stem))).size();
        const std::string label = input.mid(this->input().size()).toStdString();
        if (QFile::exists(output)) {
            ++outputs;
            EXPECT_EQ(error_lines, 0) << label;
            EXPECT_FALSE(known_damaged.match(input).hasMatch()) << label;
            EXPECT_TRUE(whole_jpeg(output)) << label;
            const QString now = QFile::exists(input) ? input : input.left(input.size() - 4) + (input.endsWith("jpg") ? ".png" : ".jpg");
            EXPECT_EQ(QSize(picture_facts(output).width, picture_facts(output).height), expected_size(now, target)) << label;
            if (transparent.match(input).hasMatch()) {
                // Against the original laid on white and scaled the same way.
                VImage ref = VImage::new_from_file(vips_name(now).constData());
                ref = ref.colourspace(ref.bands() <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
                if (ref.has_alpha())
                    ref = ref.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
                ref = ref.colourspace(VIPS_INTERPRETATION_sRGB);
                const QSize size = expected_size(now, target);
                ref = ref.resize(double(size.width()) / ref.width(),
                                 VImage::option()->set("vscale", double(size.height()) / ref.height()));
                const QString ref_path = root() + "/ref.png";
                ref.write_to_file(vips_name(ref_path).constData());
                EXPECT_LT(mean_difference(output, ref_path), 6) << label;
            }
        } else {
            ++failures;
            EXPECT_EQ(error_lines, 1) << label;
            EXPECT_FALSE(must_work.match(input).hasMatch()) << label;
        }
    }
    EXPECT_GT(outputs, 200);
    EXPECT_GE(failures, 14 + 10);  // the broken PNGs and the crash cases at least
    // Nothing but the results: no temporary files, and no scaled PNGs but
    // the one too tall to become a JPEG.
    for (const QString &file : entries(output()))
        EXPECT_TRUE(file.endsWith(QLatin1String(".jpg")) || file.endsWith(QLatin1String("_grayscale_long.png")))
            << file.toStdString();
}

// Broken PNGs whose decoder reports only through warnings still get a reason.
TEST_F(Robustness, BrokenPngsSayWhy)
{
    REQUIRE_CORPUS(suite, "pngsuite");
    for (const char *name : {"xc1n0g08.png", "xd0n2c08.png", "xhdn0g08.png", "xdtn0g01.png", "xcsn0g01.png"}) {
        ASSERT_TRUE(QFile::copy(suite + "/" + name, in(name)));
        new_width = 100;
        const QStringList log = capture_log([&] { ImgsPress::resize_image(native(in(name))); });
        ASSERT_EQ(log.size(), 1) << name << ": " << log.join('|').toStdString();
        const QString prefix = "ERROR cannot decode " + in(name) + ": ";
        EXPECT_TRUE(log[0].startsWith(prefix) && log[0].size() > prefix.size() + 3) << log[0].toStdString();
    }
    EXPECT_TRUE(entries(output()).isEmpty());
}

// A progressive JPEG cut short, whose colour profile is damaged too: its
// line gives the decoder's reason first, in a batch with lanes as alone.
TEST_F(Robustness, ATruncatedProgressiveJpegSaysWhatItsDecoderSays)
{
    REQUIRE_CORPUS(images, "jpeg-decoder-tests/reftest/images/partial_progressive.jpg");
    ASSERT_TRUE(QFile::copy(images, in("partial_progressive.jpg")));
    const QString prefix = "ERROR cannot decode " + in("partial_progressive.jpg") + ": VipsJpeg: ";
    const QStringList alone = capture_log([&] { ImgsPress::resize_image(native(in("partial_progressive.jpg"))); });
    ASSERT_EQ(alone.size(), 1) << alone.join('|').toStdString();
    EXPECT_TRUE(alone[0].startsWith(prefix)) << alone[0].toStdString();
    const QStringList batch = capture_log([] { run_batch(); }).filter(QRegularExpression("^ERROR "));
    EXPECT_EQ(batch, alone);
    EXPECT_TRUE(entries(output()).isEmpty());
}

TEST_F(Robustness, HeaderAttacksAreRefusedBeforeDecoding)
{
    write_text(in("tall.png"), png_claiming(309, 15403836));
    write_text(in("square.png"), png_claiming(65535, 65535));
    write_text(in("over.png"), png_claiming(13378, 13377));    // 178,957,506 pixels
    write_text(in("under.png"), png_claiming(13377, 13377));   // 178,944,129 pixels
    write_text(in("result.png"), png_claiming(100, 30000));    // 1000 x 300,000 at width 1000
    QStringList files{in("tall.png"), in("square.png"), in("over.png"), in("under.png")};
    const QString crash = corpus("jpeg-decoder-tests/crashtest/images");
    if (!crash.isEmpty()) {
        for (const char *name : {"max_size.jpg", "null_height.jpg", "invalid-dimensions.jpg"}) {
            QFile::copy(crash + "/" + name, in(name));
            files << in(name);
        }
    }
    for (const QString &file : files) {
        const QStringList log = capture_log([&] { ImgsPress::resize_image(native(file)); });
        ASSERT_EQ(log.size(), 1) << file.toStdString() << ": " << log.join('|').toStdString();
        EXPECT_TRUE(log.last().startsWith("ERROR cannot decode " + file)) << log.last().toStdString();
    }
    // Refused by its size, not by failing to decode: just over the cap, but
    // not just under it.
    const auto error_of = [&](const QString &file) {
        return capture_log([&] { ImgsPress::resize_image(native(file)); }).last();
    };
    const QString cap = QStringLiteral("pixels is more than the 178956970 allowed");
    EXPECT_TRUE(error_of(in("square.png")).endsWith("65535 x 65535 " + cap));
    EXPECT_TRUE(error_of(in("over.png")).endsWith("13378 x 13377 " + cap)) << error_of(in("over.png")).toStdString();
    EXPECT_FALSE(error_of(in("under.png")).contains(cap)) << error_of(in("under.png")).toStdString();
    // A result over the cap is refused before anything is decoded.
    new_width = 1000;
    EXPECT_EQ(error_of(in("result.png")), "ERROR cannot resize " + in("result.png") + ": 1000 x 300000 " + cap);
    EXPECT_TRUE(entries(output()).isEmpty());
}

TEST_F(Robustness, MutatedPicturesNeverCrashOrLeaveHalfAFile)
{
    const QString base = root() + "/base";
    QDir().mkpath(base);
    make_picture(base + "/a.jpg", 64, 48, Kind::rgb);
    VImage::new_from_file(vips_name(base + "/a.jpg").constData())
        .write_to_file(vips_name(base + "/p.jpg[interlace]").constData());
    make_picture(base + "/a.png", 64, 48, Kind::rgba, 6);
    make_picture(base + "/q.png", 64, 48, Kind::palette, 6);

    std::mt19937 random(20261215);
    int variants = 0, written = 0;
    for (const QString &name : QStringList{"a.jpg", "p.jpg", "a.png", "q.png"}) {
        QFile source(base + "/" + name);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        const QByteArray original = source.readAll();
        for (int v = 0; v < 80; ++v, ++variants) {
            QByteArray bytes = original;
            if (v % 4 == 3) {
                bytes.truncate(int(random() % bytes.size()));
            } else {
                const int flips = 1 + int(random() % 8);
                for (int f = 0; f < flips; ++f)
                    bytes[int(random() % bytes.size())] = char(random() % 256);
            }
            const QString input = in(name);
            write_text(input, bytes);
            new_width = 100;
            const QStringList log = capture_log([&] { ImgsPress::resize_image(native(input)); });
            ASSERT_FALSE(log.isEmpty());
            const QStringList left = entries(output());
            // Either a whole result or an error line and nothing at all.
            if (log.filter("ERROR").isEmpty()) {
                ASSERT_EQ(left.size(), 1) << name.toStdString() << " variant " << v;
                EXPECT_TRUE(whole_jpeg(out(left[0]))) << name.toStdString() << " variant " << v;
                ++written;
            } else {
                for (const QString &file : left)  // a scaled PNG may stay when only flattening failed
                    EXPECT_TRUE(file.endsWith(".png") && picture_facts(out(file)).format == "png")
                        << file.toStdString();
            }
            QDir(output()).removeRecursively();
            QDir().mkpath(output());
        }
    }
    EXPECT_EQ(variants, 320);
    EXPECT_GT(written, 0);
}

TEST_F(Robustness, NamesAreKeptAndLoggedExactly)
{
    QStringList names{
        "中文 图片.jpg", "with space.png", ".leading.jpg", "hash#1.jpg", "per%20cent.png", "x%1y.jpg",
        QString(70, QChar(0x957f)) + ".jpg"};  // 210 bytes of name
#ifndef _WIN32  // on Windows '"' cannot be in a name, and '\\' is the separator
    names << "quote's \"q\".jpg" << "back\\slash.jpg";
#endif
    for (const QString &name : names)
        make_picture(in(name), 200, 100, name.endsWith(".png") ? Kind::rgba : Kind::rgb, 4);
    QDir().mkpath(in("sub"));
    make_picture(in("same.jpg"), 200, 100, Kind::rgb, 0, {250, 0, 0});
    make_picture(in("sub/same.jpg"), 200, 100, Kind::rgb, 0, {0, 0, 250});

    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log.filter("ERROR").size(), 0) << log.filter("ERROR").join("|").toStdString();
    for (const QString &name : names) {
        EXPECT_TRUE(log.contains("文件目录: " + in(name))) << name.toStdString();
        const QString result = out(name.left(name.size() - 4) + ".jpg");
        EXPECT_TRUE(whole_jpeg(result)) << name.toStdString();
    }
    // Both results are kept: sub/ is visited after the root's files, so
    // its picture takes the next free name.
    const auto red = pixel_rgb(out("same.jpg"), 10, 10);
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[2], 50);
    const auto blue = pixel_rgb(out("same (2).jpg"), 10, 10);
    EXPECT_GT(blue[2], 200);
    EXPECT_LT(blue[0], 50);
    EXPECT_TRUE(log.contains("输出目录：" + out("same (2).jpg"))) << log.join('|').toStdString();
}

TEST_F(Robustness, KilledMidBatchLosesNothing)
{
    // Photos to scale, and PNGs of the target width that are converted in place.
    for (int i = 0; i < 24; ++i)
        make_picture(in(QStringLiteral("photo%1.jpg").arg(i)), 2400, 1600, Kind::rgb, 0, {double(i * 10), 90, 160});
    for (int i = 0; i < 24; ++i)
        make_picture(in(QStringLiteral("plain%1.png").arg(i)), 780, 2000, Kind::rgba, 30);
    for (int i = 0; i < 24; ++i)
        make_picture(in(QStringLiteral("big%1.png").arg(i)), 1600, 1200, Kind::rgba, 30);
    const QStringList before = entries(input());

    QProcess batch;
    const QString log_file = root() + "/batch.log";
    batch.setStandardOutputFile(log_file);
    // Named temporaries, as on NTFS or exFAT: a kill can leave one behind.
    // Killed once ten results have their names, well before the end,
    // however fast or slow the machine.
    batch.start(QStringLiteral(QUORVEL_BATCH_RUNNER), {root(), "--named-temporaries", "--kill-at", "named:10"});
    ASSERT_TRUE(batch.waitForStarted());
    ASSERT_TRUE(batch.waitForFinished(600000));
    ASSERT_EQ(batch.exitStatus(), QProcess::CrashExit) << "the batch ended before it could be killed";

    const QRegularExpression temporary("^\\.quorvel-\\w+\\.tmp$|\\.(jpg|png)\\.\\w{6}$");
    for (const QString &folder : {input(), output()}) {
        for (const QString &file : entries(folder)) {
            const QString path = folder + "/" + file;
            if (temporary.match(file).hasMatch())
                continue;
            if (file.endsWith(".jpg"))
                EXPECT_TRUE(whole_jpeg(path)) << path.toStdString();
            else
                EXPECT_NO_THROW(VImage::new_from_file(vips_name(path).constData(),
                                                      VImage::option()->set("fail_on", VIPS_FAIL_ON_WARNING)).avg())
                    << path.toStdString();
        }
    }
    for (const QString &name : before) {
        const bool kept = QFile::exists(in(name));
        const bool replaced = name.startsWith("plain") && whole_jpeg(in(name.left(name.size() - 4) + ".jpg"));
        EXPECT_TRUE(kept || replaced) << name.toStdString();
    }

    // Every line is out as soon as it is logged: each file the batch had
    // finished has all its lines in the log. (The very last result may have
    // been killed between its commit and its line.)
    QByteArray captured = read_all(log_file);
#ifdef _WIN32
    // Standard output to a file is in text mode on Windows: the C runtime
    // writes each '\n' as "\r\n".
    captured.replace("\r\n", "\n");
#endif
    captured.truncate(captured.lastIndexOf("----\r\n\n") + 7);
    const QStringList records = log_records(captured);
    const auto lines_of = [&](const QString &file) {
        const int at = records.indexOf("文件目录: " + file);
        QStringList lines;
        for (int i = at + 1; at >= 0 && i < records.size() && !records[i].startsWith("文件目录: "); ++i)
            lines << records[i];
        return lines;
    };
    struct Finished { QString result; QString input; };
    QList<Finished> finished;
    for (const QString &name : before) {
        const QString stem = name.left(name.size() - 4);
        if (name.startsWith("plain") && !QFile::exists(in(name)))
            finished.append({in(stem + ".jpg"), in(name)});
        else if (!name.startsWith("plain") && QFile::exists(out(stem + ".jpg")))
            finished.append({out(stem + ".jpg"), in(name)});
    }
    ASSERT_GE(finished.size(), 4);
    // Which result was named last its times cannot tell: a lane may have
    // written it well before the batch named it. One at most lacks its line.
    QStringList unsaid;
    for (const Finished &file : finished) {
        const QStringList lines = lines_of(file.input);
        const QString done = file.input.endsWith(".jpg") ? QStringLiteral("图片尺寸修改为：780")
                                                         : QStringLiteral("图片格式修改为：jpg");
        if (!lines.contains(done))
            unsaid << file.input + ": " + lines.join('|');
    }
    EXPECT_LE(unsaid.size(), 1) << unsaid.join("; ").toStdString();

    // The next batch finishes and takes no leftover for a picture. A kill
    // between an in-place JPEG and the deletion of its PNG leaves both, and
    // the next batch rightly refuses to overwrite that JPEG.
    const QStringList log = capture_log([] { run_batch(); });
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner));
    const QStringList errors = log.filter(QRegularExpression("^ERROR (?!cannot convert .*plain\\d+\\.png: .*plain\\d+\\.jpg already exists)"));
    EXPECT_TRUE(errors.isEmpty()) << errors.join("|").toStdString();
    // And whatever temporary the kill left is gone.
    for (const QString &folder : {input(), output()})
        EXPECT_TRUE(entries(folder).filter(temporary).isEmpty()) << entries(folder).join('|').toStdString();
}

// Every scan of a progressive JPEG is a pass over the whole picture; a file
// that repeats one thousands of times is refused from its markers, before
// anything is decoded. The same files again with two 60,000-byte APP
// segments after SOI (camera EXIF blocks with thumbnails are that large), so
// that the frame and the scans lie past the first 64 KiB the reader buffers;
// and with a third segment of the largest size, which the reader skips from
// a later stretch of the file. The segments hold thumbnails, as a camera's
// do: a reader that lands inside one reads the thumbnail's markers.
TEST_F(Robustness, JpegsWithEndlessScansAreRefused)
{
    make_picture(root() + "/plain.jpg", 64, 48);
    VImage::new_from_file(vips_name(root() + "/plain.jpg").constData())
        .write_to_file(vips_name(root() + "/progressive.jpg[interlace]").constData());
    const QByteArray plain = read_all(root() + "/plain.jpg");
    const QByteArray progressive = read_all(root() + "/progressive.jpg");
    const int last_scan = progressive.lastIndexOf(QByteArray("\xff\xda", 2));
    const int end = progressive.lastIndexOf(QByteArray("\xff\xd9", 2));
    ASSERT_GT(last_scan, 0);
    const QByteArray scan = progressive.mid(last_scan, end - last_scan);
    const auto repeated = [&](int times) {
        QByteArray bytes = progressive.left(end);
        for (int i = 0; i < times; ++i)
            bytes += scan;
        return bytes + QByteArray("\xff\xd9", 2);
    };
    make_picture(root() + "/thumbnail.jpg", 16, 12, Kind::rgb, 0, {30, 90, 200});
    const QByteArray thumbnail = read_all(root() + "/thumbnail.jpg");
    const auto segment = [&](int length) {  // an APP9 segment: marker, length, thumbnails
        QByteArray body;
        while (body.size() < length - 2)
            body += thumbnail;
        const char head[] = {'\xff', '\xe9', char(length >> 8), char(length & 0xff)};
        return QByteArray(head, 4) + body.left(length - 2);
    };
    const auto padded = [&](const QByteArray &jpeg, std::vector<int> lengths) {
        QByteArray bytes = jpeg.left(2);
        for (int length : lengths)
            bytes += segment(length);
        return bytes + jpeg.mid(2);
    };
    // Scan markers cannot occur inside entropy-coded data, where every 0xFF
    // byte is followed by 0x00: counting them is an independent count.
    const auto scans_in = [](const QByteArray &jpeg) { return int(jpeg.count(QByteArray("\xff\xda", 2))); };

    // A scan repeated a few times is allowed by its count, and then fails
    // to decode for what it is.
    enum Outcome { decoded, refused_for_scans, other_error };
    struct Row { QString name; QByteArray bytes; int scans; bool progressive; Outcome outcome; };
    std::vector<Row> rows;
    const std::pair<const char *, std::vector<int>> paddings[] = {
        {"", {}},
        {"padded_", {60000, 60000}},
        {"padded3_", {60000, 60000, 65535}},
    };
    for (const auto &[prefix, lengths] : paddings) {
        const auto row = [&, &prefix = prefix, &lengths = lengths](const char *name, const QByteArray &jpeg,
                                                                  bool is_progressive, Outcome outcome) {
            rows.push_back({QString::fromLatin1(prefix) + name, padded(jpeg, lengths),
                            std::min(scans_in(jpeg), max_jpeg_scans + 1), is_progressive, outcome});
        };
        row("plain.jpg", plain, false, decoded);
        row("progressive.jpg", progressive, true, decoded);
        row("few.jpg", repeated(3), true, other_error);
        row("endless.jpg", repeated(600), true, refused_for_scans);
    }
    ASSERT_GT(scans_in(progressive), 2);
    ASSERT_EQ(rows[4].bytes.mid(120006), plain.mid(2));  // all but SOI past the first 64 KiB

    new_width = 100;
    for (const Row &row : rows) {
        write_text(in(row.name), row.bytes);
        const JpegLayout layout = read_jpeg_layout(InputFile(native(in(row.name))));
        EXPECT_EQ(layout.scans, row.scans) << row.name.toStdString();
        EXPECT_EQ(layout.progressive, row.progressive) << row.name.toStdString();
        EXPECT_EQ(layout.width, 64) << row.name.toStdString();
        EXPECT_EQ(layout.height, 48) << row.name.toStdString();

        const QStringList log = capture_log([&] { ImgsPress::resize_image(native(in(row.name))); });
        switch (row.outcome) {
        case decoded:
            EXPECT_TRUE(log.filter("ERROR").isEmpty()) << row.name.toStdString() << ": " << log.join('|').toStdString();
            EXPECT_TRUE(QFile::exists(out(row.name)) && picture_facts(out(row.name)).width == 100) << row.name.toStdString();
            break;
        case refused_for_scans:
            EXPECT_EQ(log, QStringList{"ERROR cannot decode " + in(row.name) + ": more than 500 scans, which no camera or editor writes"});
            break;
        case other_error:
            EXPECT_EQ(log.filter("ERROR").size(), 1) << row.name.toStdString() << ": " << log.join('|').toStdString();
            EXPECT_TRUE(log.filter("scans").isEmpty()) << row.name.toStdString() << ": " << log.join('|').toStdString();
            break;
        }
    }
}

// Every file a batch opens is closed again: a second batch over the same
// pictures ends with as many descriptors open as the first. (A descriptor
// left open per picture ended a batch of 60 under `ulimit -n 64`.)
TEST_F(Robustness, ABatchLeavesNoDescriptorOpen)
{
    for (int i = 0; i < 6; ++i)
        make_picture(in(QStringLiteral("photo%1.jpg").arg(i)), 1200, 800);
    for (int i = 0; i < 6; ++i)
        make_picture(in(QStringLiteral("plain%1.png").arg(i)), 1000, 500, Kind::rgba, 5);
    make_picture(root() + "/whole.jpg", 1200, 800);
    cut_short(root() + "/whole.jpg", in("cut.jpg"));
    write_text(in("notes.txt"), "words");
    const auto entries_in = [](const char *folder) {
        return int(QDir(QString::fromLatin1(folder))
                       .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                       .size());
    };
    const auto descriptors = [&] { return entries_in("/proc/self/fd"); };
    const auto threads = [&] {
#ifdef _WIN32
        // (Wine's /proc/self/task shows one.)
        int count = 0;
        const HANDLE all = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (all == INVALID_HANDLE_VALUE)
            return -1;
        THREADENTRY32 thread{};
        thread.dwSize = sizeof thread;
        for (BOOL more = Thread32First(all, &thread); more; more = Thread32Next(all, &thread))
            count += thread.th32OwnerProcessID == GetCurrentProcessId();
        CloseHandle(all);
        return count;
#else
        return entries_in("/proc/self/task");
#endif
    };
    // Waits until `count` stands still (three looks in a row), for ten
    // seconds at most, and gives it.
    const auto settled = [](const std::function<int()> &count) {
        int now = count();
        for (int still = 0, look = 0; still < 3 && look < 200; ++look) {
            QThread::msleep(50);
            const int next = count();
            still = next == now ? still + 1 : 0;
            now = next;
        }
        return now;
    };

    // Under Wine every thread holds descriptors of its own (its lines to the
    // server), and libvips keeps idle workers for a while after a batch: how
    // many descriptors are open goes with how many threads are alive. Each
    // thread's share is measured here, on threads of the test's own held
    // alive, and what is counted is what is open beside the threads' shares.
    // On Linux a thread holds none. Threads of libvips may come or go
    // meanwhile: the share is what the descriptors moved by over what the
    // threads moved by, measured again where that is no whole number.
    const auto share_of_a_thread = [&]() -> std::optional<int> {
        constexpr int held = 8;
        const int alone = settled([&] { return descriptors() * 1000 + threads(); });
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::vector<std::thread> holders;
        for (int i = 0; i < held; ++i)
            holders.emplace_back([released] { released.wait(); });
        const int with_held = settled([&] { return descriptors() * 1000 + threads(); });
        release.set_value();
        for (std::thread &holder : holders)
            holder.join();
        const int more_threads = with_held % 1000 - alone % 1000;
        const int more_descriptors = with_held / 1000 - alone / 1000;
        if (more_threads == 0 || more_descriptors % more_threads != 0)
            return std::nullopt;
        return more_descriptors / more_threads;
    };
    std::optional<int> share;
    for (int attempt = 0; attempt < 5 && !share; ++attempt)
        share = share_of_a_thread();
    ASSERT_TRUE(share) << "no thread's share of descriptors could be told";
    const int per_thread = *share;
    const auto open_beside_threads = [&] { return descriptors() - per_thread * threads(); };

    const QStringList first = capture_log([] { run_batch(); });
    ASSERT_EQ(first.last(), QString::fromUtf8(completion_banner));
    ASSERT_EQ(first.filter("ERROR").size(), 1) << first.join('|').toStdString();
    const int after_first = settled(open_beside_threads);
    const QStringList second = capture_log([] { run_batch(); });
    ASSERT_EQ(second.filter("ERROR").size(), 1) << second.join('|').toStdString();
    EXPECT_LE(settled(open_beside_threads), after_first) << per_thread << " descriptors a thread";
}

#ifndef _WIN32  // a descriptor limit of the shell's own
// Out of descriptors, wherever they run out (a picture, a folder, a
// temporary), what is said is the system's own reason.
TEST_F(Robustness, OutOfDescriptorsTheReasonIsTheSystemsOwn)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "out of descriptors, the sanitizers' own runtime fails its checks: it needs descriptors too";
#endif
    for (int i = 0; i < 3; ++i)
        make_picture(in(QStringLiteral("wide%1.png").arg(i)), 1000, 100, Kind::rgba);
    make_picture(in("exact.png"), 780, 100, Kind::rgba);
    QDir().mkpath(in("sub"));
    make_picture(in("sub/photo.jpg"), 1000, 500);
    int failing = 0;
    for (int limit = 6; limit <= 14; ++limit) {
        QProcess batch;
        batch.start("sh", {"-c", QStringLiteral("ulimit -n %1 && exec \"$0\" \"$1\"").arg(limit),
                           QStringLiteral(QUORVEL_BATCH_RUNNER), root()});
        ASSERT_TRUE(batch.waitForFinished(600000));
        const QString log = QString::fromUtf8(batch.readAllStandardOutput());
        for (const QString &line : log.split('\n')) {
            if (!line.startsWith("ERROR") && !line.contains("Unexpected error"))
                continue;
            ++failing;
            EXPECT_TRUE(line.contains("Too many open files")) << limit << ": " << line.toStdString();
            EXPECT_FALSE(line.contains("Bad file descriptor")) << limit << ": " << line.toStdString();
        }
        // Whatever the batch did, nothing was lost.
        EXPECT_TRUE(QFile::exists(in("exact.png")) || QFile::exists(in("exact.jpg"))) << limit;
    }
    EXPECT_GT(failing, 0) << "descriptors never ran out";
}
#endif

#ifndef _WIN32  // a descriptor limit of the shell's own
// Started with too few descriptors for a batch, it says so in one line and
// stops before it touches anything: no folder made, no name repaired, no
// PNG converted, and no library left to end the process on its own.
TEST_F(Robustness, TooFewDescriptorsToStartSaySoInOneLineAndTouchNothing)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "out of descriptors, the sanitizers' own runtime fails its checks: it needs descriptors too";
#endif
    make_picture_as(".jpg", in("jpgnamed.png"), 780, 300);
    make_picture(in("exact.png"), 780, 300, Kind::rgba);
    QDir().mkpath(in("sub"));
    make_picture(in("sub/photo.jpg"), 1000, 500);
    ASSERT_TRUE(QDir(root()).rmdir(QStringLiteral("output_imgs")));
    const auto snapshot = [&] {
        std::map<QString, QByteArray> files;
        for (const QString &file : files_under(root()))
            files[file] = read_all(file);
        return files;
    };
    const auto before = snapshot();
    for (const int limit : {7, 8, 10, 16}) {
        QProcess batch;
        batch.start("sh", {"-c", QStringLiteral("ulimit -n %1 && exec \"$0\" \"$1\"").arg(limit),
                           QStringLiteral(QUORVEL_BATCH_RUNNER), root()});
        ASSERT_TRUE(batch.waitForFinished(600000));
        EXPECT_EQ(batch.exitStatus(), QProcess::NormalExit) << limit;
        EXPECT_EQ(batch.exitCode(), 0) << limit << ": " << batch.readAllStandardError().toStdString();
        QStringList lines = QString::fromUtf8(batch.readAllStandardOutput()).split('\n');
        lines.removeAll(QString());
        lines.replaceInStrings("\r", QString());
        EXPECT_EQ(lines, QStringList{QStringLiteral("---- Unexpected error: cannot start: a batch needs 32 more files "
                                                    "open at once than this process has, which may have %1 (ulimit "
                                                    "-n): Too many open files----")
                                         .arg(limit)})
            << limit;
        EXPECT_TRUE(snapshot() == before) << limit;
        EXPECT_FALSE(QFileInfo::exists(output())) << limit;
    }
}

#ifndef _WIN32  // a descriptor limit of the shell's own
// With few descriptors and many lanes, the lanes fit within what is left:
// fewer start, and results are kept in memory rather than written ahead.
// So a limit that lets the batch start gives the very log two lanes give,
// and one that does not gives the one line that says so; never a failure
// part-way, nor GLib ending the process when a lane's thread cannot make
// its pipes. (Fifteen lanes at 37 to 43 descriptors did either, most runs.)
TEST_F(Robustness, AtALowDescriptorLimitManyLanesGiveTheLogOfTwo)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "out of descriptors, the sanitizers' own runtime fails its checks: it needs descriptors too";
#endif
    for (int i = 0; i < 24; ++i)
        make_picture(in(QStringLiteral("p%1.jpg").arg(i, 2, 10, QLatin1Char('0'))), 900 + 10 * i, 600);
    make_picture_as(".jpg", in("jpgnamed.png"), 900, 300);
    make_picture(in("clear.png"), 1000, 400, Kind::rgba, 30);
    QDir().mkpath(in("sub"));
    make_picture(in("sub/photo.jpg"), 1000, 500);
    const QString pristine = root() + "/pristine";
    ASSERT_TRUE(QDir().mkpath(pristine));
    ASSERT_EQ(QProcess::execute("cp", {"-a", in(""), pristine + "/imgs"}), 0);
    QThread::msleep(120);
    const auto run = [&](int lanes, int limit) {
        QDir(output()).removeRecursively();
        QDir(in("")).removeRecursively();
        EXPECT_EQ(QProcess::execute("cp", {"-a", pristine + "/imgs", in("")}), 0);
        QThread::msleep(120);  // old enough for the lanes to take them
        QProcess batch;
        const QString limited = limit ? QStringLiteral("ulimit -n %1 && ").arg(limit) : QString();
        batch.start("sh", {"-c", limited + "exec \"$0\" \"$1\" --lanes \"$2\"", QStringLiteral(QUORVEL_BATCH_RUNNER),
                           root(), QString::number(lanes)});
        EXPECT_TRUE(batch.waitForFinished(600000));
        EXPECT_EQ(batch.exitStatus(), QProcess::NormalExit) << limit << ": " << batch.readAllStandardError().toStdString();
        EXPECT_EQ(batch.exitCode(), 0) << limit;
        QStringList lines = QString::fromUtf8(batch.readAllStandardOutput()).split('\n');
        lines.removeAll(QString());
        return lines;
    };
    const QStringList two = run(2, 0);
    ASSERT_EQ(two.filter("图片尺寸修改为：780").size(), 27) << two.join('|').toStdString();
    int started = 0;
    for (int limit = 36; limit <= 48; ++limit) {
        const QStringList many = run(16, limit);
        if (many.size() == 1 && many[0].contains("cannot start: a batch needs"))
            continue;
        ++started;
        EXPECT_EQ(many, two) << "ulimit -n " << limit << ": " << many.join('|').toStdString();
    }
    EXPECT_GT(started, 4) << "too few limits let the batch start to show anything";
}
#endif

// Run only by the row below, in a process of its own where nothing has
// read the system's type database yet: with no descriptor left, each check
// says what it found, or why it found nothing.
TEST(ContentCheckWithoutDescriptors, DISABLED_InAProcessOfItsOwn)
{
    const QString folder = qEnvironmentVariable("QUORVEL_CHECKED_FOLDER");
    ASSERT_FALSE(folder.isEmpty());
    const InputFile jpeg(native(folder + "/jpgnamed.png")), gif(native(folder + "/anim.gif"));
    std::vector<int> taken;
    for (int fd; (fd = ::dup(2)) >= 0;)
        taken.push_back(fd);
    const auto type_or_failure = [](const InputFile &file) {
        try {
            return detect_type(file).toStdString();
        } catch (const FileError &e) {
            return std::string(e.what());
        }
    };
    const std::string found[] = {
        "jpeg: " + type_or_failure(jpeg),
        "gif: " + type_or_failure(gif),
        "check: " + failure_message([&] { check_content(native(folder + "/jpgnamed.png")); }),
    };
    for (const int fd : taken)
        ::close(fd);
    for (const std::string &line : found)
        std::cout << line << "\n";
}

// Out of descriptors, the content check never takes "could not read" for
// "no known type": where the type database could not be read, each file
// gets the system's reason and is left as it is. (It once logged "no
// format" for every file, and a JPEG named .png was then converted over
// itself as a PNG.)
TEST_F(Robustness, OutOfDescriptorsTheContentCheckNeverGuessesAType)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "out of descriptors, the sanitizers' own runtime fails its checks: it needs descriptors too";
#endif
    make_picture_as(".jpg", in("jpgnamed.png"), 100, 50);
    write_text(in("anim.gif"), QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14));
    const QByteArray jpeg = read_all(in("jpgnamed.png"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVEL_CHECKED_FOLDER", input());
    child.setProcessEnvironment(environment);
    child.start(QFile::symLinkTarget("/proc/self/exe"),
                {"--gtest_filter=ContentCheckWithoutDescriptors.*", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForFinished(600000));
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    const QString reason = QStringLiteral(": Too many open files");
    for (const QString &line : {"jpeg: cannot read " + in("jpgnamed.png") + reason,
                                "gif: cannot read " + in("anim.gif") + reason,
                                "check: cannot read " + in("jpgnamed.png") + reason})
        EXPECT_TRUE(output.split('\n').contains(line)) << line.toStdString() << "\nin:\n" << output.toStdString();
    EXPECT_EQ(read_all(in("jpgnamed.png")), jpeg);
}
#endif
