// The pictures of the batch that scripts/windows_tests.sh starts with a click
// on the Windows build, and the measures it compares that batch's results
// with the Linux build's by:
//
//   picture_tool fixture <workdir>   makes <workdir>/imgs with the pictures
//   picture_tool facts <file>...     prints "<format> <width> <height>" each
//   picture_tool psnr <a> <b>        prints the PSNR of b against a, in dB
//   picture_tool differing <a> <b> [--frame <x> <y> <w> <h> <width>]...
//                              [--side-by-side <out.png>]
//       prints how many pixels of two pictures of one size differ in colour,
//       and where: "<n> pixels differ[, in x <from>-<to>, y <from>-<to>]".
//       A pixel within <width> of the edge of a rectangle given by --frame
//       (where a style draws a control's hover and focus) is not counted
//       but told apart: "(<m> more within the frames)". With --side-by-side,
//       when any pixel is counted, the two pictures are written beside each
//       other, with a third: b, dimmed, its counted pixels in red and its
//       pixels within the frames that differ in orange.
#include "native_paths.h"
#include "pictures.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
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

struct Frame
{
    int x, y, w, h, width;

    bool holds(int px, int py) const
    {
        const bool inside = px >= x && px < x + w && py >= y && py < y + h;
        const bool within_edge = px < x + width || px >= x + w - width || py < y + width || py >= y + h - width;
        return inside && within_edge;
    }
};

VImage colour_of(const QString &path)
{
    const VImage image = VImage::new_from_file(vips_name(path).constData()).colourspace(VIPS_INTERPRETATION_sRGB);
    return image.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_UCHAR);
}

std::vector<unsigned char> pixels_of(const VImage &image)
{
    size_t size = 0;
    void *memory = image.write_to_memory(&size);
    const auto *bytes = static_cast<const unsigned char *>(memory);
    std::vector<unsigned char> out(bytes, bytes + size);
    g_free(memory);
    return out;
}

// Pixels whose red, green or blue differ; alpha, where one has it, aside.
int differing(const QString &a, const QString &b, const std::vector<Frame> &frames, const QString &side_by_side)
{
    const VImage x = colour_of(a), y = colour_of(b);
    if (x.width() != y.width() || x.height() != y.height()) {
        std::printf("%ld pixels differ: the pictures are %dx%d and %dx%d\n", long(x.width()) * x.height(), x.width(),
                    x.height(), y.width(), y.height());
        if (!side_by_side.isEmpty())
            VImage::arrayjoin({x, y}, VImage::option()->set("shim", 10)->set("background", 255))
                .write_to_file(vips_name(side_by_side).constData());
        return 0;
    }
    const int w = x.width(), h = x.height();
    const std::vector<unsigned char> px = pixels_of(x), py = pixels_of(y);
    // 0: equal; 1: differs within a frame; 2: differs and counts.
    std::vector<unsigned char> verdict(size_t(w) * h, 0);
    long counted = 0, in_frames = 0;
    int left = w, right = -1, top = h, bottom = -1;
    for (int row = 0; row < h; ++row)
        for (int column = 0; column < w; ++column) {
            const size_t i = size_t(row) * w + column;
            if (std::memcmp(&px[3 * i], &py[3 * i], 3) == 0)
                continue;
            bool framed = false;
            for (const Frame &frame : frames)
                framed = framed || frame.holds(column, row);
            if (framed) {
                verdict[i] = 1;
                ++in_frames;
                continue;
            }
            verdict[i] = 2;
            ++counted;
            left = std::min(left, column);
            right = std::max(right, column);
            top = std::min(top, row);
            bottom = std::max(bottom, row);
        }
    std::printf("%ld pixels differ", counted);
    if (counted)
        std::printf(", in x %d-%d, y %d-%d", left, right, top, bottom);
    if (in_frames)
        std::printf(" (%ld more within the frames)", in_frames);
    std::printf("\n");
    if (counted && !side_by_side.isEmpty()) {
        const VImage marks = VImage::new_from_memory(verdict.data(), verdict.size(), w, h, 1, VIPS_FORMAT_UCHAR);
        const VImage dimmed = (y * 0.4 + 150).cast(VIPS_FORMAT_UCHAR);
        const VImage marked = (marks == 2).ifthenelse(std::vector<double>{255, 0, 0},
                                                      (marks == 1).ifthenelse(std::vector<double>{255, 150, 0}, dimmed));
        VImage::arrayjoin({x, y, marked}, VImage::option()->set("shim", 10)->set("background", 255))
            .write_to_file(vips_name(side_by_side).constData());
    }
    return 0;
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
    if (command == QLatin1String("differing") && argc >= 4) {
        std::vector<Frame> frames;
        QString side_by_side;
        for (int i = 4; i < argc; ++i) {
            if (!std::strcmp(argv[i], "--frame") && i + 5 < argc) {
                frames.push_back({std::atoi(argv[i + 1]), std::atoi(argv[i + 2]), std::atoi(argv[i + 3]),
                                  std::atoi(argv[i + 4]), std::atoi(argv[i + 5])});
                i += 5;
            } else if (!std::strcmp(argv[i], "--side-by-side") && i + 1 < argc) {
                side_by_side = QFile::decodeName(argv[++i]);
            } else {
                std::fprintf(stderr, "picture_tool differing: unknown option %s\n", argv[i]);
                return 2;
            }
        }
        return differing(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]), frames, side_by_side);
    }
    std::fprintf(stderr, "usage: picture_tool fixture <workdir> | facts <file>... | psnr <a> <b> | differing <a> <b> [--frame <x> <y> <w> <h> <width>]... [--side-by-side <out.png>]\n");
    return 2;
}
