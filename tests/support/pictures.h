#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <vips/vips8>

// Pictures made and measured with libvips, for tests.

enum class Kind
{
    grey,        // 1 band
    grey_alpha,  // 2 bands
    rgb,         // 3 bands
    rgba,        // 4 bands
    rgba16,      // 4 bands, 16 bits per sample
    palette,     // RGBA written as a palette PNG with a tRNS entry
};

// Writes a w x h picture filled with `colour`; the format follows the
// extension. Kinds with alpha get a fully transparent border of `border`
// pixels around an opaque centre.
void make_picture(const QString &path, int w, int h, Kind kind = Kind::rgb, int border = 0,
                  std::array<double, 3> colour = {200, 40, 40});

// The same, written in the format of `format` (".jpg" or ".png") whatever
// the extension of `path`: a picture under another type's name.
void make_picture_as(const char *format, const QString &path, int w, int h, Kind kind = Kind::rgb,
                     int border = 0, std::array<double, 3> colour = {200, 40, 40});

// Writes a w x h RGB PNG of one grey, stored without compression, so that
// its size depends only on its pixel count: two of other greys are the
// same size. It is written over whatever bytes stand at path, without
// cutting the file short first, so that one rewrites the other in place.
void write_stored_png(const QString &path, int w, int h, double grey);

// Writes the first 80 % of the file `whole` as `path`: a picture cut short.
void cut_short(const QString &whole, const QString &path);

// A valid PNG header claiming w x h RGB pixels, followed by a short IDAT.
QByteArray png_claiming(quint32 w, quint32 h);

// Which metadata a JPEG file carries in its segments before the first scan:
// any of "exif", "xmp" and "icc".
QStringList jpeg_metadata(const QString &path);

// A written picture's facts.
struct PictureFacts
{
    QString format;  // "jpeg", "png" or "other", by magic bytes
    int width = 0;
    int height = 0;
    int bands = 0;
};

PictureFacts picture_facts(const QString &path);

// The colour of pixel (x, y) as sRGB (alpha laid on white).
std::array<double, 3> pixel_rgb(const QString &path, int x, int y);

// The mean colour of a picture as sRGB (alpha laid on white).
std::array<double, 3> mean_rgb(const QString &path);

// Mean absolute difference of two same-sized pictures, per sample, 0..255.
double mean_difference(const QString &a, const QString &b);
