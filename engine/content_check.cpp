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

QString ImgsPress::is_imgs(const QString &img_path)
{
    const QString type = detect_type(img_path);
    const SplitPath parts = split_extension(img_path);
    if (type.isEmpty()) {
        Py_Log(QStringLiteral("未检测到格式"));
    } else if (type == QLatin1String("image/jpeg")) {
        if (parts.extension == QLatin1String(".png")) {
            const QString renamed = rename_to(img_path, parts.stem + QStringLiteral(".jpg"));
            Py_Log(QStringLiteral("修正文件格式为 jpg"));
            return renamed;
        }
    } else if (type == QLatin1String("image/png")) {
        if (parts.extension == QLatin1String(".jpg")) {
            const QString renamed = rename_to(img_path, parts.stem + QStringLiteral(".png"));
            Py_Log(QStringLiteral("修正文件格式 png"));
            return renamed;
        }
    } else {
        Py_Log(QStringLiteral("不受支持的格式"));
    }
    return img_path;
}
