#include "content_check.h"

#include "log.h"
#include "paths.h"

#include <QByteArray>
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

// As many leading bytes as the type database looks at.
constexpr int leading_bytes = 16384;

}  // namespace

QString detect_type(const NativePath &path)
{
    return detect_type(InputFile(path));
}

QString detect_type(const InputFile &file)
{
    QByteArray head(leading_bytes, Qt::Uninitialized);
    head.truncate(int(file.read_at(0, head.data(), std::size_t(head.size()))));
    // Content only: the name plays no part. The database is read from
    // files on first use; one that could not be read knows no type at all,
    // and no type is guessed without it.
    const QMimeDatabase types;
    if (!types.mimeTypeForName(QStringLiteral("image/png")).isValid()) {
        // The system's reason is that of the next file this process cannot open.
        InputFile again(file.path());
        throw FileError("cannot check the type of " + shown(file.path()) + ": the type database could not be read", 0);
    }
    const QMimeType type = types.mimeTypeForData(head);
    return is_generic(type) ? QString() : type.name();
}

QString corrected_extension(const QString &type, const QString &extension)
{
    if (type == QLatin1String("image/jpeg") && extension == QLatin1String(".png"))
        return QStringLiteral(".jpg");
    if (type == QLatin1String("image/png") && extension == QLatin1String(".jpg"))
        return QStringLiteral(".png");
    return extension;
}

NativePath checked_path(const NativePath &path, const QString &type)
{
    const QString extension = split_extension(path).extension;
    const QString corrected = corrected_extension(type, extension);
    return corrected == extension ? path : with_extension(path, corrected.toLatin1().constData());
}

NativePath foreseen_checked_path(const InputFile &file)
{
    return checked_path(file.path(), detect_type(file));
}

NativePath check_content(const NativePath &img_path)
{
    const QString type = detect_type(img_path);
    const NativePath renamed = checked_path(img_path, type);
    if (type.isEmpty()) {
        log_line(QStringLiteral("未检测到格式"));
    } else if (renamed != img_path) {
        rename_new(img_path, renamed);
        log_line(type == QLatin1String("image/jpeg") ? QStringLiteral("修正文件格式为 jpg")
                                                     : QStringLiteral("修正文件格式 png"));
        return renamed;
    } else if (type != QLatin1String("image/jpeg") && type != QLatin1String("image/png")) {
        log_line(QStringLiteral("不受支持的格式"));
    }
    return img_path;
}
