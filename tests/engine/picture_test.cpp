#include "failures.h"
#include "picture.h"
#include "pictures.h"
#include "reasons.h"
#include "stdout_capture.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QtEndian>
#include <algorithm>
#include <functional>

using vips::VImage;

namespace {

// A progressive JPEG whose last scan comes `times` more times, made from
// scratch files beside `path`.
QByteArray with_scans_repeated(const QString &path, int times)
{
    make_picture(path + ".plain.jpg", 64, 48);
    VImage::new_from_file(vips_name(path + ".plain.jpg").constData())
        .write_to_file(vips_name(path + ".progressive.jpg[interlace]").constData());
    QFile file(path + ".progressive.jpg");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray jpeg = file.readAll();
    const int last_scan = jpeg.lastIndexOf(QByteArray("\xff\xda", 2));
    const int end = jpeg.lastIndexOf(QByteArray("\xff\xd9", 2));
    QByteArray bytes = jpeg.left(end);
    for (int i = 0; i < times; ++i)
        bytes += jpeg.mid(last_scan, end - last_scan);
    return bytes + QByteArray("\xff\xd9", 2);
}

using PictureLayer = WorkdirTest;

}  // namespace

// Whatever fails in the picture layer, whether libvips, the layer's own
// limits or the plan refuses, reaches the caller as a PictureError that
// names the file: never as another type.
TEST_F(PictureLayer, EveryFailureIsAPictureError)
{
    start_vips();
    const QString cap = QStringLiteral("pixels is more than the 178956970 allowed");
    write_text(in("words.jpg"), "not a picture at all");
    write_text(in("huge.png"), png_claiming(65535, 65535));
    write_text(in("tall.png"), png_claiming(100, 30000));  // 1000 x 300,000 at width 1000
    write_text(in("endless.jpg"), with_scans_repeated(root() + "/endless", 600));
    make_picture(in("thin.png"), 1000, 1);
    make_picture(root() + "/whole.jpg", 640, 480);
    cut_short(root() + "/whole.jpg", in("short.jpg"));

    const auto header = [](PictureFile &file) { read_picture_info(file); };
    const auto plan_at = [](int target) {
        return [target](PictureFile &file) { plan_render(file.path(), read_picture_info(file), target, true); };
    };
    const auto render = [](PictureFile &file) {
        const PictureInfo info = read_picture_info(file);
        render_picture(file, info, 100, 75, Encoding::jpeg_best);
    };
    struct Row
    {
        const char *name;
        std::function<void(PictureFile &)> call;
        QString message;  // whole, or its start when it ends in ": "
    };
    const Row rows[] = {
        {"words.jpg", header, "cannot decode {in}/words.jpg: "},
        {"huge.png", header, "cannot decode {in}/huge.png: 65535 x 65535 " + cap},
        {"endless.jpg", header, "cannot decode {in}/endless.jpg: more than 500 scans, which no camera or editor writes"},
        {"thin.png", plan_at(100), "cannot resize {in}/thin.png: 1000 x 1 at width 100 would be 0 pixels high"},
        {"tall.png", plan_at(1000), "cannot resize {in}/tall.png: 1000 x 300000 " + cap},
        {"short.jpg", render, "cannot decode {in}/short.jpg: "},
    };
    for (const Row &row : rows) {
        const InputFile input(native(in(row.name)));
        PictureFile file(input);
        const std::string thrown = with_qt_separators(failure_message_as<PictureError>([&] { row.call(file); }));
        const std::string expected = with_folders(row.message).toStdString();
        if (row.message.endsWith(QLatin1String(": "))) {
            EXPECT_TRUE(thrown.rfind(expected, 0) == 0 && thrown.size() > expected.size()) << row.name << ": " << thrown;
        } else {
            EXPECT_EQ(thrown, expected) << row.name;
        }
    }

    // An encode that libvips refuses: wider than a JPEG can be.
    const std::string wide = failure_message_as<PictureError>([] { encode_jpeg_for_testing(VImage::black(70000, 1), 0); });
    EXPECT_EQ(wide.rfind("cannot encode a JPEG: ", 0), 0u) << wide;
}

// libvips moves a source from its start, from where it stands and from its
// end (as a loader that reads a trailer first does): each lands where it
// says, and reads go on from there.
TEST_F(PictureLayer, ItsSourceSeeksFromTheStartFromWhereItStandsAndFromTheEnd)
{
    start_vips();
    make_picture(in("a.jpg"), 64, 48);
    const InputFile input(native(in("a.jpg")));
    const PictureFile file(input);
    const gint64 size = input.id().size;
    ASSERT_GT(size, 8);
    vips::VSource source = file.source();
    struct Row { const char *label; gint64 offset; int whence; gint64 lands; const char *bytes; };
    const Row rows[] = {
        {"from the start", 0, SEEK_SET, 0, "\xff\xd8"},
        {"two from the end", -2, SEEK_END, size - 2, "\xff\xd9"},
        {"back from where it stands, after reading two", -size, SEEK_CUR, 0, "\xff\xd8"},
        {"on from where it stands", size - 4, SEEK_CUR, size - 2, "\xff\xd9"},
        {"the end", 0, SEEK_END, size, ""},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(vips_source_seek(source.get_source(), row.offset, row.whence), row.lands) << row.label;
        char bytes[2] = {0, 0};
        const gint64 n = vips_source_read(source.get_source(), bytes, 2);
        EXPECT_EQ(std::string(bytes, std::size_t(std::max<gint64>(n, 0))), std::string(row.bytes)) << row.label;
    }
    vips_error_clear();
}

// The disk gives up part-way through a decode: the line says why in the
// system's words, not only that libvips could not read on.
TEST_F(PictureLayer, AReadThatFailsPartWayGivesTheSystemsReason)
{
#ifdef _WIN32
    const int code = 23;  // ERROR_CRC
#else
    const int code = EIO;
#endif
    start_vips();
    make_picture(in("a.jpg"), 640, 480);
    make_picture(in("a.png"), 640, 480);
    for (const char *name : {"a.jpg", "a.png"}) {
        const InputFile input(native(in(name)));
        PictureFile file(input);
        const PictureInfo info = read_picture_info(file);
        fail_reads_for_testing(native(name), std::uint64_t(input.id().size / 2), code);
        const std::string thrown = with_qt_separators(failure_message_as<PictureError>(
            [&] { render_picture(file, info, 100, 75, Encoding::jpeg_best); }));
        fail_reads_for_testing({}, 0, 0);
        const std::string expected = with_folders(QStringLiteral("cannot decode {in}/%1: cannot read {in}/%1: ")
                                                      .arg(QLatin1String(name)))
                                         .toStdString()
            + files_internal::reason(code);
        EXPECT_EQ(thrown.rfind(expected, 0), 0u) << thrown;
    }
}

// A JPEG cut short whose colour profile is damaged too: libvips links the
// profiles before a pixel is decoded, but the line must give the decoder's
// own reason, as for any damaged JPEG, and not blame the profile alone. The
// same profile on a whole file is what is wrong with it, and is said.
TEST_F(PictureLayer, ADamagedJpegWithADamagedProfileGivesItsDecodersReason)
{
    start_vips();
    VipsBlob *blob = nullptr;
    ASSERT_EQ(vips_profile_load("srgb", &blob, nullptr), 0);
    size_t length = 0;
    const char *data = static_cast<const char *>(vips_blob_get(blob, &length));
    QByteArray profile(data, int(length));
    vips_area_unref(VIPS_AREA(blob));
    // The type of the red primary's tag, as a damaged file has it: the
    // profile opens, but cannot be linked.
    const quint32 tags = qFromBigEndian<quint32>(profile.constData() + 128);
    int red = -1;
    for (quint32 i = 0; i < tags; ++i) {
        const char *entry = profile.constData() + 132 + 12 * i;
        if (QByteArray(entry, 4) == "rXYZ")
            red = int(qFromBigEndian<quint32>(entry + 4));
    }
    ASSERT_GT(red, 0);
    profile[red] = '\0';

    make_picture(root() + "/plain.jpg", 640, 480);
    VImage picture = VImage::new_from_file(vips_name(root() + "/plain.jpg").constData()).copy();
    vips_image_set_blob_copy(picture.get_image(), VIPS_META_ICC_NAME, profile.constData(), size_t(profile.size()));
    picture.write_to_file(vips_name(in("profiled.jpg") + "[interlace]").constData());
    cut_short(in("profiled.jpg"), in("short.jpg"));

    const auto thrown = [&](const char *name) {
        const InputFile input(native(in(name)));
        PictureFile file(input);
        return with_qt_separators(failure_message_as<PictureError>([&] {
            const PictureInfo info = read_picture_info(file);
            ASSERT_TRUE(info.needs_colour_transform);
            render_picture(file, info, 100, 75, Encoding::jpeg_best);
        }));
    };
    const std::string prefix = with_folders("cannot decode {in}/short.jpg: VipsJpeg: ").toStdString();
    const std::string cut = thrown("short.jpg");
    EXPECT_EQ(cut.rfind(prefix, 0), 0u) << cut;
    const std::string whole = thrown("profiled.jpg");
    EXPECT_EQ(whole.rfind(with_folders("cannot decode {in}/profiled.jpg: VipsIcc: ").toStdString(), 0), 0u) << whole;
}

// A lane renders in strips of 16 lines: the buffers of its sink, and its
// decoder's line cache, are sized from them. A libvips that no longer took
// the height would give the same pixels, only slower, so it shows here.
TEST(Vips, RendersInStripsOfSixteenLines)
{
    start_vips();
    const VImage picture = VImage::black(780, 585);
    int tile_width = 0, tile_height = 0, buffer_lines = 0;
    vips_get_tile_size(picture.get_image(), &tile_width, &tile_height, &buffer_lines);
    EXPECT_EQ(tile_height, 16);
    EXPECT_EQ(buffer_lines, 16);
}
