#pragma once

#include "files.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

// Native paths from Qt's and back, for names that are valid Unicode. On
// Windows the native form has '\\' between its names, Qt's form '/'.
inline NativePath native(const QString &path)
{
#ifdef _WIN32
    return NativePath(QDir::toNativeSeparators(path).toStdWString());
#else
    return NativePath(QFile::encodeName(path).toStdString());
#endif
}

inline QString qpath(const NativePath &path)
{
#ifdef _WIN32
    return QDir::fromNativeSeparators(QString::fromStdWString(path.native()));
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

// A path as libvips takes it: in UTF-8 on Windows, in the system's bytes
// elsewhere.
inline QByteArray vips_name(const QString &path)
{
#ifdef _WIN32
    return path.toUtf8();
#else
    return QFile::encodeName(path);
#endif
}
