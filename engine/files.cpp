// What both platform halves of the file layer share: the log form of names,
// the file clock and the names of temporary files. The system calls live in
// files_linux.cpp and files_windows.cpp; the build picks one.

#include "files.h"
#include "files_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace {

constexpr char temporary_prefix[] = ".quorvel-";
constexpr std::size_t random_letters = 6;

std::string random_part()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(0, int(sizeof letters) - 2);
    std::string part;
    for (std::size_t i = 0; i < random_letters; ++i)
        part += letters[pick(random)];
    return part;
}

NativePath::string_type native_text(const std::string &ascii)
{
    return NativePath::string_type(ascii.begin(), ascii.end());
}

// The time resolution a timestamp shows: a file system that keeps whole
// seconds (or FAT's two) never shows a fraction, one that keeps hundredths
// shows nothing finer, and so on. A fine clock that happens to land on a
// round value is only taken for a coarse one, which costs nothing but time.
std::int64_t resolution_shown(std::int64_t ns)
{
    std::int64_t fraction = ns % 1000000000;
    if (fraction < 0)
        fraction += 1000000000;
    if (fraction == 0)
        return 2000000000;
    std::int64_t resolution = 1;
    while (resolution < 100000000 && fraction % (resolution * 10) == 0)
        resolution *= 10;
    return resolution;
}

// Whether a name is ".quorvel-" + six letters or digits + `suffix`.
bool is_own_name_with(const NativePath &name, const char *suffix)
{
    const NativePath::string_type &n = name.native();
    const std::size_t prefix = sizeof temporary_prefix - 1;
    const std::size_t tail = std::char_traits<char>::length(suffix);
    if (n.size() != prefix + random_letters + tail || n.compare(0, prefix, native_text(temporary_prefix)) != 0
        || n.compare(prefix + random_letters, tail, native_text(suffix)) != 0)
        return false;
    for (std::size_t i = prefix; i < prefix + random_letters; ++i) {
        const auto c = n[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

}  // namespace

bool is_temporary_name(const NativePath &name)
{
    return is_own_name_with(name, ".tmp");
}

bool is_own_name(const NativePath &name)
{
    return is_temporary_name(name) || files_internal::is_aside_name(name) || files_internal::is_claim_name(name);
}

std::int64_t file_clock_ns()
{
    if (files_internal::clock_simulated.load(std::memory_order_relaxed))
        return files_internal::simulated_clock_ns();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void wait_for_file_clock(std::int64_t ns)
{
    // Simulated time passes at once.
    if (files_internal::clock_simulated.load(std::memory_order_relaxed) && files_internal::advance_simulated_clock(ns))
        return;
    for (std::int64_t now; (now = file_clock_ns()) < ns;)
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(ns - now, 100000000)));
}

bool changes_would_show(const FileId &id, std::int64_t now_ns, std::int64_t margin_ns)
{
    // Each time on its own: FAT through Linux keeps the modification time to
    // two seconds but shows its creation time, to the hundredth, as the
    // change time.
    return now_ns - id.modified_ns > resolution_shown(id.modified_ns) + margin_ns
        && now_ns - id.changed_ns > resolution_shown(id.changed_ns) + margin_ns;
}

std::int64_t changes_show_from(const FileId &id, std::int64_t margin_ns)
{
    return std::max(id.modified_ns + resolution_shown(id.modified_ns), id.changed_ns + resolution_shown(id.changed_ns))
        + margin_ns + 1;
}

namespace files_internal {

NativePath::string_type temporary_name()
{
    return native_text(temporary_prefix + random_part() + ".tmp");
}

NativePath::string_type aside_name()
{
    return native_text(temporary_prefix + random_part() + ".aside");
}

bool is_aside_name(const NativePath &name)
{
    return is_own_name_with(name, ".aside");
}

NativePath::string_type claim_name()
{
    return native_text(temporary_prefix + random_part() + ".claim");
}

bool is_claim_name(const NativePath &name)
{
    return is_own_name_with(name, ".claim");
}

bool reserved_under(const FileId &claim, const FileId &entry)
{
    // A few seconds leave room for a batch held up between the two calls.
    constexpr std::int64_t held_up = 5000000000;
    const std::int64_t tick = std::max(resolution_shown(claim.modified_ns), resolution_shown(entry.modified_ns));
    return entry.size == 0 && entry.modified_ns + tick >= claim.modified_ns
        && entry.modified_ns <= claim.modified_ns + tick + held_up;
}

NativePath::string_type recovery_name(const NativePath &name)
{
    NativePath::string_type extension = name.extension().native();
    if (extension.size() > 16)
        extension.clear();
    return native_text("recovered-" + random_part()) + extension;
}

}  // namespace files_internal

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
