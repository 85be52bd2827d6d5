#include "content_check.h"
#include "imgs_press.h"
#include "paths.h"

#include <QFile>
#include <QMimeDatabase>
#include <QMimeType>

namespace {

// Answers of the type database that mean it recognised nothing.
bool is_generic(const QMimeType &type)
{
    return !type.isValid() || type.isDefault()
        || type.name() == QLatin1String("text/plain")
        || type.name() == QLatin1String("application/x-zerosize");
}

}  // namespace

QString detect_type(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1: %2").arg(display_path(path), file.errorString()));
    // Content only: the name plays no part.
    const QMimeType type = QMimeDatabase().mimeTypeForData(&file);
    return is_generic(type) ? QString() : type.name();
}

namespace {

QString rename_to(const QString &from, const QString &to)
{
    // QFile::rename refuses a target that exists, so nothing is replaced.
    QFile file(from);
    if (!file.rename(to))
        fail(QStringLiteral("cannot rename %1 to %2: %3")
                 .arg(display_path(from), display_path(to), file.errorString()));
    return to;
}

}  // namespace

QString corrected_extension(const QString &type, const QString &extension)
{
    if (type == QLatin1String("image/jpeg") && extension == QLatin1String(".png"))
        return QStringLiteral(".jpg");
    if (type == QLatin1String("image/png") && extension == QLatin1String(".jpg"))
        return QStringLiteral(".png");
    return extension;
}

QString ImgsPress::is_imgs(const QString &img_path)
{
    const QString type = detect_type(img_path);
    const SplitPath parts = split_extension(img_path);
    const QString extension = corrected_extension(type, parts.extension);
    if (type.isEmpty()) {
        Py_Log(QStringLiteral("未检测到格式"));
    } else if (extension != parts.extension) {
        const QString renamed = rename_to(img_path, parts.stem + extension);
        Py_Log(type == QLatin1String("image/jpeg") ? QStringLiteral("修正文件格式为 jpg")
                                                   : QStringLiteral("修正文件格式 png"));
        return renamed;
    } else if (type != QLatin1String("image/jpeg") && type != QLatin1String("image/png")) {
        Py_Log(QStringLiteral("不受支持的格式"));
    }
    return img_path;
}
