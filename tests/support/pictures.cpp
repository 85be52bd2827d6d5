#include "pictures.h"

#include <QFile>
#include <stdexcept>

using vips::VImage;

namespace {

VImage load(const QString &path)
{
    return VImage::new_from_file(QFile::encodeName(path).constData());
}

VImage to_srgb(VImage image)
{
    if (image.has_alpha())
        image = image.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
    return image.colourspace(VIPS_INTERPRETATION_sRGB);
}

}  // namespace

void make_picture(const QString &path, int w, int h, int bands, int border,
                  std::array<double, 4> colour)
{
    if (VIPS_INIT("quorvel-tests"))
        throw std::runtime_error("cannot start libvips");
    std::vector<double> fill(colour.begin(), colour.begin() + bands);
    if (bands == 2)
        fill = {colour[0], colour[3]};
    VImage image = VImage::black(w, h, VImage::option()->set("bands", bands)).new_from_image(fill);
    if (bands == 4 && border > 0) {
        VImage alpha = (VImage::black(w - 2 * border, h - 2 * border) + 255).embed(border, border, w, h);
        image = image.extract_band(0, VImage::option()->set("n", 3)).bandjoin(alpha);
    }
    image = image.cast(VIPS_FORMAT_UCHAR);
    image = image.copy(VImage::option()->set(
        "interpretation", bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    image.write_to_file(QFile::encodeName(path).constData());
}

PictureFacts picture_facts(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open " + path.toStdString());
    const QByteArray head = file.read(8);
    PictureFacts facts;
    facts.format = head.startsWith("\xff\xd8\xff") ? "jpeg"
        : head.startsWith("\x89PNG\r\n\x1a\n")    ? "png"
                                                  : "other";
    VImage image = load(path);
    facts.width = image.width();
    facts.height = image.height();
    facts.bands = image.bands();
    return facts;
}

std::array<double, 3> pixel_rgb(const QString &path, int x, int y)
{
    const std::vector<double> p = to_srgb(load(path)).getpoint(x, y);
    return {p.at(0), p.at(1), p.at(2)};
}

double mean_difference(const QString &a, const QString &b)
{
    VImage x = to_srgb(load(a)).cast(VIPS_FORMAT_FLOAT);
    VImage y = to_srgb(load(b)).cast(VIPS_FORMAT_FLOAT);
    return (x - y).abs().avg();
}
