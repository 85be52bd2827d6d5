#pragma once

#include <QString>
#include <QStringList>
#include <stdexcept>

// A path split at its extension: stem + extension == the whole path.
struct SplitPath
{
    QString stem;
    QString extension;  // dot included; empty when the name has none
};

// The extension is the last dot-suffix of the final component. The dot only
// counts when something other than a dot stands before it, so ".png" alone
// has no extension.
SplitPath split_extension(const QString &path);

// The final component of a path.
QString file_name(const QString &path);

// Joins a folder path and an entry name with the platform's separator.
QString join_path(const QString &folder, const QString &name);

// The entries of a folder, joined to its path, in the order the platform
// lists them. Throws when the folder cannot be listed.
QStringList list_folder(const QString &folder);

// A path as the platform shows it, for log lines and messages.
QString display_path(const QString &path);

// Throws a std::runtime_error carrying a UTF-8 message.
[[noreturn]] void fail(const QString &message);
