/*
 * Makes pictures and deliberately odd image files for tests, and measures pictures read back from
 * disk. Work that needs libvips starts the library itself, so callers need no set-up and no order
 * of calls. The colour measures share one path: the file is loaded, its alpha laid on white and
 * the result brought to sRGB, which puts grey, palette and 16-bit pictures on one 0..255 scale.
 * PNG claims, cut files and JPEG segments are handled as plain bytes instead, since they must be
 * built or read without a decoder's interpretation.
 */
#include "pictures.h"

#include "native_paths.h"

#include <QFile>
#include <QtEndian>
#include <stdexcept>

using vips::VImage;

namespace {

// Run before each use of libvips; once the library is up, initialising it again does nothing and
// succeeds.
void start()
{
    if (VIPS_INIT("quorvel-tests"))
        throw std::runtime_error("cannot start libvips");
}

VImage load(const QString &path)
{
    start();
    return VImage::new_from_file(vips_name(path).constData());
}

VImage to_srgb(VImage image)
{
    // The conversion comes before the flattening because 255 is white only on the 8-bit scale: on
    // 16-bit samples it would be nearly black.
    if (image.has_alpha()) {
        image = image.colourspace(image.bands() == 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
        image = image.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
    }
    return image.colourspace(VIPS_INTERPRETATION_sRGB);
}

std::array<double, 3> first_three(const std::vector<double> &v)
{
    return {v.at(0), v.at(1), v.at(2)};
}

quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (unsigned char byte : data) {
        crc ^= byte;
        // Eight shifts per byte, low bit first. 0u - (crc & 1u) is all ones when the low bit is
        // set and zero otherwise, so the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray png_chunk(const char *type, const QByteArray &data)
{
    // The length counts the data alone, while the CRC covers the type too: for IHDR that is 13
    // against 17 bytes.
    QByteArray length(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), length.data());
    const QByteArray body = QByteArray(type) + data;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(crc32(body), crc.data());
    return length + body + crc;
}

}  // namespace

QByteArray png_claiming(quint32 w, quint32 h)
{
    QByteArray ihdr(13, '\0');
    qToBigEndian<quint32>(w, ihdr.data());
    qToBigEndian<quint32>(h, ihdr.data() + 4);
    ihdr[8] = 8;  // bit depth
    ihdr[9] = 2;  // RGB
    // qCompress puts a four-byte size before the zlib stream, which PNG does not have, hence
    // mid(4). The signature's length is given because its bytes are not meant as text.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr)
        + png_chunk("IDAT", qCompress(QByteArray(1000, '\0')).mid(4)) + png_chunk("IEND", {});
}

void write_stored_png(const QString &path, int w, int h, double grey)
{
    start();
    VipsBlob *blob = (VImage::black(w, h, VImage::option()->set("bands", 3)) + grey)
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                         .pngsave_buffer(VImage::option()->set("compression", 0));
    // The bytes are copied out of the blob before its reference is dropped.
    size_t length = 0;
    const void *data = vips_blob_get(blob, &length);
    const QByteArray bytes(static_cast<const char *>(data), int(length));
    vips_area_unref(VIPS_AREA(blob));
    // ReadWrite keeps the existing bytes, where WriteOnly alone would empty the file on opening. A
    // longer old file therefore keeps its tail.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

void make_picture(const QString &path, int w, int h, Kind kind, int border,
                  std::array<double, 3> colour)
{
    start();
    const bool grey = kind == Kind::grey || kind == Kind::grey_alpha;
    const bool alpha = kind != Kind::grey && kind != Kind::rgb;
    std::vector<double> fill = grey ? std::vector<double>{colour[0]}
                                    : std::vector<double>{colour[0], colour[1], colour[2]};
    VImage image = VImage::black(w, h).new_from_image(fill).cast(VIPS_FORMAT_UCHAR);
    if (alpha) {
        // For 1000 x 600 with border 60, an opaque 880 x 480 centre is set at (60, 60); embed
        // fills the rest with 0, transparent. The border must stay below half the shorter side.
        VImage opaque = (VImage::black(w - 2 * border, h - 2 * border) + 255).cast(VIPS_FORMAT_UCHAR);
        image = image.bandjoin(opaque.embed(border, border, w, h));
    }
    image = image.copy(VImage::option()->set(
        "interpretation", grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    std::string name = vips_name(path).toStdString();
    // 257 maps the 8-bit range exactly onto 16 bits: 255 becomes 65535, and 200 becomes 51400.
    if (kind == Kind::rgba16)
        image = (image.cast(VIPS_FORMAT_USHORT) * 257)
                    .cast(VIPS_FORMAT_USHORT)
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    // libvips reads save options from brackets after the file name.
    if (kind == Kind::palette)
        name += "[palette]";
    image.write_to_file(name.c_str());
}

void make_picture_as(const char *format, const QString &path, int w, int h, Kind kind, int border,
                     std::array<double, 3> colour)
{
    const QString made = path + QStringLiteral(".made") + QString::fromUtf8(format);
    make_picture(made, w, h, kind, border, colour);
    // QFile::rename does not replace an existing file, so the old one goes first.
    QFile::remove(path);
    if (!QFile::rename(made, path))
        throw std::runtime_error("cannot rename " + made.toStdString());
}

namespace {

QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open " + path.toStdString());
    return file.readAll();
}

}  // namespace

void cut_short(const QString &whole, const QString &path)
{
    const QByteArray bytes = read_file(whole);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes.left(bytes.size() * 8 / 10)) < 0)
        throw std::runtime_error("cannot write " + path.toStdString());
}

QStringList jpeg_metadata(const QString &path)
{
    const QByteArray bytes = read_file(path);
    QStringList found;
    // Skips the two-byte start-of-image marker.
    int at = 2;
    while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xff) {
        const int marker = static_cast<unsigned char>(bytes[at + 1]);
        // Start of scan or end of image: no more header segments to walk.
        if (marker == 0xda || marker == 0xd9)
            break;
        // The big-endian length includes its own two bytes but not the marker: a length of 16
        // means 14 bytes of body and a step of 18.
        const int length = (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
        const QByteArray body = bytes.mid(at + 4, length - 2);
        if (marker == 0xe1 && body.startsWith(QByteArray("Exif\0\0", 6)))
            found << QStringLiteral("exif");
        if (marker == 0xe1 && body.startsWith("http://ns.adobe.com/xap/1.0/"))
            found << QStringLiteral("xmp");
        if (marker == 0xe2 && body.startsWith("ICC_PROFILE"))
            found << QStringLiteral("icc");
        at += 2 + length;
    }
    // A large ICC profile is split over several segments, each of which adds an entry.
    found.removeDuplicates();
    return found;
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
    return first_three(to_srgb(load(path)).getpoint(x, y));
}

std::array<double, 3> mean_rgb(const QString &path)
{
    VImage image = to_srgb(load(path));
    std::vector<double> means;
    for (int b = 0; b < 3; ++b)
        means.push_back(image.extract_band(b).avg());
    return first_three(means);
}

// Averages over pixels and bands alike: a difference of 30 in red alone, everywhere, gives 10.
double mean_difference(const QString &a, const QString &b)
{
    VImage x = to_srgb(load(a)).cast(VIPS_FORMAT_FLOAT);
    VImage y = to_srgb(load(b)).cast(VIPS_FORMAT_FLOAT);
    return (x - y).abs().avg();
}
