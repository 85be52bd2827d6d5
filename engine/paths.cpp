#include "paths.h"

#include "fs_path.h"

#include <QDir>
#include <system_error>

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

QStringList list_folder(const QString &folder)
{
    QStringList children;
    std::error_code ec;
    std::filesystem::directory_iterator it(to_fs_path(folder), ec);
    const std::filesystem::directory_iterator end;
    while (!ec && it != end) {
        children << join_path(folder, from_fs_path(it->path().filename()));
        it.increment(ec);
    }
    if (ec)
        fail(QStringLiteral("cannot list folder %1: %2")
                 .arg(display_path(folder), QString::fromLocal8Bit(ec.message().c_str())));
    return children;
}

QString display_path(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

void fail(const QString &message)
{
    throw std::runtime_error(message.toUtf8().toStdString());
}
