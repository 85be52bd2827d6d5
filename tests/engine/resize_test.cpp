#include "batch.h"
#include "imgs_press.h"
#include "pictures.h"
#include "settings.h"
#include "stdout_capture.h"
#include "workdir.h"

#include <cmath>

namespace {

struct SizeRow
{
    const char *name;
    int width, height, target;
    QStringList log;          // "{out}/" and "{in}/" stand for the folders
    const char *result;       // "{out}/name" or "{in}/name"
    int out_width, out_height;
};

QString expand(QString text, const QString &in, const QString &out)
{
    return text.replace(QStringLiteral("{out}/"), out + QLatin1Char('/')).replace(QStringLiteral("{in}/"), in + QLatin1Char('/'));
}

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
    make_picture(path + (png ? ".png" : ".jpg"), row.width, row.height, png ? Kind::rgba : Kind::rgb, 2);
    QFile::rename(path + (png ? ".png" : ".jpg"), path);
    new_width = row.target;

    const QStringList log = capture_log([&] { ImgsPress::resize_image(path); });
    QStringList expected;
    for (const QString &line : row.log)
        expected << expand(line, inputdir, outputdir);
    EXPECT_EQ(log, expected);

    if (!row.result) {
        EXPECT_TRUE(entries(outputdir).isEmpty());
        EXPECT_EQ(entries(inputdir), QStringList{QString::fromUtf8(row.name)});
        return;
    }
    const QString result = expand(QString::fromUtf8(row.result), inputdir, outputdir);
    const PictureFacts facts = picture_facts(result);
    EXPECT_EQ(facts.format, "jpeg");
    EXPECT_EQ(facts.width, row.out_width);
    EXPECT_EQ(facts.height, row.out_height);
    // Only the result is left: no scaled PNG, no temporary file.
    const QString folder = QFileInfo(result).absolutePath();
    EXPECT_EQ(entries(outputdir).size() + (folder == outputdir ? 0 : 1), 1)
        << entries(outputdir).join(QLatin1Char(',')).toStdString();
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
    SizeRow{"c.jpeg", 1000, 500, 780, {}, nullptr, 0, 0},
    SizeRow{"flat.jpg", 60000, 1, 780, {"ERROR cannot resize " + QStringLiteral("{in}/flat.jpg") + ": 60000 x 1 at width 780 would be 0 pixels high"}, nullptr, 0, 0}),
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

    capture_log([&] { ImgsPress::resize_image(path); });
    const QString result = out(QStringLiteral("t.jpg"));
    ASSERT_TRUE(QFile::exists(result)) << row.label;
    EXPECT_EQ(entries(outputdir), QStringList{QStringLiteral("t.jpg")});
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

TEST_F(Resize, ExifOrientationComesOutUpright)
{
    REQUIRE_CORPUS(folder, "exif-orientation");
    for (const char *name : {"Landscape_1.jpg", "Landscape_6.jpg", "Landscape_8.jpg", "Portrait_1.jpg", "Portrait_5.jpg"})
        ASSERT_TRUE(QFile::copy(folder + "/" + name, in(QString::fromUtf8(name))));
    capture_log([] { run_batch(); });

    for (const char *name : {"Landscape_6.jpg", "Landscape_8.jpg"}) {
        const PictureFacts facts = picture_facts(out(QString::fromUtf8(name)));
        EXPECT_EQ(facts.width, 780) << name;
        EXPECT_EQ(facts.height, 520) << name;
        EXPECT_LT(mean_difference(out(QString::fromUtf8(name)), out(QStringLiteral("Landscape_1.jpg"))), 10) << name;
    }
    const PictureFacts portrait = picture_facts(out(QStringLiteral("Portrait_5.jpg")));
    EXPECT_EQ(portrait.width, 780);
    EXPECT_EQ(portrait.height, 1170);
    EXPECT_LT(mean_difference(out(QStringLiteral("Portrait_5.jpg")), out(QStringLiteral("Portrait_1.jpg"))), 10);
}

TEST_F(Resize, CmykAndYcckBecomeSrgbWithTheirColours)
{
    REQUIRE_CORPUS(folder, "jpeg-decoder-tests/reftest/images");
    const QStringList names{"mozilla/jpg-cmyk-1", "mozilla/jpg-cmyk-2", "ycck"};
    for (const QString &name : names) {
        const QString copy = in(QFileInfo(name).fileName() + ".jpg");
        ASSERT_TRUE(QFile::copy(folder + "/" + name + ".jpg", copy));
        capture_log([&] { ImgsPress::resize_image(copy); });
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

TEST_F(Resize, TruncatedPictureGivesOneErrorLineAndNoFile)
{
    make_picture(in(QStringLiteral("whole.jpg")), 1200, 800);
    QFile whole(in(QStringLiteral("whole.jpg")));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    write_text(in(QStringLiteral("cut.jpg")), whole.read(whole.size() / 2));

    const QStringList log = capture_log([&] { ImgsPress::resize_image(in(QStringLiteral("cut.jpg"))); });
    ASSERT_EQ(log.size(), 2) << log.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(log[1].startsWith(QStringLiteral("ERROR cannot decode ") + in(QStringLiteral("cut.jpg")))) << log[1].toStdString();
    EXPECT_TRUE(entries(outputdir).isEmpty());
}

TEST_F(Resize, LaterFileReplacesOutputAndNothingStaleIsServed)
{
    write_text(out(QStringLiteral("a.jpg")), "left over by an earlier batch");
    make_picture(in(QStringLiteral("a.jpg")), 1000, 500, Kind::rgb, 0, {250, 0, 0});
    capture_log([&] { ImgsPress::resize_image(in(QStringLiteral("a.jpg"))); });
    EXPECT_TRUE(near(pixel_rgb(out(QStringLiteral("a.jpg")), 100, 100), {250, 0, 0}, 12));

    make_picture(in(QStringLiteral("a.jpg")), 1000, 500, Kind::rgb, 0, {0, 0, 250});
    capture_log([&] { ImgsPress::resize_image(in(QStringLiteral("a.jpg"))); });
    EXPECT_TRUE(near(pixel_rgb(out(QStringLiteral("a.jpg")), 100, 100), {0, 0, 250}, 12))
        << str(pixel_rgb(out(QStringLiteral("a.jpg")), 100, 100));
    EXPECT_EQ(entries(outputdir), QStringList{QStringLiteral("a.jpg")});
}

TEST_F(Resize, InPlaceConversionNeverOverwritesTheUsersJpeg)
{
    make_picture(in(QStringLiteral("a.png")), 780, 300, Kind::rgba, 10);
    make_picture(in(QStringLiteral("a.jpg")), 640, 480);
    const QStringList log = capture_log([&] { ImgsPress::resize_image(in(QStringLiteral("a.png"))); });
    ASSERT_EQ(log.size(), 2) << log.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(log[0], QStringLiteral("图片尺寸正确，正在修改图片格式"));
    EXPECT_TRUE(log[1].startsWith(QStringLiteral("ERROR ")) && log[1].contains(in(QStringLiteral("a.png")))
                && log[1].contains(in(QStringLiteral("a.jpg")))) << log[1].toStdString();
    EXPECT_EQ(picture_facts(in(QStringLiteral("a.jpg"))).width, 640);
    EXPECT_EQ(picture_facts(in(QStringLiteral("a.png"))).width, 780);
    EXPECT_EQ(entries(inputdir), (QStringList{"a.jpg", "a.png"}));
}

TEST_F(Resize, FailedWriteIsReportedAndLeavesWhatThePngStepWrote)
{
    // A folder where the result should go makes the write fail even as root.
    make_picture(in(QStringLiteral("a.jpg")), 1000, 500);
    make_picture(in(QStringLiteral("b.png")), 1000, 500, Kind::rgba, 5);
    make_picture(in(QStringLiteral("c.png")), 780, 500, Kind::rgba, 5);
    ASSERT_TRUE(QDir(outputdir).mkpath(QStringLiteral("a.jpg")));
    ASSERT_TRUE(QDir(outputdir).mkpath(QStringLiteral("b.jpg")));
    ASSERT_TRUE(QDir(inputdir).mkpath(QStringLiteral("c.jpg")));

    QStringList log = capture_log([&] { ImgsPress::resize_image(in(QStringLiteral("a.jpg"))); });
    EXPECT_EQ(log.size(), 2);
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("ERROR cannot write ") + out(QStringLiteral("a.jpg")))) << log.last().toStdString();

    log = capture_log([&] { ImgsPress::resize_image(in(QStringLiteral("b.png"))); });
    EXPECT_EQ(log.size(), 3);
    EXPECT_TRUE(log.last().startsWith(QStringLiteral("ERROR cannot write ") + out(QStringLiteral("b.jpg")))) << log.last().toStdString();
    EXPECT_EQ(picture_facts(out(QStringLiteral("b.png"))).format, "png");

    log = capture_log([&] { ImgsPress::resize_image(in(QStringLiteral("c.png"))); });
    EXPECT_EQ(log.size(), 2);
    EXPECT_TRUE(QFile::exists(in(QStringLiteral("c.png"))));
    EXPECT_EQ(entries(outputdir), (QStringList{"a.jpg", "b.jpg", "b.png"}));
    EXPECT_EQ(entries(inputdir), (QStringList{"a.jpg", "b.png", "c.jpg", "c.png"}));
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
