#include "imgs_press.h"
#include "log.h"
#include "paths.h"
#include "picture.h"
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <exception>

namespace {

// Results in the output folder replace those of an earlier batch; in the
// input folder a JPEG of the same name is the user's own picture.
bool may_replace(const QString &png_path)
{
    return QDir::cleanPath(QFileInfo(png_path).absolutePath()) == QDir::cleanPath(outputdir);
}

}  // namespace

void ImgsPress::change_img_type(const QString &img_path)
{
    try {
        const QString jpg_path = split_extension(img_path).stem + QStringLiteral(".jpg");
        const bool replace = may_replace(img_path);
        if (!replace && (QFileInfo::exists(jpg_path) || QFileInfo(jpg_path).isSymLink()))
            fail(QStringLiteral("cannot convert %1: %2 already exists; both are kept as they are")
                     .arg(display_path(img_path), display_path(jpg_path)));

        const PictureInfo info = read_picture_info(img_path);
        const QByteArray bytes =
            render_picture(img_path, info, info.width, info.height, Encoding::jpeg_on_white);
        commit_file(jpg_path, bytes, replace);
        Py_Log(QStringLiteral("图片格式修改为：jpg"));

        QFile png(img_path);
        if (!png.remove())
            fail(QStringLiteral("cannot delete %1: %2").arg(display_path(img_path), png.errorString()));
    } catch (const std::exception &e) {
        print_error(QString::fromUtf8(e.what()));
    }
}
