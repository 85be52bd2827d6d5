/*
 * Finds where a file name's extension starts and builds on that to split paths, swap extensions
 * and classify them, and also turns message pieces into exceptions. The search and the stem stay
 * in the path's native characters; only the extension and displayed paths become QString. Messages
 * are joined as QString and become UTF-8 when thrown.
 */
#include "paths.h"

namespace {

// The extension's dot in the final component's bytes (or UTF-16 units), or
// npos. Works on the native form: in UTF-8 and in legacy multi-byte
// encodings alike, a byte '.' is always a dot.
std::size_t extension_dot(const NativePath::string_type &path)
{
    // '/' everywhere, and the platform's own separator ('\\' on Windows).
    const NativePath::value_type separators[] = {'/', NativePath::preferred_separator, 0};
    // Without a separator, npos + 1 wraps to 0, so the name starts at the beginning.
    const std::size_t name_start = path.find_last_of(separators) + 1;
    const std::size_t dot = path.rfind(NativePath::value_type('.'));
    // In "a.b/c" the dot is at 1 and the name starts at 4, so that dot belongs to the directory.
    if (dot == NativePath::string_type::npos || dot <= name_start)
        return NativePath::string_type::npos;
    // In "..png" only a dot precedes the last one, so the name has no extension.
    for (std::size_t i = name_start; i < dot; ++i) {
        if (path[i] != '.')
            return dot;
    }
    return NativePath::string_type::npos;
}

}  // namespace

SplitPath split_extension(const NativePath &path)
{
    const NativePath::string_type &native = path.native();
    const std::size_t dot = extension_dot(native);
    if (dot == NativePath::string_type::npos)
        return {path, QString()};
    return {NativePath(native.substr(0, dot)), display_path(NativePath(native.substr(dot)))};
}

NativePath with_extension(const NativePath &path, const char *extension)
{
    // Only the last suffix is replaced: "a.tar.png" with ".jpg" becomes "a.tar.jpg". A name
    // without one just gains the extension.
    NativePath::string_type native = split_extension(path).stem.native();
    for (const char *c = extension; *c; ++c)
        native += NativePath::value_type(*c);
    return NativePath(native);
}

bool same_ignoring_case(const QString &a, const QString &b)
{
    return a.toLower() == b.toLower();
}

PictureExtension picture_extension(const QString &extension)
{
    if (same_ignoring_case(extension, QStringLiteral(".jpg")))
        return PictureExtension::jpg;
    if (same_ignoring_case(extension, QStringLiteral(".png")))
        return PictureExtension::png;
    return PictureExtension::other;
}

QString display_path(const NativePath &path)
{
    return QString::fromStdString(shown(path));
}

QString message(std::initializer_list<MessagePiece> pieces)
{
    QString text;
    for (const MessagePiece &piece : pieces)
        text += piece.text();
    return text;
}

void fail(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

void fail(std::initializer_list<MessagePiece> pieces)
{
    fail(message(pieces));
}
