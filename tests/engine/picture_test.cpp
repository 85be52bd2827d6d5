#include "failures.h"
#include "picture.h"
#include "pictures.h"
#include "stdout_capture.h"
#include "test_hooks.h"
#include "workdir.h"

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
