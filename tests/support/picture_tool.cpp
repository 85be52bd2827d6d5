// The pictures of the batch that scripts/windows_tests.sh starts with a click
// on the Windows build, and the measures it compares that batch's results
// with the Linux build's by:
//
//   picture_tool fixture <workdir>   makes <workdir>/imgs with the pictures
//   picture_tool facts <file>...     prints "<format> <width> <height>" each
//   picture_tool psnr <a> <b>        prints the PSNR of b against a, in dB
//   picture_tool differing <a> <b>   prints how many pixels of two pictures
//                                    of one size differ in colour
#include "native_paths.h"
#include "pictures.h"

#include <QDir>
#include <QFile>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vips/vips8>

using vips::VImage;

namespace {

// A photo as phones write it: stored on its side, with the EXIF orientation
// that turns it upright.
void phone_photo(const QString &path)
{
    VImage photo = VImage::xyz(1600, 1200)
                       .extract_band(0)
                       .linear(0.15, 10)
                       .bandjoin({VImage::xyz(1600, 1200).extract_band(1).linear(0.2, 20), VImage::black(1600, 1200) + 90})
                       .cast(VIPS_FORMAT_UCHAR)
                       .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    photo.set("orientation", 6);
    photo.jpegsave(vips_name(path).constData(), VImage::option()->set("Q", 90));
}

int fixture(const QString &workdir)
{
    const QString imgs = workdir + QStringLiteral("/imgs");
    // Four folders of 60 characters: past 260 characters in all.
    QString deep = imgs;
    for (char c : {'a', 'b', 'c', 'd'})
        deep += QLatin1Char('/') + QString(60, QLatin1Char(c));
    if (!QDir().mkpath(deep))
        return 1;
    phone_photo(imgs + QStringLiteral("/phone.jpg"));
    make_picture(imgs + QStringLiteral("/alpha.png"), 1000, 600, Kind::rgba, 60, {30, 90, 200});
    make_picture_as(".jpg", imgs + QStringLiteral("/misnamed.png"), 900, 500, Kind::rgb, 0, {40, 160, 40});
    make_picture(imgs + QStringLiteral("/exact.png"), 780, 400, Kind::rgba, 40, {200, 40, 40});
    make_picture(imgs + QStringLiteral("/商品图片.jpg"), 1200, 800, Kind::rgb, 0, {220, 180, 20});
    make_picture(deep + QStringLiteral("/deep.png"), 500, 300, Kind::rgba, 20, {120, 40, 160});
    return 0;
}

double psnr(const QString &a, const QString &b)
{
    const VImage x = VImage::new_from_file(vips_name(a).constData()).cast(VIPS_FORMAT_FLOAT);
    const VImage y = VImage::new_from_file(vips_name(b).constData()).cast(VIPS_FORMAT_FLOAT);
    const VImage d = x - y;
    const double mse = (d * d).avg();
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

// Pixels whose red, green or blue differ; alpha, where one has it, aside.
long differing(const QString &a, const QString &b)
{
    const auto colour = [](const QString &path) {
        const VImage image = VImage::new_from_file(vips_name(path).constData())
                                 .colourspace(VIPS_INTERPRETATION_sRGB);
        return image.extract_band(0, VImage::option()->set("n", 3));
    };
    const VImage x = colour(a), y = colour(b);
    if (x.width() != y.width() || x.height() != y.height())
        return long(x.width()) * x.height();
    const VImage differs = (x != y).bandor();
    return long(differs.avg() / 255.0 * x.width() * x.height() + 0.5);
}

}  // namespace

int main(int argc, char **argv)
{
    if (VIPS_INIT(argv[0]))
        return 1;
    const QString command = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
    if (command == QLatin1String("fixture") && argc == 3)
        return fixture(QFile::decodeName(argv[2]));
    if (command == QLatin1String("facts") && argc >= 3) {
        for (int i = 2; i < argc; ++i) {
            const PictureFacts facts = picture_facts(QFile::decodeName(argv[i]));
            std::printf("%s %d %d\n", facts.format.toUtf8().constData(), facts.width, facts.height);
        }
        return 0;
    }
    if (command == QLatin1String("psnr") && argc == 4) {
        std::printf("%.2f\n", psnr(QFile::decodeName(argv[2]), QFile::decodeName(argv[3])));
        return 0;
    }
    if (command == QLatin1String("differing") && argc == 4) {
        std::printf("%ld\n", differing(QFile::decodeName(argv[2]), QFile::decodeName(argv[3])));
        return 0;
    }
    std::fprintf(stderr, "usage: picture_tool fixture <workdir> | facts <file>... | psnr <a> <b> | differing <a> <b>\n");
    return 2;
}
