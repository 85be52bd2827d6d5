#include "picture.h"

#include "jpeg_markers.h"
#include "paths.h"
#include "resample.h"
#include "test_hooks.h"

#include <QStringList>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using vips::VError;
using vips::VImage;

namespace {

// libpng gives the reason a PNG cannot be read as a warning, not as an
// error: it is kept here and added to the failure's message.
std::mutex warnings_mutex;
std::vector<std::string> recent_warnings;

void keep_warning(const gchar *, GLogLevelFlags, const gchar *text, gpointer)
{
    // "error in tile x y" only says where a failure struck, not why.
    if (!text || g_str_has_prefix(text, "error in tile"))
        return;
    std::lock_guard<std::mutex> lock(warnings_mutex);
    if (recent_warnings.size() < 16)
        recent_warnings.emplace_back(text);
}

// libvips sizes the buffers of every sink, and the line cache behind a
// sequential decoder, from one tile height: 128 lines by default, room for
// a picture rendered on many threads at once. A lane renders its picture
// on one thread, and 16 lines (the height libvips works in strips of
// anyway) keep what each lane touches within its core's cache: the same
// pixels, and on 310 phone photos at 15 lanes 9 % less time and a fifth
// less memory. libvips takes the height only as a command-line option, so
// it is given one; a libvips without it keeps its own height.
void render_in_strips_of(int lines)
{
    std::string program("quorvel");
    std::string height = "--vips-tile-height=" + std::to_string(lines);
    char *argv[] = {&program[0], &height[0]};
    int argc = 2;
    char **args = argv;
    GOptionContext *context = g_option_context_new(nullptr);
    GOptionGroup *group = g_option_group_new("vips", "", "", nullptr, nullptr);
    vips_add_option_entries(group);
    g_option_context_set_main_group(context, group);
    g_option_context_parse(context, &argc, &args, nullptr);
    g_option_context_free(context);
}

}  // namespace

void start_vips()
{
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef __GLIBC__
        // Every picture allocates and frees buffers of up to a megabyte or
        // so, thousands of small blocks and a few large ones. The buffers
        // stay in the heap (glibc's default hands them back to the kernel
        // at once, and the next picture pays for fresh zeroed pages again);
        // past two megabytes (a progressive JPEG's coefficients, a PNG
        // decoded whole) a block is mapped on its own and goes back to the
        // kernel as it is freed, so that what one large picture held is not
        // kept for the rest of the batch. Two arenas rather than one: with
        // a lane a core, a single arena's lock made the lanes wait for each
        // other (a quarter of their switches off the processor on 15 cores
        // were that lock); every further arena keeps a heap of its own that
        // grows with the number of pictures (500 phone photos peaked 1.19x
        // as high as 50 with four arenas, 1.08x with two, 1.03x with one).
        mallopt(M_ARENA_MAX, 2);
        mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
#endif
        if (VIPS_INIT("quorvel"))
            vips_error_exit("cannot start libvips");
        // A file replaced on disk between two batches must be decoded again,
        // never served from the operation cache.
        vips_cache_set_max(0);
        // A batch decodes as many pictures at once as there are cores, one
        // on each lane (see pipeline.h); more threads per picture would only
        // contend for them.
        vips_concurrency_set(1);
        render_in_strips_of(16);
        // JPEG and PNG are all this program reads. Every other decoder stays
        // shut, so a file of another kind under a .jpg or .png name is
        // refused rather than handed to a loader nobody meant to run.
        vips_operation_block_set("VipsForeignLoad", TRUE);
        vips_operation_block_set("VipsForeignLoadJpeg", FALSE);
        vips_operation_block_set("VipsForeignLoadPng", FALSE);
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, keep_warning, nullptr);
    });
}

namespace {

void begin_vips_work()
{
    start_vips();
    vips_error_clear();
    std::lock_guard<std::mutex> lock(warnings_mutex);
    recent_warnings.clear();
}

// Every throw of this file goes through here, so that it throws nothing but
// PictureError.
[[noreturn]] void refuse(const QString &text)
{
    throw PictureError(text.toUtf8().toStdString());
}

[[noreturn]] void refuse(std::initializer_list<MessagePiece> pieces)
{
    refuse(message(pieces));
}

// The reasons of a failure, each said once, for one line.
class Reasons
{
public:
    void add(const QString &line)
    {
        const QString text = line.trimmed();
        if (text.isEmpty())
            return;
        for (const QString &known : lines_) {
            if (known.contains(text))
                return;
        }
        lines_ << text;
    }
    // libvips' message, a line at a time.
    void add_lines(const VError &error)
    {
        for (const QString &line : QString::fromUtf8(error.what()).split(QLatin1Char('\n')))
            add(line);
    }
    bool empty() const { return lines_.isEmpty(); }
    QString joined() const { return lines_.join(QStringLiteral("; ")); }

private:
    QStringList lines_;
};

// Throws the failure of a libvips operation on this file: libvips' own
// lines, then any decoder warnings they do not already say, on one line.
[[noreturn]] void fail_vips(const PictureFile &file, const VError &error)
{
    Reasons reasons;
    // A failed read says why in the file layer's words, the system's reason
    // included; libvips itself only knows that a read failed.
    if (!file.read_failure().empty())
        reasons.add(QString::fromStdString(file.read_failure()));
    reasons.add_lines(error);
    {
        std::lock_guard<std::mutex> lock(warnings_mutex);
        for (const std::string &warning : recent_warnings)
            reasons.add(QString::fromStdString(warning));
        recent_warnings.clear();
    }
    vips_error_clear();
    if (reasons.empty()) {
        // The decoder said nothing: say what it was asked to read.
        char head[2] = {0, 0};
        try {
            file.file().read_at(0, head, sizeof head);
        } catch (const FileError &e) {
            refuse(QString::fromUtf8(e.what()));
        }
        const bool jpeg = static_cast<unsigned char>(head[0]) == 0xff && static_cast<unsigned char>(head[1]) == 0xd8;
        reasons.add(jpeg ? QStringLiteral("not a readable JPEG") : QStringLiteral("not a readable PNG"));
    }
    refuse({"cannot decode ", file.path(), ": ", reasons.joined()});
}

QByteArray take_blob(VipsBlob *blob)
{
    size_t length = 0;
    const void *data = vips_blob_get(blob, &length);
    QByteArray bytes(static_cast<const char *>(data), static_cast<int>(length));
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

// 8-bit sRGB or greyscale, as JPEG can hold it.
VImage to_eight_bit(VImage image)
{
    const VipsInterpretation kind = image.interpretation();
    if (image.format() == VIPS_FORMAT_UCHAR
        && (kind == VIPS_INTERPRETATION_sRGB || kind == VIPS_INTERPRETATION_B_W))
        return image;
    const bool grey = kind == VIPS_INTERPRETATION_B_W || kind == VIPS_INTERPRETATION_GREY16
        || image.bands() - (image.has_alpha() ? 1 : 0) == 1;
    return image.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
}

VImage on_white(VImage image, bool force_rgb)
{
    image = to_eight_bit(image);
    if (image.has_alpha())
        image = image.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
    if (force_rgb && image.bands() == 1)
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    return image;
}

qint64 bytes_per_sample(VipsBandFormat format)
{
    return qint64(vips_format_sizeof(format));
}

}  // namespace

namespace {

// Where a source made by PictureFile::source() stands in the file.
struct SourceCursor
{
    const InputFile *file;
    std::string *failure;  // the read failure's message, for fail_vips
    gint64 position = 0;
};

gint64 read_file(SourceCursor *cursor, void *buffer, gint64 length)
{
    try {
        const std::size_t n = cursor->file->read_at(std::uint64_t(cursor->position), static_cast<char *>(buffer),
                                                    std::size_t(length));
        cursor->position += gint64(n);
        return gint64(n);
    } catch (const FileError &e) {
        *cursor->failure = e.what();
        return -1;
    }
}

gint64 seek_file(SourceCursor *cursor, gint64 offset, int whence)
{
    gint64 base = 0;
    if (whence == SEEK_CUR) {
        base = cursor->position;
    } else if (whence == SEEK_END) {
        try {
            base = cursor->file->id().size;
        } catch (const FileError &e) {
            *cursor->failure = e.what();
            return -1;
        }
    }
    if (base + offset < 0)
        return -1;
    cursor->position = base + offset;
    return cursor->position;
}

// A custom source whose reads and seeks call the file layer directly. The
// custom source libvips has hands each read to its handlers as a signal,
// and GLib emits every signal under one lock for the whole process: the
// decoders read 4 KB at a time, so on many lanes that lock was taken
// hundreds of times a picture on each and the lanes queued for it.
struct FileSource
{
    VipsSourceCustom parent_instance;
    SourceCursor *cursor;
};

struct FileSourceClass
{
    VipsSourceCustomClass parent_class;
};

GType file_source_get_type();
G_DEFINE_TYPE(FileSource, file_source, VIPS_TYPE_SOURCE_CUSTOM)

gint64 file_source_read(VipsSource *source, void *buffer, size_t length)
{
    return read_file(reinterpret_cast<FileSource *>(source)->cursor, buffer, gint64(length));
}

gint64 file_source_seek(VipsSource *source, gint64 offset, int whence)
{
    return seek_file(reinterpret_cast<FileSource *>(source)->cursor, offset, whence);
}

void file_source_finalize(GObject *object)
{
    auto *self = reinterpret_cast<FileSource *>(object);
    delete self->cursor;
    self->cursor = nullptr;
    G_OBJECT_CLASS(file_source_parent_class)->finalize(object);
}

void file_source_class_init(FileSourceClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = file_source_finalize;
    VIPS_SOURCE_CLASS(klass)->read = file_source_read;
    VIPS_SOURCE_CLASS(klass)->seek = file_source_seek;
}

void file_source_init(FileSource *self)
{
    self->cursor = nullptr;
}

}  // namespace

vips::VSource PictureFile::source() const
{
    // libvips reads through the file layer's own handle, never through a
    // descriptor of its own: nothing is duplicated (a process short of
    // descriptors fails with the system's reason, at the open), and on
    // Windows, where libvips has a C runtime of its own, no descriptor
    // crosses between the two.
    read_failure_.clear();
    auto *source = static_cast<FileSource *>(g_object_new(file_source_get_type(), nullptr));
    source->cursor = new SourceCursor{&file_, &read_failure_};
    if (vips_object_build(VIPS_OBJECT(source))) {
        g_object_unref(source);
        throw vips::VError();
    }
    return vips::VSource(VIPS_SOURCE(source), vips::STEAL);
}

PictureInfo read_picture_info(PictureFile &file)
{
    begin_vips_work();
    PictureInfo info;
    try {
        VImage image = VImage::new_from_source(file.source(), "",
                                               VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        info.stored_width = image.width();
        info.stored_height = image.height();
        info.swapped = vips_image_get_orientation_swap(image.get_image());
        info.width = info.swapped ? info.stored_height : info.stored_width;
        info.height = info.swapped ? info.stored_width : info.stored_height;
        // The loader that recognised the file decodes it, whatever the content
        // check named it: pictures are read here with no check before them
        // too (ImgsPress::resize_image and change_img_type on their own), and
        // the check's type database may sniff a file otherwise than libvips.
        info.jpeg = image.get_string("vips-loader") == std::string("jpegload_source");
        info.needs_colour_transform = image.get_typeof(VIPS_META_ICC_NAME) != 0
            || image.interpretation() == VIPS_INTERPRETATION_CMYK;
        if (!info.jpeg && image.get_typeof("interlaced") != 0 && image.get_int("interlaced"))
            info.whole_picture_bytes = qint64(info.width) * info.height * image.bands()
                * bytes_per_sample(image.format());
    } catch (const VError &error) {
        fail_vips(file, error);
    }
    if (info.width <= 0 || info.height <= 0)
        refuse({"cannot decode ", file.path(), ": the picture has no pixels (", info.width, " x ", info.height, ")"});
    if (qint64(info.width) * info.height > max_picture_pixels)
        refuse({"cannot decode ", file.path(), ": ", info.width, " x ", info.height, " pixels is more than the ",
                max_picture_pixels, " allowed"});
    if (info.jpeg) {
        JpegLayout layout;
        try {
            layout = read_jpeg_layout(file.file());
        } catch (const FileError &e) {
            refuse(QString::fromUtf8(e.what()));
        }
        if (layout.scans > max_jpeg_scans)
            refuse({"cannot decode ", file.path(), ": more than ", max_jpeg_scans,
                    " scans, which no camera or editor writes"});
        if (layout.progressive)
            info.whole_picture_bytes = qint64(double(info.width) * info.height * layout.samples_per_pixel * 2);
    }
    return info;
}

PictureCost read_picture_cost(const InputFile &file)
{
    PictureCost cost;
    unsigned char head[33] = {};
    const std::size_t got = file.read_at(0, reinterpret_cast<char *>(head), sizeof head);
    static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (got >= 2 && head[0] == 0xff && head[1] == 0xd8) {
        const JpegLayout layout = read_jpeg_layout(file, true);
        const double pixels = double(layout.width) * layout.height;
        // A progressive JPEG is decoded in about ten passes over coefficients
        // kept for the whole picture; a baseline one in a single pass, and
        // mostly at a reduced DCT scale.
        cost.work = pixels * (layout.progressive ? 2.5 : 1.0);
        if (layout.progressive)
            cost.whole_picture_bytes = qint64(pixels * layout.samples_per_pixel * 2);
        return cost;
    }
    if (got < sizeof head || std::memcmp(head, png_signature, sizeof png_signature) != 0
        || std::memcmp(head + 12, "IHDR", 4) != 0)
        return cost;
    const auto be32 = [&](int at) {
        return qint64(head[at]) << 24 | qint64(head[at + 1]) << 16 | qint64(head[at + 2]) << 8 | qint64(head[at + 3]);
    };
    const qint64 width = be32(16), height = be32(20);
    const int depth = head[24], colour = head[25];
    const bool interlaced = head[28] != 0;
    // The bands libvips decodes to: grey, grey and alpha, RGB, RGBA; a
    // palette becomes RGB, or RGBA with a transparency chunk.
    const int bands = colour == 0 ? 1 : colour == 4 ? 2 : colour == 2 ? 3 : 4;
    const int sample_bytes = depth == 16 ? 2 : 1;
    const double samples = double(width) * height * bands * sample_bytes;
    // Each sample inflated and unfiltered costs about what a few JPEG pixels
    // do; Adam7 adds its passes.
    cost.work = samples * (interlaced ? 1.6 : 1.2);
    if (interlaced)
        cost.whole_picture_bytes = qint64(samples);
    return cost;
}

namespace {

// The JPEG decoder can scale by 1/2, 1/4 or 1/8 as it decodes. Use it only
// while about twice the target size remains, so the final resampling still
// does most of the work and the result stays sharp and clean. 1.9 rather
// than 2 lets a phone photo in portrait (3024 wide, 3.88x at 780) decode at
// half size too, at no measurable cost in quality (PSNR against a full
// decode, on the benchmark's photos).
constexpr double min_left_to_resample = 1.9;

int jpeg_shrink(const PictureInfo &info, int width, int height)
{
    const double factor = std::min(double(info.width) / width, double(info.height) / height);
    for (int shrink : {8, 4, 2}) {
        if (factor >= shrink * min_left_to_resample)
            return shrink;
    }
    return 1;
}

void expect_size(const PictureFile &file, const VImage &image, int width, int height)
{
    if (image.width() != width || image.height() != height)
        refuse({"cannot resize ", file.path(), ": got ", image.width(), " x ", image.height(), " instead of ", width,
                " x ", height});
}

// Decodes upright, laid on white when there is alpha, resampled with
// Lanczos 3 to exactly width x height, in sRGB (or grey).
VImage decode_on_white(const PictureFile &file, const PictureInfo &info, int width, int height)
{
    VImage image = info.jpeg
        ? VImage::jpegload_source(file.source(), VImage::option()
                                                     ->set("shrink", jpeg_shrink(info, width, height))
                                                     ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                     ->set("fail_on", VIPS_FAIL_ON_WARNING))
        : VImage::pngload_source(file.source(), VImage::option()
                                                    ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                    ->set("fail_on", VIPS_FAIL_ON_WARNING));
    // Laying on white before resampling gives the same result as resampling
    // with premultiplied alpha and laying on white after, at a quarter of
    // the memory: the samples stay 8-bit.
    if (image.has_alpha())
        image = on_white(image, false);

    // Resample in the stored orientation and turn the small result upright.
    const int stored_width = info.swapped ? height : width;
    const int stored_height = info.swapped ? width : height;
    if (image.width() != stored_width || image.height() != stored_height)
        image = resample_lanczos3(image, stored_width, stored_height);
    expect_size(file, image, stored_width, stored_height);
    if (vips_image_get_orientation(image.get_image()) != 1)
        image = image.copy_memory().autorot();

    // Profiles and CMYK are converted to sRGB, since no metadata is written
    // out; pictures without a profile skip the costly transform.
    if (info.needs_colour_transform) {
        try {
            image = image.icc_transform("srgb", VImage::option()
                                                    ->set("embedded", true)
                                                    ->set("input_profile", image.interpretation() == VIPS_INTERPRETATION_CMYK ? "cmyk" : "srgb")
                                                    ->set("intent", VIPS_INTENT_RELATIVE));
        } catch (const VError &profile_failure) {
            // The profiles are linked before a pixel is decoded. A file
            // whose data is damaged as well as its profile is damaged first
            // of all: the decoder's reason comes first, as for any other.
            vips_error_clear();
            try {
                image.avg();
            } catch (const VError &decode_failure) {
                throw VError(std::string(decode_failure.what()) + profile_failure.what());
            }
            throw;
        }
    }
    return to_eight_bit(image);
}

// Decodes upright with alpha kept, resampled to exactly width x height.
VImage decode_with_alpha(const PictureFile &file, const PictureInfo &info, int width, int height)
{
    auto *options = VImage::option()
                        ->set("height", height)
                        ->set("size", VIPS_SIZE_FORCE)
                        ->set("fail_on", VIPS_FAIL_ON_WARNING);
    if (info.needs_colour_transform)
        options->set("export_profile", "srgb");
    VImage image = VImage::thumbnail_source(file.source(), width, options);
    expect_size(file, image, width, height);
    return image;
}

}  // namespace

QString too_tall_reason(int width, int height)
{
    return message({width, " x ", height, " is taller than the ", max_jpeg_side, " pixels a JPEG can hold"});
}

RenderPlan plan_render(const NativePath &path, const PictureInfo &info, int target, bool png)
{
    if (info.width == target) {
        RenderPlan plan{info.width, info.height, png ? Encoding::jpeg_on_white : Encoding::jpeg_default, false};
        plan.too_tall = info.height > max_jpeg_side;
        if (plan.too_tall)
            plan.encoding = Encoding::decode_only;
        return plan;
    }
    const qint64 height = qint64(info.height) * target / info.width;
    if (height <= 0)
        refuse({"cannot resize ", path, ": ", info.width, " x ", info.height, " at width ", target,
                " would be 0 pixels high"});
    if (height * target > max_picture_pixels)
        refuse({"cannot resize ", path, ": ", target, " x ", height, " pixels is more than the ", max_picture_pixels,
                " allowed"});
    RenderPlan plan{target, int(height), png ? Encoding::jpeg_on_white : Encoding::jpeg_best, false};
    // Too tall for a JPEG: a PNG is still scaled and written as the scaled
    // PNG, and a JPEG is still decoded; only the JPEG itself is refused.
    if (height > max_jpeg_side) {
        plan.too_tall = true;
        plan.encoding = png ? Encoding::png_fast : Encoding::decode_only;
    }
    return plan;
}

namespace {

// A baseline JPEG; quality 0 means the encoder's default. libvips' failure
// is left for the caller to tell.
QByteArray jpeg_bytes(const VImage &image, int quality)
{
    // Optimised Huffman tables: the same pixels in fewer bytes. Baseline,
    // not progressive, so that every viewer shows it at once.
    auto *options = VImage::option()->set("strip", true)->set("optimize_coding", true);
    if (quality > 0)
        options->set("Q", quality);
    return take_blob(image.jpegsave_buffer(options));
}

}  // namespace

QByteArray encode_jpeg_for_testing(const VImage &image, int quality)
{
    try {
        return jpeg_bytes(image, quality);
    } catch (const VError &error) {
        Reasons reasons;
        reasons.add_lines(error);
        vips_error_clear();
        refuse({"cannot encode a JPEG: ", reasons.joined()});
    }
}

QByteArray render_picture(PictureFile &file, const PictureInfo &info, int width, int height, Encoding encoding)
{
    begin_vips_work();
    try {
        switch (encoding) {
        case Encoding::jpeg_best:
            return jpeg_bytes(decode_on_white(file, info, width, height), 100);
        case Encoding::jpeg_default:
            return jpeg_bytes(decode_on_white(file, info, width, height), 0);
        case Encoding::jpeg_on_white:
            return jpeg_bytes(on_white(decode_on_white(file, info, width, height), true), 0);
        case Encoding::png_fast:
            return take_blob(decode_with_alpha(file, info, width, height)
                                 .pngsave_buffer(VImage::option()->set("compression", 1)->set("strip", true)));
        case Encoding::decode_only:
            decode_on_white(file, info, width, height).avg();
            return QByteArray();
        }
    } catch (const VError &error) {
        fail_vips(file, error);
    }
    return QByteArray();
}
