#pragma once

#include <QByteArray>
#include <QString>

// Pictures through libvips: header, decode to an exact size, encode, commit.
// Every failure throws std::runtime_error with a one-line message naming the
// file.

// Starts libvips once for the process; every function here calls it.
void start_vips();

// Marks the calling thread as the prefetch thread: its failures are never
// reported, so it leaves libvips' shared error messages to the batch.
void mark_prefetch_thread();

// Pictures larger than this are refused before they are decoded.
constexpr qint64 max_picture_pixels = 178956970;

// The largest width or height a JPEG can have.
constexpr int max_jpeg_side = 65500;

// A picture's upright size (EXIF orientation applied) and what its pixels
// need before they can be written as sRGB.
struct PictureInfo
{
    int width = 0;   // upright
    int height = 0;
    int stored_width = 0;  // as stored in the file
    int stored_height = 0;
    bool swapped = false;  // EXIF orientation turns it by 90 degrees
    bool jpeg = false;     // JPEG, else PNG
    bool needs_colour_transform = false;  // embedded profile, CMYK or YCCK
};

// Reads the header only.
PictureInfo read_picture_info(const QString &path);

enum class Encoding
{
    jpeg_best,      // JPEG at quality 100
    jpeg_default,   // JPEG with the encoder's defaults
    jpeg_on_white,  // JPEG with the encoder's defaults, always RGB
    png_fast,       // PNG with alpha kept, fast to write
};

// What the resize step makes of a picture at a target width: the size and
// encoding of the JPEG it renders.
struct RenderPlan
{
    int width = 0;
    int height = 0;
    Encoding encoding = Encoding::jpeg_best;
};

// The plan for a .png (png true) or .jpg file. Throws, naming the file, when
// the result would be 0 pixels high, too tall for a JPEG or too large.
RenderPlan plan_render(const QString &path, const PictureInfo &info, int target, bool png);

// Decodes the picture upright in sRGB, resamples it to exactly width x height
// and encodes it; JPEG results have any alpha laid on white. Nothing of the
// file stays open afterwards.
QByteArray render_picture(const QString &path, const PictureInfo &info, int width, int height,
                          Encoding encoding);

// The same, always decoding the file now, never taking a prepared result.
QByteArray render_fresh(const QString &path, const PictureInfo &info, int width, int height,
                        Encoding encoding);

// Writes bytes to path so that the path holds either its old content or all
// of the new one. With replace false an existing file is never overwritten.
void commit_file(const QString &path, const QByteArray &bytes, bool replace);
