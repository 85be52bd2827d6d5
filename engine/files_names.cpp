// Names on both platforms: how a path shows in the log (shown(), with
// undecodable bytes or UTF-16 units escaped so that two paths never show
// alike) and the form of a long Windows path that the wide API takes. Pure
// text work, built and tested everywhere; it assumes nothing of a system.

#include "files.h"
#include "files_internal.h"

#include <utility>
#include <vector>

namespace {

// The pieces of a name: a character that shows as itself, or a byte (or
// UTF-16 unit) that does not and shows as an escape.
struct Piece
{
    std::string text;  // UTF-8 of the character, or the escape
    bool escape = false;
};

void append_hex(std::string &out, const char *prefix, unsigned value, int digits)
{
    static const char hex[] = "0123456789abcdef";
    out += prefix;
    for (int d = digits - 1; d >= 0; --d)
        out += hex[(value >> (4 * d)) & 0xf];
}

void append_utf8(std::string &out, unsigned code)
{
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xc0 | (code >> 6));
        out += char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += char(0xe0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    } else {
        out += char(0xf0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3f));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    }
}

// Splits UTF-8 bytes into characters, strictly: overlong forms, surrogates
// and values past U+10FFFF are bytes that do not decode.
std::vector<Piece> pieces_of(const std::string &bytes)
{
    std::vector<Piece> pieces;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char b = byte(i);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;
        if (b < 0x80) {
            length = 1;
        } else if (b >= 0xc2 && b <= 0xdf) {
            length = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            length = 3;
            if (b == 0xe0) low = 0xa0;
            if (b == 0xed) high = 0x9f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            length = 4;
            if (b == 0xf0) low = 0x90;
            if (b == 0xf4) high = 0x8f;
        }
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char c = byte(i + k);
            valid = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xbf);
        }
        Piece piece;
        if (!valid || b < 0x20 || b == 0x7f) {
            append_hex(piece.text, "\\x", b, 2);
            piece.escape = true;
            length = 1;
        } else {
            piece.text = bytes.substr(i, length);
        }
        pieces.push_back(std::move(piece));
        i += length;
    }
    return pieces;
}

// Splits UTF-16 into characters; a lone surrogate does not decode.
std::vector<Piece> pieces_of(const std::u16string &units)
{
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < units.size(); ++i) {
        unsigned code = units[i];
        Piece piece;
        if (code >= 0xd800 && code <= 0xdbff && i + 1 < units.size() && (units[i + 1] & 0xfc00) == 0xdc00) {
            code = 0x10000 + ((code - 0xd800) << 10) + (unsigned(units[i + 1]) - 0xdc00);
            ++i;
        } else if ((code >= 0xd800 && code <= 0xdfff) || code < 0x20 || code == 0x7f) {
            append_hex(piece.text, code < 0x100 ? "\\x" : "\\u", code, code < 0x100 ? 2 : 4);
            piece.escape = true;
            pieces.push_back(std::move(piece));
            continue;
        }
        append_utf8(piece.text, code);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

}  // namespace

namespace files_internal {

std::string shown_bytes(const std::string &bytes)
{
    const std::vector<Piece> pieces = pieces_of(bytes);
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        text += pieces[i].text;
        // A real backslash before "x", another backslash or an escape would
        // read as part of an escape: it shows doubled.
        if (!pieces[i].escape && pieces[i].text == "\\" && i + 1 < pieces.size()
            && (pieces[i + 1].escape || pieces[i + 1].text == "x" || pieces[i + 1].text == "\\"))
            text += '\\';
    }
    return text;
}

std::u16string long_path_form(const std::u16string &path)
{
    // 248, not 260: a folder's path must leave room for an 8.3 name.
    if (path.size() < 248 || path.rfind(u"\\\\?\\", 0) == 0)
        return path;
    const auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    const bool drive = path.size() >= 3 && ((path[0] | 0x20) >= u'a' && (path[0] | 0x20) <= u'z')
        && path[1] == u':' && separator(path[2]);
    const bool unc = separator(path[0]) && separator(path[1]);
    if (!drive && !unc)
        return path;
    std::u16string form = path;
    for (char16_t &c : form) {
        if (c == u'/')
            c = u'\\';
    }
    return unc ? u"\\\\?\\UNC\\" + form.substr(2) : u"\\\\?\\" + form;
}

// On Windows a backslash is the folder separator and cannot be part of a
// name, so nothing needs doubling.
std::string shown_utf16(const std::u16string &units)
{
    std::string text;
    for (const Piece &piece : pieces_of(units))
        text += piece.text;
    return text;
}

}  // namespace files_internal

std::string shown(const NativePath &path)
{
    const NativePath::string_type &native = path.native();
    if constexpr (sizeof(NativePath::value_type) == 1)
        return files_internal::shown_bytes(std::string(native.begin(), native.end()));
    else
        return files_internal::shown_utf16(std::u16string(native.begin(), native.end()));
}
