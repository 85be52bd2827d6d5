#pragma once

#include "files.h"

#include <QString>
#include <initializer_list>
#include <stdexcept>

// A path split at its extension: stem + extension == the whole path.
struct SplitPath
{
    NativePath stem;
    QString extension;  // dot included; empty when the name has none
};

// The extension is the last dot-suffix of the final component. The dot only
// counts when something other than a dot stands before it, so ".png" alone
// has no extension.
SplitPath split_extension(const NativePath &path);

// The path with its extension replaced by `extension` (ASCII, dot included).
NativePath with_extension(const NativePath &path, const char *extension);

// True when both texts are equal once lower-cased.
bool same_ignoring_case(const QString &a, const QString &b);

// What an extension (dot included) names for the resize step: ".jpg" and
// ".png" in any case, and nothing else (".jpeg" included).
enum class PictureExtension
{
    other,
    jpg,
    png,
};

PictureExtension picture_extension(const QString &extension);

// A path as text for log lines and messages.
QString display_path(const NativePath &path);

// One piece of a message: text, a path (shown as display_path shows it) or a
// number. A message is made of its pieces in one pass, so nothing in a path
// or a number is ever read as a placeholder.
class MessagePiece
{
public:
    MessagePiece(const char *text) : text_(QString::fromUtf8(text)) {}
    MessagePiece(const QString &text) : text_(text) {}
    MessagePiece(const NativePath &path) : text_(display_path(path)) {}
    MessagePiece(int number) : text_(QString::number(number)) {}
    MessagePiece(long number) : text_(QString::number(number)) {}
    MessagePiece(long long number) : text_(QString::number(number)) {}
    const QString &text() const { return text_; }

private:
    QString text_;
};

QString message(std::initializer_list<MessagePiece> pieces);

// Throws a std::runtime_error carrying a UTF-8 message.
[[noreturn]] void fail(const QString &message);
[[noreturn]] void fail(std::initializer_list<MessagePiece> pieces);
