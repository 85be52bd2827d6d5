#include "picture.h"

#include "paths.h"
#include "prefetch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryFile>
#include <algorithm>
#include <mutex>
#include <vips/vips8>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

using vips::VError;
using vips::VImage;

namespace {

void ignore_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

}  // namespace

void start_vips()
{
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef __GLIBC__
        // Every picture allocates and frees buffers of a few megabytes. By
        // default glibc hands those back to the kernel at once and the next
        // picture pays again for fresh zeroed pages; keeping them in the heap
        // makes a batch of phone photos a fifth faster. One arena for all
        // threads keeps that heap from growing with the number of pictures.
        mallopt(M_ARENA_MAX, 1);
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
#endif
        if (VIPS_INIT("quorvel"))
            vips_error_exit("cannot start libvips");
        // A file replaced on disk between two batches must be decoded again,
        // never served from the operation cache.
        vips_cache_set_max(0);
        // A batch decodes two pictures at once (see prefetch.h), one on each
        // core; more threads per picture would only contend for them.
        vips_concurrency_set(1);
        // JPEG and PNG are all this program reads. Every other decoder stays
        // shut, so a file of another kind under a .jpg or .png name is
        // refused rather than handed to a loader nobody meant to run.
        vips_operation_block_set("VipsForeignLoad", TRUE);
        vips_operation_block_set("VipsForeignLoadJpeg", FALSE);
        vips_operation_block_set("VipsForeignLoadPng", FALSE);
        // With fail_on set, every decoder warning becomes the error we
        // report; the raw warnings would only be noise on stderr.
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, ignore_log, nullptr);
    });
}

namespace {

QByteArray native_name(const QString &path)
{
    return QFile::encodeName(QDir::toNativeSeparators(path));
}

// libvips keeps its messages in one buffer for the whole process, which the
// prefetch thread writes to as well. That thread never clears it; the batch's
// own thread clears it before each picture, and reads it after a failure.
thread_local bool on_prefetch_thread = false;

void begin_vips_work()
{
    start_vips();
    if (!on_prefetch_thread)
        vips_error_clear();
}

[[noreturn]] void fail_vips(const QString &what, const QString &path, const VError &error)
{
    if (on_prefetch_thread)
        fail(QStringLiteral("%1 %2").arg(what, display_path(path)));  // never shown
    // A message the other thread added meanwhile names its own file in
    // quotes; keep only lines about this file or about no file at all.
    const QString quoted = QLatin1Char('"') + QFile::decodeName(native_name(path)) + QLatin1Char('"');
    const QStringList all = QString::fromUtf8(error.what()).split(QLatin1Char('\n'));
    QStringList lines;
    for (const QString &line : all) {
        if (!line.contains(QLatin1Char('"')) || line.contains(quoted))
            lines << line;
    }
    if (lines.join(QString()).trimmed().isEmpty())
        lines = all;
    vips_error_clear();
    fail(QStringLiteral("%1 %2: %3").arg(what, display_path(path), lines.join(QLatin1Char('\n')).trimmed()));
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

}  // namespace

void mark_prefetch_thread()
{
    on_prefetch_thread = true;
}

PictureInfo read_picture_info(const QString &path)
{
    begin_vips_work();
    PictureInfo info;
    try {
        VImage image = VImage::new_from_file(native_name(path).constData(),
                                             VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        info.stored_width = image.width();
        info.stored_height = image.height();
        info.swapped = vips_image_get_orientation_swap(image.get_image());
        info.width = info.swapped ? info.stored_height : info.stored_width;
        info.height = info.swapped ? info.stored_width : info.stored_height;
        info.jpeg = image.get_string("vips-loader") == std::string("jpegload");
        info.needs_colour_transform = image.get_typeof(VIPS_META_ICC_NAME) != 0
            || image.interpretation() == VIPS_INTERPRETATION_CMYK;
    } catch (const VError &error) {
        fail_vips(QStringLiteral("cannot decode"), path, error);
    }
    if (info.width <= 0 || info.height <= 0)
        fail(QStringLiteral("cannot decode %1: the picture has no pixels (%2 x %3)")
                 .arg(display_path(path)).arg(info.width).arg(info.height));
    if (qint64(info.width) * info.height > max_picture_pixels)
        fail(QStringLiteral("cannot decode %1: %2 x %3 pixels is more than the %4 allowed")
                 .arg(display_path(path)).arg(info.width).arg(info.height).arg(max_picture_pixels));
    return info;
}

namespace {

// The JPEG decoder can scale by 1/2, 1/4 or 1/8 as it decodes. Use it only
// while at least twice the target size remains, so the final resampling
// still does most of the work and the result stays sharp and clean.
int jpeg_shrink(const PictureInfo &info, int width, int height)
{
    const double factor = std::min(double(info.width) / width, double(info.height) / height);
    return factor >= 16 ? 8 : factor >= 8 ? 4 : factor >= 4 ? 2 : 1;
}

void expect_size(const QString &path, const VImage &image, int width, int height)
{
    if (image.width() != width || image.height() != height)
        fail(QStringLiteral("cannot resize %1: got %2 x %3 instead of %4 x %5")
                 .arg(display_path(path)).arg(image.width()).arg(image.height()).arg(width).arg(height));
}

// Decodes upright, laid on white when there is alpha, resampled with
// Lanczos 3 to exactly width x height, in sRGB (or grey).
VImage decode_on_white(const QString &path, const PictureInfo &info, int width, int height)
{
    const QByteArray name = native_name(path);
    VImage image = info.jpeg
        ? VImage::jpegload(name.constData(), VImage::option()
                                                 ->set("shrink", jpeg_shrink(info, width, height))
                                                 ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                 ->set("fail_on", VIPS_FAIL_ON_WARNING))
        : VImage::pngload(name.constData(), VImage::option()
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
        image = image.resize(double(stored_width) / image.width(),
                             VImage::option()->set("vscale", double(stored_height) / image.height()));
    expect_size(path, image, stored_width, stored_height);
    if (vips_image_get_orientation(image.get_image()) != 1)
        image = image.copy_memory().autorot();

    // Profiles and CMYK are converted to sRGB, since no metadata is written
    // out; pictures without a profile skip the costly transform.
    if (info.needs_colour_transform)
        image = image.icc_transform("srgb", VImage::option()
                                                ->set("embedded", true)
                                                ->set("input_profile", image.interpretation() == VIPS_INTERPRETATION_CMYK ? "cmyk" : "srgb")
                                                ->set("intent", VIPS_INTENT_RELATIVE));
    return to_eight_bit(image);
}

// Decodes upright with alpha kept, resampled to exactly width x height.
VImage decode_with_alpha(const QString &path, const PictureInfo &info, int width, int height)
{
    auto *options = VImage::option()
                        ->set("height", height)
                        ->set("size", VIPS_SIZE_FORCE)
                        ->set("fail_on", VIPS_FAIL_ON_WARNING);
    if (info.needs_colour_transform)
        options->set("export_profile", "srgb");
    VImage image = VImage::thumbnail(native_name(path).constData(), width, options);
    expect_size(path, image, width, height);
    return image;
}

}  // namespace

RenderPlan plan_render(const QString &path, const PictureInfo &info, int target, bool png)
{
    if (info.width == target)
        return {info.width, info.height, png ? Encoding::jpeg_on_white : Encoding::jpeg_default};
    const qint64 height = qint64(info.height) * target / info.width;
    if (height <= 0)
        fail(QStringLiteral("cannot resize %1: %2 x %3 at width %4 would be 0 pixels high")
                 .arg(display_path(path)).arg(info.width).arg(info.height).arg(target));
    // Every result ends up a JPEG; refuse one it cannot hold before anything
    // is written.
    if (height > max_jpeg_side)
        fail(QStringLiteral("cannot resize %1: %2 x %3 would be taller than the %4 pixels a JPEG can hold")
                 .arg(display_path(path)).arg(target).arg(height).arg(max_jpeg_side));
    if (height * target > max_picture_pixels)
        fail(QStringLiteral("cannot resize %1: %2 x %3 pixels is more than the %4 allowed")
                 .arg(display_path(path)).arg(target).arg(height).arg(max_picture_pixels));
    return {target, int(height), png ? Encoding::jpeg_on_white : Encoding::jpeg_best};
}

QByteArray render_picture(const QString &path, const PictureInfo &info, int width, int height,
                          Encoding encoding)
{
    if (std::optional<QByteArray> prepared = Prefetcher::take(path, width, height, encoding))
        return *prepared;
    return render_fresh(path, info, width, height, encoding);
}

QByteArray render_fresh(const QString &path, const PictureInfo &info, int width, int height,
                        Encoding encoding)
{
    begin_vips_work();
    try {
        switch (encoding) {
        case Encoding::jpeg_best:
            return take_blob(decode_on_white(path, info, width, height)
                                 .jpegsave_buffer(VImage::option()->set("Q", 100)->set("strip", true)));
        case Encoding::jpeg_default:
            return take_blob(decode_on_white(path, info, width, height)
                                 .jpegsave_buffer(VImage::option()->set("strip", true)));
        case Encoding::jpeg_on_white:
            return take_blob(on_white(decode_on_white(path, info, width, height), true)
                                 .jpegsave_buffer(VImage::option()->set("strip", true)));
        case Encoding::png_fast:
            return take_blob(decode_with_alpha(path, info, width, height)
                                 .pngsave_buffer(VImage::option()->set("compression", 1)->set("strip", true)));
        }
        fail(QStringLiteral("cannot encode %1: unknown encoding").arg(display_path(path)));
    } catch (const VError &error) {
        fail_vips(QStringLiteral("cannot decode"), path, error);
    }
}

void commit_file(const QString &path, const QByteArray &bytes, bool replace)
{
    if (replace) {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            fail(QStringLiteral("cannot write %1: %2").arg(display_path(path), file.errorString()));
        return;
    }
    // Written under a short temporary name beside the target (so a long
    // target name still fits), then renamed; the rename refuses an existing
    // target. A temporary left by a crash has no picture extension.
    QTemporaryFile file(QFileInfo(path).absoluteDir().filePath(QStringLiteral(".quorvel-XXXXXX.tmp")));
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
        fail(QStringLiteral("cannot write %1: %2").arg(display_path(path), file.errorString()));
#ifdef Q_OS_UNIX
    if (::fsync(file.handle()) != 0)
        fail(QStringLiteral("cannot write %1: %2").arg(display_path(path), qt_error_string(errno)));
#endif
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        fail(QStringLiteral("cannot write %1: a file of that name already exists").arg(display_path(path)));
    if (!file.rename(path))
        fail(QStringLiteral("cannot write %1: %2").arg(display_path(path), file.errorString()));
    file.setAutoRemove(false);
}
