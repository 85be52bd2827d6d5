#pragma once

#include "files.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <stdexcept>
#include <string>
#include <vips/vips8>

// Pictures through libvips: header, plan, decode to an exact size, encode.
// Only reading and computing: nothing here opens or writes a file (the
// caller opens it, through the file layer), and nothing here knows about
// threads.
//
// Every failure here is thrown as a PictureError, converted where this file
// meets libvips and the file layer: libvips' errors, a read of the file that
// fails (with the file layer's message) and the limits below alike.

// Starts libvips once for the process; everything here calls it. Ends the
// process when libvips cannot start.
void start_vips();

// The one failure of this layer. what() is one line of UTF-8 that says what
// failed and why, naming the file where there is one: "cannot decode <path>:
// <why>", "cannot resize <path>: <why>", or the file layer's message for a
// read that failed. Where libvips says why, its words are those it reported
// since the operation began; when another thread used libvips meanwhile,
// they may hold that thread's words too (see pipeline.h for how the batch
// keeps them apart).
class PictureError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Pictures larger than this are refused before they are decoded.
constexpr qint64 max_picture_pixels = 178956970;

// The largest width or height a JPEG can have.
constexpr int max_jpeg_side = 65500;

// An open file, read as a picture. Everything is read through the file's
// one handle, so the file that was checked is the file decoded. It must not
// outlive the file it is given.
class PictureFile
{
public:
    explicit PictureFile(const InputFile &file) : file_(file) {}
    explicit PictureFile(const InputFile &&) = delete;  // it would outlive a temporary

    const NativePath &path() const { return file_.path(); }
    const InputFile &file() const { return file_; }
    // A fresh libvips source over the file, from its start. Use one at a time.
    vips::VSource source() const;
    // Why the last source could not read the file, or empty.
    const std::string &read_failure() const { return read_failure_; }

private:
    const InputFile &file_;
    mutable std::string read_failure_;
};

// A picture's upright size (EXIF orientation applied) and what its pixels
// need before they can be written as sRGB.
struct PictureInfo
{
    int width = 0;   // upright
    int height = 0;
    int stored_width = 0;  // as stored in the file
    int stored_height = 0;
    bool swapped = false;  // EXIF orientation turns it by 90 degrees
    bool jpeg = false;     // JPEG, else PNG, as libvips' loader found it
    bool needs_colour_transform = false;  // embedded profile, CMYK or YCCK
    // Memory the decoder holds for the whole picture at once: an interlaced
    // PNG is decoded whole, a progressive JPEG keeps all its coefficients.
    // 0 for pictures decoded a strip at a time.
    qint64 whole_picture_bytes = 0;
};

// Reads the header (and, for a JPEG, its markers). Throws PictureError for a
// file that is not a readable picture or is too large.
PictureInfo read_picture_info(PictureFile &file);

// What rendering a picture will cost, as its first bytes tell, without
// libvips: enough to choose which of many pictures to start first and to
// set aside the memory of its whole picture before it is opened.
struct PictureCost
{
    // Work in no unit, comparable between pictures: pixels, weighted by how
    // slowly their kind decodes (a PNG's samples inflated one by one, a
    // progressive JPEG's scans).
    double work = 0;
    // PictureInfo::whole_picture_bytes as read_picture_info will find it,
    // or more (a palette PNG counts as RGBA).
    qint64 whole_picture_bytes = 0;
};

// The cost of a JPEG or PNG from its signature and frame or IHDR header;
// nothing for a file that is neither, or whose header cannot be read there
// (left for the decoder to say why). Throws FileError when a read fails.
PictureCost read_picture_cost(const InputFile &file);

enum class Encoding
{
    jpeg_best,      // JPEG at quality 100
    jpeg_default,   // JPEG with the encoder's default quality
    jpeg_on_white,  // JPEG with the encoder's default quality, always RGB
    png_fast,       // PNG with alpha kept, fast to write
    decode_only,    // decoded and resampled to prove it can be, nothing encoded
};

// What the resize step makes of a picture at a target width.
struct RenderPlan
{
    int width = 0;
    int height = 0;
    Encoding encoding = Encoding::jpeg_best;
    // The result is taller than a JPEG can hold: it is rendered (as a PNG,
    // or only decoded), and the JPEG is refused when it is written.
    bool too_tall = false;

    bool operator==(const RenderPlan &o) const
    {
        return width == o.width && height == o.height && encoding == o.encoding && too_tall == o.too_tall;
    }
};

// The plan for a .png (png true) or .jpg file. Throws PictureError when the
// result would be 0 pixels high or have too many pixels.
RenderPlan plan_render(const NativePath &path, const PictureInfo &info, int target, bool png);

// The message for a result too tall to be a JPEG.
QString too_tall_reason(int width, int height);

// Decodes the picture upright in sRGB, resamples it to exactly width x height
// and encodes it; JPEG results have any alpha laid on white and optimised
// Huffman tables. Throws PictureError.
QByteArray render_picture(PictureFile &file, const PictureInfo &info, int width, int height,
                          Encoding encoding);
