#include "imgs_press.h"
#include "log.h"
#include "paths.h"
#include "picture.h"
#include "settings.h"

#include <exception>

bool ImgsPress::astrcmp(const QString &str1, const QString &str2)
{
    return str1.toLower() == str2.toLower();
}

void ImgsPress::resize_image(const QString &img_path)
{
    const SplitPath parts = split_extension(img_path);
    const bool png = astrcmp(parts.extension, QStringLiteral(".png"));
    if (!png && !astrcmp(parts.extension, QStringLiteral(".jpg")))
        return;
    try {
        const PictureInfo info = read_picture_info(img_path);
        const int target = new_width;
        const QString output = join_path(outputdir, file_name(img_path));

        if (info.width != target) {
            const qint64 height = qint64(info.height) * target / info.width;
            if (height <= 0)
                fail(QStringLiteral("cannot resize %1: %2 x %3 at width %4 would be 0 pixels high")
                         .arg(display_path(img_path)).arg(info.width).arg(info.height).arg(target));
            // Every result ends up a JPEG; refuse one it cannot hold before
            // anything is written.
            if (height > max_jpeg_side)
                fail(QStringLiteral("cannot resize %1: %2 x %3 would be taller than the %4 pixels a JPEG can hold")
                         .arg(display_path(img_path)).arg(target).arg(height).arg(max_jpeg_side));
            if (height * target > max_picture_pixels)
                fail(QStringLiteral("cannot resize %1: %2 x %3 pixels is more than the %4 allowed")
                         .arg(display_path(img_path)).arg(target).arg(height).arg(max_picture_pixels));
            Py_Log(QStringLiteral("输出目录：") + display_path(output));
            // A PNG is written as such and flattened right after, so a failure
            // in between leaves the scaled PNG; it only has to be quick to write.
            const QByteArray bytes = render_picture(img_path, info, target, static_cast<int>(height),
                                                    png ? Encoding::png_fast : Encoding::jpeg_best);
            commit_file(output, bytes, true);
            Py_Log(QStringLiteral("图片尺寸修改为：") + QString::number(target));
            if (png)
                change_img_type(output);
        } else if (png) {
            Py_Log(QStringLiteral("图片尺寸正确，正在修改图片格式"));
            change_img_type(img_path);
        } else {
            const QByteArray bytes =
                render_picture(img_path, info, info.width, info.height, Encoding::jpeg_default);
            commit_file(output, bytes, true);
            Py_Log(QStringLiteral("图片尺寸正确，未修改"));
        }
    } catch (const std::exception &e) {
        print_error(QString::fromUtf8(e.what()));
    }
}
