#pragma once

#include "files.h"

#include <QByteArray>
#include <QFile>
#include <QString>

// Native paths from Qt's and back, for names that are valid UTF-8.
inline NativePath native(const QString &path)
{
    return NativePath(QFile::encodeName(path).toStdString());
}

inline QString qpath(const NativePath &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}
