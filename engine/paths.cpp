#include "paths.h"

#include <QDir>

SplitPath split_extension(const QString &path)
{
    const int name_start = path.lastIndexOf(QLatin1Char('/')) + 1;
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot <= name_start)
        return {path, QString()};
    for (int i = name_start; i < dot; ++i) {
        if (path.at(i) != QLatin1Char('.'))
            return {path.left(dot), path.mid(dot)};
    }
    return {path, QString()};
}

QString file_name(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString join_path(const QString &folder, const QString &name)
{
    return QDir(folder).filePath(name);
}

QString display_path(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

void fail(const QString &message)
{
    throw std::runtime_error(message.toUtf8().toStdString());
}
