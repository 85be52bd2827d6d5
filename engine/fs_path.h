/*
 * Carries paths between Qt and std::filesystem: as wide strings on Windows, elsewhere as bytes in
 * QFile's file-name encoding, the same one in both directions.
 */
#pragma once

#include <QFile>
#include <QString>
#include <filesystem>

// Conversions between Qt's paths and std::filesystem's.
inline std::filesystem::path to_fs_path(const QString &path)
{
#ifdef _WIN32
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

inline QString from_fs_path(const std::filesystem::path &path)
{
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
#endif
}
