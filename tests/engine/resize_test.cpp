#include "batch.h"
#include "imgs_press.h"
#include "pictures.h"
#include "reasons.h"
#include "picture.h"
#include "settings.h"
#include "small_filesystem.h"
#include "stdout_capture.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QThread>
#include <cmath>
#include <QRegularExpression>
#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

struct SizeRow
{
    const char *name;
    int width, height, target;
    QStringList log;          // "{out}" and "{in}" stand for the folders
    const char *result;       // "{out}/name" or "{in}/name", or nullptr for none
    int out_width, out_height;
    const char *format = "jpeg";
    const char *leftover = nullptr;  // a scaled PNG an earlier, failed batch left in output_imgs
};

const QString sized780 = QStringLiteral("图片尺寸修改为：780");
const QString flattened = QStringLiteral("图片格式修改为：jpg");

bool near(const std::array<double, 3> &a, const std::array<double, 3> &b, double tolerance)
{
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance)
            return false;
    return true;
}

std::string str(const std::array<double, 3> &c)
{
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

}  // namespace

namespace {
void PrintTo(const SizeRow &row, std::ostream *out) { *out << row.name; }
}  // namespace

class Sizes : public WorkdirTest, public ::testing::WithParamInterface<SizeRow>
{
};

TEST_P(Sizes, ScaleByTheTruncationRule)
{
    const SizeRow &row = GetParam();
    const QString path = in(QString::fromUtf8(row.name));
    const bool png = path.endsWith(QLatin1String("png"), Qt::CaseInsensitive);
    make_picture_as(png ? ".png" : ".jpg", path, row.width, row.height, png ? Kind::rgba : Kind::rgb, 2);
    if (row.leftover)
        make_picture(out(QString::fromUtf8(row.leftover)), row.out_width, row.out_height, Kind::rgba, 2);
    new_width = row.target;

    const QStringList log = capture_log([&] { ImgsPress::resize_image(native(path)); });
    QStringList expected;
    for (const QString &line : row.log)
        expected << with_folders(line);
    EXPECT_EQ(log, expected);

    if (!row.result) {
        EXPECT_TRUE(entries(output()).isEmpty());
        EXPECT_EQ(entries(input()), QStringList{QString::fromUtf8(row.name)});
        return;
    }
    const QString result = with_folders(QString::fromUtf8(row.result));
    ASSERT_TRUE(QFile::exists(result)) << result.toStdString();
    const PictureFacts facts = picture_facts(result);
    EXPECT_EQ(facts.format, row.format);
    EXPECT_EQ(facts.width, row.out_width);
    EXPECT_EQ(facts.height, row.out_height);
    // Only the result is left: no scaled PNG, no temporary file.
    const QString folder = QFileInfo(result).absolutePath();
    EXPECT_EQ(entries(output()).size() + (folder == output() ? 0 : 1), 1)
        << entries(output()).join(QLatin1Char(',')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, Sizes, ::testing::Values(
    SizeRow{"down.jpg", 1000, 333, 780, {"输出目录：{out}/down.jpg", sized780}, "{out}/down.jpg", 780, 259},
    SizeRow{"tall.jpg", 1001, 999, 780, {"输出目录：{out}/tall.jpg", sized780}, "{out}/tall.jpg", 780, 778},
    SizeRow{"up.jpg", 300, 1001, 780, {"输出目录：{out}/up.jpg", sized780}, "{out}/up.jpg", 780, 2602},
    SizeRow{"narrow.jpg", 975, 650, 500, {"输出目录：{out}/narrow.jpg", "图片尺寸修改为：500"}, "{out}/narrow.jpg", 500, 333},
    SizeRow{"photo.JPG", 975, 650, 780, {"输出目录：{out}/photo.JPG", sized780}, "{out}/photo.JPG", 780, 520},
    SizeRow{"alpha.png", 390, 200, 780, {"输出目录：{out}/alpha.png", sized780, flattened}, "{out}/alpha.jpg", 780, 400},
    SizeRow{"mixed.Png", 1000, 333, 780, {"输出目录：{out}/mixed.Png", sized780, flattened}, "{out}/mixed.jpg", 780, 259},
    SizeRow{"same.jpg", 780, 100, 780, {"图片尺寸正确，未修改"}, "{out}/same.jpg", 780, 100},
    SizeRow{"same.png", 780, 100, 780, {"图片尺寸正确，正在修改图片格式", flattened}, "{in}/same.jpg", 780, 100},
    // A scaled PNG an earlier batch left behind goes once its JPEG is written.
    SizeRow{"b.png", 1000, 500, 780, {"输出目录：{out}/b.png", sized780, flattened}, "{out}/b.jpg", 780, 390, "jpeg", "b.png"},
    // Exactly as tall as a JPEG can be: written, scaled or as it is.
    SizeRow{"edge.jpg", 1, 655, 100, {"输出目录：{out}/edge.jpg", "图片尺寸修改为：100"}, "{out}/edge.jpg", 100, 65500},
    SizeRow{"edge_same.jpg", 100, 65500, 100, {"图片尺寸正确，未修改"}, "{out}/edge_same.jpg", 100, 65500},
    SizeRow{"c.jpeg", 1000, 500, 780, {}, nullptr, 0, 0},
    SizeRow{"flat.jpg", 60000, 1, 780, {"ERROR cannot resize " + QStringLiteral("{in}/flat.jpg") + ": 60000 x 1 at width 780 would be 0 pixels high"}, nullptr, 0, 0},
    // A placeholder in a name is shown as it is, and so are the numbers.
    SizeRow{"x%1y.jpg", 1000, 1, 100, {"ERROR cannot resize " + QStringLiteral("{in}/x%1y.jpg") + ": 1000 x 1 at width 100 would be 0 pixels high"}, nullptr, 0, 0},
    // Taller than a JPEG can hold: decoded and scaled, then refused where the
    // JPEG is written; a PNG's scaled PNG is written and stays.
    SizeRow{"high.jpg", 100, 9000, 780, {"输出目录：{out}/high.jpg", "ERROR cannot write " + QStringLiteral("{out}/high.jpg") + ": 780 x 70200 is taller than the 65500 pixels a JPEG can hold"}, nullptr, 0, 0},
    SizeRow{"high.png", 100, 9000, 780, {"输出目录：{out}/high.png", sized780, "ERROR cannot convert " + QStringLiteral("{out}/high.png") + " to JPEG: 780 x 70200 is taller than the 65500 pixels a JPEG can hold"}, "{out}/high.png", 780, 70200, "png"}),
    [](const auto &row) { return row_name(row.param.name); });

struct AlphaRow
{
    const char *label;
    Kind kind;
    bool transparent_corners;
};

void PrintTo(const AlphaRow &row, std::ostream *out) { *out << row.label; }

class Transparency : public WorkdirTest, public ::testing::WithParamInterface<AlphaRow>
{
};

TEST_P(Transparency, LaidOnWhiteKeepingTheOpaqueColour)
{
    const AlphaRow &row = GetParam();
    const QString path = in(QStringLiteral("t.png"));
    make_picture(path, 400, 200, row.kind, 20, {200, 40, 40});
    const bool grey = row.kind == Kind::grey_alpha;

    capture_log([&] { ImgsPress::resize_image(native(path)); });
    const QString result = out(QStringLiteral("t.jpg"));
    ASSERT_TRUE(QFile::exists(result)) << row.label;
    EXPECT_EQ(entries(output()), QStringList{QStringLiteral("t.jpg")});
    const PictureFacts facts = picture_facts(result);
    EXPECT_EQ(facts.bands, 3) << row.label;
    EXPECT_EQ(facts.width, 780);
    EXPECT_EQ(facts.height, 390);
    const std::array<double, 3> centre = grey ? std::array<double, 3>{200, 200, 200}
                                              : std::array<double, 3>{200, 40, 40};
    const std::array<double, 3> corner = row.transparent_corners ? std::array<double, 3>{255, 255, 255} : centre;
    for (const auto &[x, y] : {std::pair{0, 0}, std::pair{779, 0}, std::pair{0, 389}, std::pair{779, 389}})
        EXPECT_TRUE(near(pixel_rgb(result, x, y), corner, 2)) << row.label << " corner " << str(pixel_rgb(result, x, y));
    EXPECT_TRUE(near(pixel_rgb(result, 390, 195), centre, 6)) << row.label << " centre " << str(pixel_rgb(result, 390, 195));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Transparency, ::testing::Values(
    AlphaRow{"rgba", Kind::rgba, true},
    AlphaRow{"palette with tRNS", Kind::palette, true},
    AlphaRow{"grey with alpha", Kind::grey_alpha, true},
    AlphaRow{"16-bit rgba", Kind::rgba16, true},
    AlphaRow{"rgb", Kind::rgb, false}),
    [](const auto &row) { return row_name(row.param.label); });

using Resize = WorkdirTest;

// Every EXIF orientation, mirrors and the half turn included, comes out as
// the upright picture does.
TEST_F(Resize, ExifOrientationComesOutUpright)
{
    REQUIRE_CORPUS(folder, "exif-orientation");
    for (const char *kind : {"Landscape", "Portrait"}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            const QString name = QStringLiteral("%1_%2.jpg").arg(QString::fromUtf8(kind)).arg(orientation);
            ASSERT_TRUE(QFile::copy(folder + "/" + name, in(name))) << name.toStdString();
        }
    }
    capture_log([] { run_batch(); });

    // Camera data never reaches the output.
    for (const QString &name : entries(output()))
        EXPECT_EQ(jpeg_metadata(out(name)), QStringList()) << name.toStdString();
    for (const char *kind : {"Landscape", "Portrait"}) {
        const QString upright = out(QStringLiteral("%1_1.jpg").arg(QString::fromUtf8(kind)));
        const int height = QString::fromUtf8(kind) == QLatin1String("Landscape") ? 520 : 1170;
        for (int orientation = 2; orientation <= 8; ++orientation) {
            const QString name = out(QStringLiteral("%1_%2.jpg").arg(QString::fromUtf8(kind)).arg(orientation));
            const PictureFacts facts = picture_facts(name);
            EXPECT_EQ(facts.width, 780) << name.toStdString();
            EXPECT_EQ(facts.height, height) << name.toStdString();
            EXPECT_LT(mean_difference(name, upright), 10) << name.toStdString();
        }
    }
}

// A photo that carries EXIF (turned by 90 degrees), XMP and an ICC profile
// comes out upright, in sRGB and with none of them, scaled or at its own
// width; so does a PNG, scaled or converted in place.
TEST_F(Resize, OutputsCarryNoMetadata)
{
    using vips::VImage;
    start_vips();
    VImage photo = VImage::black(400, 200, VImage::option()->set("bands", 3))
                       .new_from_image(std::vector<double>{200, 40, 40})
                       .cast(VIPS_FORMAT_UCHAR)
                       .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    photo.set("orientation", 6);
    const QByteArray xmp("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>");
    vips_image_set_blob_copy(photo.get_image(), "xmp-data", xmp.constData(), size_t(xmp.size()));
    VipsBlob *profile = nullptr;
    ASSERT_EQ(vips_profile_load("srgb", &profile, nullptr), 0);
    size_t profile_length = 0;
    const void *profile_data = vips_blob_get(profile, &profile_length);
    vips_image_set_blob_copy(photo.get_image(), "icc-profile-data", profile_data, profile_length);
    vips_area_unref(VIPS_AREA(profile));
    photo.jpegsave(vips_name(in("tagged.jpg")).constData());
    ASSERT_EQ(jpeg_metadata(in("tagged.jpg")), (QStringList{"exif", "xmp", "icc"}));
    make_picture(in("flat.png"), 200, 100, Kind::rgba, 4);

    for (int width : {780, 200}) {
        new_width = width;
        const QStringList log = capture_log([] { run_batch(); });
        EXPECT_TRUE(log.filter("ERROR").isEmpty()) << log.join('|').toStdString();
        const PictureFacts facts = picture_facts(out("tagged.jpg"));
        EXPECT_EQ(facts.width, width);
        EXPECT_EQ(facts.height, width * 2);
        for (const QString &name : entries(output()))
            EXPECT_EQ(jpeg_metadata(out(name)), QStringList()) << name.toStdString() << " at " << width;
    }
    EXPECT_EQ(entries(input()), (QStringList{"flat.jpg", "tagged.jpg"}));
    EXPECT_EQ(jpeg_metadata(in("flat.jpg")), QStringList());
}

TEST_F(Resize, CmykAndYcckBecomeSrgbWithTheirColours)
{
    REQUIRE_CORPUS(folder, "jpeg-decoder-tests/reftest/images");
    const QStringList names{"mozilla/jpg-cmyk-1", "mozilla/jpg-cmyk-2", "ycck"};
    for (const QString &name : names) {
        const QString copy = in(QFileInfo(name).fileName() + ".jpg");
        ASSERT_TRUE(QFile::copy(folder + "/" + name + ".jpg", copy));
        capture_log([&] { ImgsPress::resize_image(native(copy)); });
        const QString result = out(QFileInfo(name).fileName() + ".jpg");
        const PictureFacts facts = picture_facts(result);
        EXPECT_EQ(facts.bands, 3) << name.toStdString();
        EXPECT_EQ(facts.width, 780) << name.toStdString();
        // The references are a plain conversion without a colour profile, so
        // only a broad match is expected; inverted or unconverted ink is far off.
        EXPECT_TRUE(near(mean_rgb(result), mean_rgb(folder + "/" + name + ".png"), 25))
            << name.toStdString() << " " << str(mean_rgb(result)) << " vs " << str(mean_rgb(folder + "/" + name + ".png"));
    }
}

// A picture that cannot be decoded is not announced: its error line is all
// there is, for a JPEG and for a PNG, scaled or converted in place.
TEST_F(Resize, TruncatedPictureGivesOnlyItsErrorLine)
{
    struct Row { const char *name; int width; Kind kind; QStringList before_error; };
    const Row rows[] = {
        {"cut.jpg", 1200, Kind::rgb, {}},
        {"cut.png", 1200, Kind::rgba, {}},
        {"same.png", 780, Kind::rgba, {"图片尺寸正确，正在修改图片格式"}},
        {"same.jpg", 780, Kind::rgb, {}},
    };
    for (const Row &row : rows) {
        const QString whole = root() + "/whole_" + row.name;
        make_picture(whole, row.width, 800, row.kind, 3);
        cut_short(whole, in(row.name));

        const QStringList log = capture_log([&] { ImgsPress::resize_image(native(in(row.name))); });
        ASSERT_EQ(log.size(), row.before_error.size() + 1) << row.name << ": " << log.join('|').toStdString();
        EXPECT_EQ(log.mid(0, row.before_error.size()), row.before_error) << row.name;
        EXPECT_TRUE(log.last().startsWith(QStringLiteral("ERROR cannot decode ") + in(row.name) + ": "))
            << log.last().toStdString();
    }
    EXPECT_TRUE(entries(output()).isEmpty());
    EXPECT_EQ(entries(input()), (QStringList{"cut.jpg", "cut.png", "same.jpg", "same.png"}));
}

// What stands under a picture's name but is not a regular file gets one
// error line that says so; only a file gone since the walk saw it is passed
// over without a word.
TEST_F(Resize, EntriesThatAreNotFilesGetOneErrorLine)
{
    ASSERT_TRUE(QDir(input()).mkdir("folder.png"));
    struct Row { const char *name; QStringList log; };
    std::vector<Row> rows = {
        {"folder.png", {"ERROR cannot read {in}/folder.png: not a regular file"}},
        {"gone.jpg", {}},
    };
#ifndef _WIN32  // Windows has no FIFOs
    ASSERT_EQ(::mkfifo(QFile::encodeName(in("pipe.jpg")).constData(), 0644), 0);
    rows.push_back({"pipe.jpg", {"ERROR cannot read {in}/pipe.jpg: not a regular file"}});
#endif
    for (const Row &row : rows) {
        QStringList expected;
        for (const QString &line : row.log)
            expected << with_folders(line);
        EXPECT_EQ(capture_log([&] { ImgsPress::resize_image(native(in(row.name))); }), expected) << row.name;
    }
    EXPECT_TRUE(entries(output()).isEmpty());
}

TEST_F(Resize, LaterFileReplacesOutputAndNothingStaleIsServed)
{
    write_text(out(QStringLiteral("a.jpg")), "left over by an earlier batch");
    make_picture(in(QStringLiteral("a.jpg")), 1000, 500, Kind::rgb, 0, {250, 0, 0});
    capture_log([&] { ImgsPress::resize_image(native(in(QStringLiteral("a.jpg")))); });
    EXPECT_TRUE(near(pixel_rgb(out(QStringLiteral("a.jpg")), 100, 100), {250, 0, 0}, 12));

    make_picture(in(QStringLiteral("a.jpg")), 1000, 500, Kind::rgb, 0, {0, 0, 250});
    capture_log([&] { ImgsPress::resize_image(native(in(QStringLiteral("a.jpg")))); });
    EXPECT_TRUE(near(pixel_rgb(out(QStringLiteral("a.jpg")), 100, 100), {0, 0, 250}, 12))
        << str(pixel_rgb(out(QStringLiteral("a.jpg")), 100, 100));
    EXPECT_EQ(entries(output()), QStringList{QStringLiteral("a.jpg")});
}

TEST_F(Resize, InPlaceConversionNeverOverwritesTheUsersJpeg)
{
    make_picture(in(QStringLiteral("a.png")), 780, 300, Kind::rgba, 10);
    make_picture(in(QStringLiteral("a.jpg")), 640, 480);
    const QStringList log = capture_log([&] { ImgsPress::resize_image(native(in(QStringLiteral("a.png")))); });
    ASSERT_EQ(log.size(), 2) << log.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(log[0], QStringLiteral("图片尺寸正确，正在修改图片格式"));
    EXPECT_TRUE(log[1].startsWith(QStringLiteral("ERROR ")) && log[1].contains(in(QStringLiteral("a.png")))
                && log[1].contains(in(QStringLiteral("a.jpg")))) << log[1].toStdString();
    EXPECT_EQ(picture_facts(in(QStringLiteral("a.jpg"))).width, 640);
    EXPECT_EQ(picture_facts(in(QStringLiteral("a.png"))).width, 780);
    EXPECT_EQ(entries(input()), (QStringList{"a.jpg", "a.png"}));
}

// Nothing of the PNG is open when it is deleted: on Windows (and under Wine)
// a file deleted while a handle to it is open stays listed until that handle
// closes, and the next batch would find it still there. Linux counts the
// handles; Windows refuses the deletion, which opens the file sharing
// nothing, while one is open.
TEST_F(Resize, InPlaceConversionClosesThePngBeforeDeletingIt)
{
    make_picture(in("a.png"), 780, 300, Kind::rgba, 10);
    [[maybe_unused]] int open_then = -1;
#ifdef __linux__
    const std::string png = QFile::encodeName(in("a.png")).toStdString();
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step != Step::before_removing)
            return;
        open_then = 0;
        for (const QString &fd : QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName("/proc/self/fd/" + fd).constData(), target, sizeof target);
            // A handle that only names the file (O_PATH) does not keep
            // it open for reading: the deletion holds one itself.
            QFile info("/proc/self/fdinfo/" + fd);
            const bool only_names = info.open(QIODevice::ReadOnly)
                && (QString::fromLatin1(info.readAll()).section("flags:", 1).trimmed().section('\n', 0, 0).toUInt(nullptr, 8)
                    & O_PATH);
            if (n > 0 && std::string(target, std::size_t(n)) == png && !only_names)
                ++open_then;
        }
    });
#endif
    for (const bool prefetched : {false, true}) {
        if (prefetched) {
            make_picture(in("a.png"), 780, 300, Kind::rgba, 10);
            QThread::msleep(120);  // old enough to be read ahead
        }
        open_then = -1;
        const QStringList log = capture_log([&] {
            if (prefetched)
                run_batch();
            else
                ImgsPress::resize_image(native(in("a.png")));
        });
#ifdef __linux__
        EXPECT_EQ(open_then, 0) << (prefetched ? "in a batch" : "alone");
#endif
        EXPECT_TRUE(log.filter(QRegularExpression("^ERROR ")).isEmpty()) << log.join('|').toStdString();
        EXPECT_EQ(entries(input()), QStringList{"a.jpg"});
        QFile::remove(in("a.jpg"));
    }
    set_step_hook_for_testing({});
}

// A file that appears under the in-place JPEG's name after the check, just
// before the JPEG is given its name, is the user's: it stays, and so does the PNG.
TEST_F(Resize, InPlaceConversionKeepsAFileThatAppearsMeanwhile)
{
    make_picture(in(QStringLiteral("a.png")), 780, 300, Kind::rgba, 10);
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step == Step::before_naming && path == native(in(QStringLiteral("a.jpg"))))
            write_text(in(QStringLiteral("a.jpg")), "the user's own file");
    });
    const QStringList log = capture_log([&] { ImgsPress::resize_image(native(in(QStringLiteral("a.png")))); });
    set_step_hook_for_testing({});
    EXPECT_EQ(log, (QStringList{QStringLiteral("图片尺寸正确，正在修改图片格式"),
                                QStringLiteral("ERROR cannot write ") + in(QStringLiteral("a.jpg")) + ": " + reason(Failure::exists)}));
    EXPECT_EQ(read_all(in(QStringLiteral("a.jpg"))), QByteArray("the user's own file"));
    EXPECT_EQ(picture_facts(in(QStringLiteral("a.png"))).width, 780);
    EXPECT_EQ(entries(input()), (QStringList{"a.jpg", "a.png"}));
}

TEST_F(Resize, FailedWriteIsReportedAndLeavesWhatThePngStepWrote)
{
    // A folder where the result should go makes the write fail even as root.
    make_picture(in(QStringLiteral("a.jpg")), 1000, 500);
    make_picture(in(QStringLiteral("b.png")), 1000, 500, Kind::rgba, 5);
    make_picture(in(QStringLiteral("c.png")), 780, 500, Kind::rgba, 5);
    ASSERT_TRUE(QDir(output()).mkpath(QStringLiteral("a.jpg")));
    ASSERT_TRUE(QDir(output()).mkpath(QStringLiteral("b.jpg")));
    ASSERT_TRUE(QDir(input()).mkpath(QStringLiteral("c.jpg")));

    QStringList log = capture_log([&] { ImgsPress::resize_image(native(in(QStringLiteral("a.jpg")))); });
    EXPECT_EQ(log, (QStringList{QStringLiteral("输出目录：") + out(QStringLiteral("a.jpg")),
                                QStringLiteral("ERROR cannot write ") + out(QStringLiteral("a.jpg")) + ": " + reason(Failure::is_folder)}));

    // The scaled PNG is on disk before its size is announced; the JPEG's
    // failure follows.
    log = capture_log([&] { ImgsPress::resize_image(native(in(QStringLiteral("b.png")))); });
    EXPECT_EQ(log, (QStringList{QStringLiteral("输出目录：") + out(QStringLiteral("b.png")), sized780,
                                QStringLiteral("ERROR cannot write ") + out(QStringLiteral("b.jpg")) + ": " + reason(Failure::is_folder)}));
    EXPECT_EQ(picture_facts(out(QStringLiteral("b.png"))).format, "png");

    log = capture_log([&] { ImgsPress::resize_image(native(in(QStringLiteral("c.png")))); });
    EXPECT_EQ(log.size(), 2);
    EXPECT_TRUE(QFile::exists(in(QStringLiteral("c.png"))));
    EXPECT_EQ(entries(output()), (QStringList{"a.jpg", "b.jpg", "b.png"}));
    EXPECT_EQ(entries(input()), (QStringList{"a.jpg", "b.png", "c.jpg", "c.png"}));

    // With nowhere to write at all, the size is never announced.
    QDir(output()).removeRecursively();
    write_text(output(), "not a folder");
    log = capture_log([&] { ImgsPress::resize_image(native(in(QStringLiteral("b.png")))); });
    EXPECT_EQ(log, (QStringList{QStringLiteral("输出目录：") + out(QStringLiteral("b.png")),
                                QStringLiteral("ERROR cannot write ") + out(QStringLiteral("b.png")) + ": " + reason(Failure::not_a_folder)}));
}

TEST_F(Resize, ImageWidthIsReadForEveryFile)
{
    make_picture(in(QStringLiteral("a.jpg")), 1000, 500);
    new_width = 500;
    capture_log([] { run_batch(); });
    EXPECT_EQ(picture_facts(out(QStringLiteral("a.jpg"))).width, 500);
    new_width = 300;
    capture_log([] { run_batch(); });
    EXPECT_EQ(picture_facts(out(QStringLiteral("a.jpg"))).width, 300);
}

// Optimised Huffman tables change the bytes, never the pixels.
TEST(Encoding, OptimisedTablesKeepEveryPixel)
{
    start_vips();
    for (int seed : {1, 2, 3}) {
        vips::VImage image = (vips::VImage::gaussnoise(640, 480, vips::VImage::option()->set("seed", seed)) * 3)
                                 .bandjoin_const({90.0, 200.0})
                                 .cast(VIPS_FORMAT_UCHAR)
                                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        for (int quality : {0, 100}) {
            const QByteArray ours = encode_jpeg_for_testing(image, quality);
            auto *plain_options = vips::VImage::option()->set("strip", true);
            if (quality)
                plain_options->set("Q", quality);
            VipsBlob *blob = image.jpegsave_buffer(plain_options);
            size_t length = 0;
            const void *data = vips_blob_get(blob, &length);
            const QByteArray plain(static_cast<const char *>(data), int(length));
            vips_area_unref(VIPS_AREA(blob));

            EXPECT_LT(ours.size(), plain.size()) << "seed " << seed << " quality " << quality;
            const vips::VImage a = vips::VImage::new_from_buffer(ours.constData(), size_t(ours.size()), "");
            const vips::VImage b = vips::VImage::new_from_buffer(plain.constData(), size_t(plain.size()), "");
            EXPECT_EQ((a == b).min(), 255.0) << "seed " << seed << " quality " << quality;
        }
    }
}

// On a full disk the in-place JPEG cannot be written: the PNG stays, whole,
// and the line says why. Needs a small file system of its own: root only.
TEST_F(Resize, InPlaceConversionOnAFullDiskKeepsThePng)
{
    const QString small = root() + "/small";
    ASSERT_TRUE(QDir().mkpath(small));
    REQUIRE_SMALL_FILESYSTEM(mounted, small, "3m");
    init_settings(native(small));
    ASSERT_TRUE(QDir().mkpath(input()));
    make_picture(in("a.png"), 780, 600, Kind::rgba, 10);
    const QByteArray png = read_all(in("a.png"));
    write_text(small + "/filler", QByteArray(int(mounted.free_bytes()) - 2048, 'x'));

    const QStringList log = capture_log([&] { ImgsPress::resize_image(native(in("a.png"))); });
    const QByteArray png_after = read_all(in("a.png"));
    const QStringList left = entries(input());
    EXPECT_EQ(png_after, png);
    EXPECT_EQ(left, QStringList{"a.png"});
    EXPECT_EQ(log, (QStringList{"图片尺寸正确，正在修改图片格式",
                                "ERROR cannot write " + in("a.jpg") + ": No space left on device"}));
}
