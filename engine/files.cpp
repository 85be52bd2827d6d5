#include "files.h"

#include <random>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::function<void(const NativePath &)> &commit_hook()
{
    static std::function<void(const NativePath &)> hook;
    return hook;
}

void run_commit_hook(const NativePath &path)
{
    if (commit_hook())
        commit_hook()(path);
}

// A short name for a file being written, recognisable as ours and never
// taken for a picture: ".quorvel-" + six letters or digits + ".tmp".
NativePath::string_type temporary_name()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(0, int(sizeof letters) - 2);
    std::string name = ".quorvel-";
    for (int i = 0; i < 6; ++i)
        name += letters[pick(random)];
    name += ".tmp";
    return NativePath::string_type(name.begin(), name.end());
}

}  // namespace

void set_commit_hook(std::function<void(const NativePath &)> hook)
{
    commit_hook() = std::move(hook);
}

namespace {
bool named_temporaries = false;
}  // namespace

void use_named_temporaries(bool named)
{
    named_temporaries = named;
}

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

#ifndef _WIN32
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
#else
// Splits UTF-16 into characters; a lone surrogate does not decode.
std::vector<Piece> pieces_of(const std::wstring &units)
{
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < units.size(); ++i) {
        unsigned code = static_cast<unsigned>(units[i]) & 0xffff;
        Piece piece;
        if (code >= 0xd800 && code <= 0xdbff && i + 1 < units.size()
            && (units[i + 1] & 0xfc00) == 0xdc00) {
            code = 0x10000 + ((code - 0xd800) << 10) + ((static_cast<unsigned>(units[i + 1]) & 0xffff) - 0xdc00);
            ++i;
        } else if ((code >= 0xd800 && code <= 0xdfff) || code < 0x20 || code == 0x7f) {
            append_hex(piece.text, code < 0x100 ? "\\x" : "\\u", code, code < 0x100 ? 2 : 4);
            piece.escape = true;
            pieces.push_back(std::move(piece));
            continue;
        }
        std::string &out = piece.text;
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
        pieces.push_back(std::move(piece));
    }
    return pieces;
}
#endif

}  // namespace

std::string shown(const NativePath &path)
{
    const std::vector<Piece> pieces = pieces_of(path.native());
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        text += pieces[i].text;
#ifndef _WIN32
        // A real backslash before "x", another backslash or an escape would
        // read as part of an escape: it shows doubled. (On Windows it is the
        // folder separator and cannot be part of a name.)
        if (!pieces[i].escape && pieces[i].text == "\\" && i + 1 < pieces.size()
            && (pieces[i + 1].escape || pieces[i + 1].text == "x" || pieces[i + 1].text == "\\"))
            text += '\\';
#endif
    }
    return text;
}

#ifndef _WIN32

// ---------------------------------------------------------------- POSIX

namespace {

std::string reason(int code)
{
    return std::system_category().message(code);
}

[[noreturn]] void fail(const std::string &what, int code)
{
    throw FileError(what + ": " + reason(code), code);
}

[[noreturn]] void fail(const char *verb, const NativePath &path, int code)
{
    fail(std::string("cannot ") + verb + " " + shown(path), code);
}

// An owned descriptor.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept
    {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Paths at least this long are not handed to the system in one piece.
constexpr std::size_t direct_limit = PATH_MAX - 1;

int retry_open(int dir, const char *name, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens a path of any length: a long one in pieces the system accepts, each
// opened relative to the folder before it. Returns -1 with errno set.
int open_any(const std::string &path, int flags)
{
    if (path.size() < direct_limit)
        return retry_open(AT_FDCWD, path.c_str(), flags);
    Fd folder;
    int at = AT_FDCWD;
    std::size_t pos = 0;
    while (pos < path.size()) {
        if (at != AT_FDCWD) {
            while (pos < path.size() && path[pos] == '/')
                ++pos;
        }
        std::size_t end = path.size();
        if (end - pos >= direct_limit) {
            end = path.rfind('/', pos + direct_limit - 1);
            if (end == std::string::npos || end <= pos) {
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        const std::string piece = path.substr(pos, end - pos);
        const bool last = end >= path.size();
        const int fd = retry_open(at, piece.c_str(), last ? flags : (O_PATH | O_DIRECTORY));
        if (fd < 0)
            return -1;
        if (last)
            return fd;
        folder.reset(fd);
        at = fd;
        pos = end + 1;
    }
    return folder.release();
}

// An entry as the *at() calls take it: a folder handle and a name in it, or
// the whole path relative to the working directory when it is short enough.
struct Located
{
    Fd folder;
    std::string name;
    int at() const { return folder.get() >= 0 ? folder.get() : AT_FDCWD; }
};

// Opens the entry's folder when the path is long, or when a real handle to
// the folder is needed (new files, syncing). Returns false with errno set.
bool locate(const NativePath &path, Located &out, bool open_folder = false)
{
    const std::string &s = path.native();
    if (!open_folder && s.size() < direct_limit) {
        out.name = s;
        return true;
    }
    const std::size_t slash = s.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : s.substr(0, slash);
    out.name = slash == std::string::npos ? s : s.substr(slash + 1);
    const int fd = open_any(folder, open_folder ? (O_RDONLY | O_DIRECTORY) : (O_PATH | O_DIRECTORY));
    if (fd < 0)
        return false;
    out.folder.reset(fd);
    return true;
}

Located locate_or_fail(const char *verb, const NativePath &path, bool open_folder = false)
{
    Located located;
    if (!locate(path, located, open_folder))
        fail(verb, path, errno);
    return located;
}

bool gone(int code)
{
    return code == ENOENT || code == ENOTDIR;
}

// stat or lstat of any path; returns errno, 0 on success.
int stat_any(const NativePath &path, struct stat &st, bool follow)
{
    Located located;
    if (!locate(path, located))
        return errno;
    if (::fstatat(located.at(), located.name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return 0;
}

std::int64_t nanoseconds(const struct timespec &t)
{
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileId id_of(const struct stat &st)
{
    FileId id;
    id.device = std::uint64_t(st.st_dev);
    id.inode = std::uint64_t(st.st_ino);
    id.size = std::int64_t(st.st_size);
    id.modified_ns = nanoseconds(st.st_mtim);
    id.changed_ns = nanoseconds(st.st_ctim);
    return id;
}

void write_all(int fd, const void *data, std::size_t size, const NativePath &path)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write", path, errno);
        }
        p += n;
        size -= std::size_t(n);
    }
}

void sync_or_fail(int fd, const NativePath &path)
{
    if (::fsync(fd) != 0)
        fail("write", path, errno);
}

// Renames within a folder without replacing: the kernel's own no-replace
// rename, or a hard link and an unlink where the file system lacks it.
// Returns errno, 0 on success.
int rename_noreplace(int from_at, const char *from, int to_at, const char *to)
{
    if (::renameat2(from_at, from, to_at, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    if (::linkat(from_at, from, to_at, to, 0) != 0)
        return errno;
    ::unlinkat(from_at, from, 0);
    return 0;
}

// Gives an unnamed file (O_TMPFILE) a name; fails if the name is taken.
int link_unnamed(int fd, int at, const char *name)
{
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc, at, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    const int first = errno;
    if (first == EEXIST)
        return first;
    // Without /proc; needs the right to read through descriptors.
    if (::linkat(fd, "", at, name, AT_EMPTY_PATH) == 0)
        return 0;
    return first == ENOENT ? errno : first;
}

}  // namespace

bool FileError::vanished() const
{
    return gone(code_);
}

EntryKind entry_kind(const NativePath &path, bool *through_link)
{
    struct stat st;
    int code = stat_any(path, st, false);
    const bool link = code == 0 && S_ISLNK(st.st_mode);
    if (through_link)
        *through_link = link;
    if (link)
        code = stat_any(path, st, true);
    if (gone(code))
        return EntryKind::missing;
    if (code != 0)
        fail("look at", path, code);
    if (S_ISDIR(st.st_mode))
        return EntryKind::folder;
    return S_ISREG(st.st_mode) ? EntryKind::file : EntryKind::other;
}

bool entry_exists(const NativePath &path)
{
    struct stat st;
    const int code = stat_any(path, st, false);
    if (code != 0 && !gone(code))
        fail("look at", path, code);
    return code == 0;
}

namespace {

struct stat stat_or_fail(const NativePath &path)
{
    struct stat st;
    const int code = stat_any(path, st, true);
    if (code != 0)
        fail("look at", path, code);
    return st;
}

}  // namespace

FileId file_id(const NativePath &path)
{
    return id_of(stat_or_fail(path));
}

InputFile::InputFile(const NativePath &path) : path_(path)
{
    // Non-blocking, so that a FIFO swapped in under the name cannot hold
    // the batch; what was opened is checked before anything is read.
    fd_ = open_any(path.native(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0)
        fail("read", path, errno);
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        const int code = errno;
        ::close(fd_);
        fail("read", path, code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw FileError("cannot read " + shown(path) + ": not a regular file", 0);
    }
}

InputFile::~InputFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

FileId InputFile::id() const
{
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        fail("read", path_, errno);
    return id_of(st);
}

std::size_t InputFile::read_at(std::uint64_t offset, char *buffer, std::size_t size) const
{
    for (;;) {
        const ssize_t n = ::pread(fd_, buffer, size, off_t(offset));
        if (n >= 0)
            return std::size_t(n);
        if (errno != EINTR)
            fail("read", path_, errno);
    }
}

void InputFile::rewind() const
{
    if (::lseek(fd_, 0, SEEK_SET) != 0)
        fail("read", path_, errno);
}

std::vector<NativePath> list_folder(const NativePath &folder)
{
    const int fd = open_any(folder.native(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        fail("list folder", folder, errno);
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int code = errno;
        ::close(fd);
        fail("list folder", folder, code);
    }
    std::vector<NativePath> names;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        names.emplace_back(std::string(name));
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0)
        fail("list folder", folder, code);
    return names;
}

FolderId folder_id(const NativePath &folder)
{
    const struct stat st = stat_or_fail(folder);
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

bool folder_within(const NativePath &path, const FolderId &root)
{
    // Climb from the real folder through ".." until the root or the top.
    Fd folder(open_any(path.native(), O_PATH | O_DIRECTORY));
    if (folder.get() < 0)
        fail("look at", path, errno);
    struct stat st;
    if (::fstat(folder.get(), &st) != 0)
        fail("look at", path, errno);
    for (;;) {
        if (FolderId{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)} == root)
            return true;
        Fd parent(retry_open(folder.get(), "..", O_PATH | O_DIRECTORY));
        struct stat up;
        if (parent.get() < 0 || ::fstat(parent.get(), &up) != 0)
            fail("look at", path, errno);
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino)
            return false;  // the top of the tree
        folder = std::move(parent);
        st = up;
    }
}

void commit_file(const NativePath &path, const void *data, std::size_t size, bool replace)
{
    Located target = locate_or_fail("write", path, true);
    const int at = target.at();

    // Unnamed until it is whole, where the file system allows it: a kill
    // then leaves nothing behind.
    Fd file(named_temporaries ? -1 : retry_open(at, ".", O_TMPFILE | O_WRONLY, 0666));
    std::string temporary;
    if (file.get() < 0) {
        if (!named_temporaries && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            fail("write", path, errno);
        for (int attempt = 0; file.get() < 0; ++attempt) {
            temporary = temporary_name();
            file.reset(retry_open(at, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
            if (file.get() < 0 && (errno != EEXIST || attempt > 100))
                fail("write", path, errno);
        }
    }
    const auto drop_temporary = [&] {
        if (!temporary.empty())
            ::unlinkat(at, temporary.c_str(), 0);
    };

    try {
        write_all(file.get(), data, size, path);
        sync_or_fail(file.get(), path);
        run_commit_hook(path);

        int code = 0;
        if (temporary.empty() && !replace) {
            code = link_unnamed(file.get(), at, target.name.c_str());
        } else {
            if (temporary.empty()) {
                // Replacing needs a name to rename from.
                for (int attempt = 0;; ++attempt) {
                    temporary = temporary_name();
                    code = link_unnamed(file.get(), at, temporary.c_str());
                    if (code != EEXIST || attempt > 100)
                        break;
                }
                if (code != 0) {
                    temporary.clear();
                    fail("write", path, code);
                }
            }
            // rename() replaces the entry itself, a link included; the
            // link's target is never opened.
            if (replace)
                code = ::renameat(at, temporary.c_str(), at, target.name.c_str()) == 0 ? 0 : errno;
            else
                code = rename_noreplace(at, temporary.c_str(), at, target.name.c_str());
            if (code == 0)
                temporary.clear();
        }
        if (code != 0)
            fail("write", path, code);
        if (::close(file.release()) != 0)
            fail("write", path, errno);
        // A picture that replaces a user's file must be on disk, name and
        // all, before that file is deleted.
        if (!replace)
            sync_or_fail(at, path);
    } catch (...) {
        drop_temporary();
        throw;
    }
}

void rename_new(const NativePath &from, const NativePath &to)
{
    Located source, target;
    int code = 0;
    if (!locate(from, source) || !locate(to, target))
        code = errno;
    else
        code = rename_noreplace(source.at(), source.name.c_str(), target.at(), target.name.c_str());
    if (code != 0)
        fail("cannot rename " + shown(from) + " to " + shown(to), code);
}

void remove_file(const NativePath &path)
{
    const Located located = locate_or_fail("delete", path);
    if (::unlinkat(located.at(), located.name.c_str(), 0) != 0)
        fail("delete", path, errno);
}

void make_folder(const NativePath &path)
{
    const Located located = locate_or_fail("create folder", path);
    if (::mkdirat(located.at(), located.name.c_str(), 0777) != 0)
        fail("create folder", path, errno);
}

namespace {

// Deletes every entry of an open folder that is not a real folder (links
// included, as links) and gives the name of one real folder left in it.
// Returns false when nothing is left.
bool clear_files(int folder, const NativePath &shown_as, std::string &subfolder)
{
    const int fd = ::dup(folder);
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        fail("delete folder", shown_as, errno);
    }
    ::rewinddir(dir);
    std::vector<std::string> files;
    bool found = false;
    int code = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            code = errno;
            break;
        }
        const char *n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        struct stat st;
        if (::fstatat(folder, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            code = errno;
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            files.emplace_back(n);
        } else if (!found) {
            subfolder = n;
            found = true;
        }
    }
    ::closedir(dir);
    if (code != 0)
        fail("delete folder", shown_as, code);
    for (const std::string &name : files) {
        if (::unlinkat(folder, name.c_str(), 0) != 0 && !gone(errno))
            fail("delete", shown_as / name, errno);
    }
    return found;
}

}  // namespace

void remove_tree(const NativePath &path)
{
    const Located top = locate_or_fail("delete folder", path);
    struct stat st;
    if (::fstatat(top.at(), top.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        fail("delete folder", path, errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(top.at(), top.name.c_str(), 0) != 0)
            fail("delete folder", path, errno);
        return;
    }
    // Depth first with one open folder at a time, climbing back through
    // "..", so that neither depth nor path length sets a limit.
    Fd folder(retry_open(top.at(), top.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (folder.get() < 0)
        fail("delete folder", path, errno);
    NativePath current = path;
    std::vector<std::string> below;  // names from path down to the current folder
    for (;;) {
        std::string name;
        if (clear_files(folder.get(), current, name)) {
            Fd child(retry_open(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            if (child.get() < 0)
                fail("delete folder", current / name, errno);
            folder = std::move(child);
            current /= name;
            below.push_back(name);
            continue;
        }
        if (below.empty())
            break;
        Fd parent(retry_open(folder.get(), "..", O_RDONLY | O_DIRECTORY));
        if (parent.get() < 0)
            fail("delete folder", current, errno);
        if (::unlinkat(parent.get(), below.back().c_str(), AT_REMOVEDIR) != 0)
            fail("delete folder", current, errno);
        folder = std::move(parent);
        below.pop_back();
        current = current.parent_path();
    }
    folder.reset();
    if (::unlinkat(top.at(), top.name.c_str(), AT_REMOVEDIR) != 0)
        fail("delete folder", path, errno);
}

#endif  // !_WIN32

#ifdef _WIN32

// ---------------------------------------------------------------- Windows

namespace {

std::string utf8(const std::wstring &text)
{
    return shown(NativePath(text));
}

std::string reason(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                       | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text = n ? std::wstring(buffer, n) : L"error " + std::to_wstring(code);
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.'))
        text.pop_back();
    return utf8(text);
}

[[noreturn]] void fail(const std::string &what, DWORD code)
{
    throw FileError(what + ": " + reason(code), int(code));
}

[[noreturn]] void fail(const char *verb, const NativePath &path, DWORD code)
{
    fail(std::string("cannot ") + verb + " " + shown(path), code);
}

bool gone(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The form the wide API takes for paths of any length: "\\?\" before an
// absolute path lifts the 260-character limit.
std::wstring wide(const NativePath &path)
{
    std::wstring p = path.native();
    if (p.size() < 248 || p.rfind(L"\\\\?\\", 0) == 0 || !path.is_absolute())
        return p;
    for (wchar_t &c : p)
        if (c == L'/')
            c = L'\\';
    if (p.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + p.substr(2);
    return L"\\\\?\\" + p;
}

class Handle
{
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(Handle &&o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
    Handle &operator=(Handle &&o) noexcept
    {
        std::swap(h_, o.h_);
        return *this;
    }
    ~Handle()
    {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

private:
    HANDLE h_;
};

// Opens what a path leads to, links followed, without any right to read or
// write it: enough to ask what it is. Folders need backup semantics.
Handle open_to_look(const NativePath &path)
{
    return Handle(CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::int64_t ticks(const LARGE_INTEGER &t)
{
    return std::int64_t(t.QuadPart) * 100;
}

FileId id_of_handle(HANDLE h, const NativePath &path)
{
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(h, &info)
        || !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        fail("look at", path, GetLastError());
    FileId id;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (std::int64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id.modified_ns = ticks(basic.LastWriteTime);
    id.changed_ns = ticks(basic.ChangeTime);
    return id;
}

DWORD attributes(const NativePath &path, DWORD &code)
{
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    code = a == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    return a;
}

NativePath temporary_beside(const NativePath &path)
{
    return path.parent_path() / temporary_name();
}

}  // namespace

bool FileError::vanished() const
{
    return gone(DWORD(code_));
}

EntryKind entry_kind(const NativePath &path, bool *through_link)
{
    if (through_link) {
        DWORD code = 0;
        const DWORD a = attributes(path, code);
        *through_link = code == 0 && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    }
    Handle h = open_to_look(path);
    if (!h.valid()) {
        const DWORD code = GetLastError();
        if (gone(code))
            return EntryKind::missing;
        fail("look at", path, code);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info))
        fail("look at", path, GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::folder;
    return GetFileType(h.get()) == FILE_TYPE_DISK ? EntryKind::file : EntryKind::other;
}

bool entry_exists(const NativePath &path)
{
    DWORD code = 0;
    attributes(path, code);
    if (code != 0 && !gone(code))
        fail("look at", path, code);
    return code == 0;
}

FileId file_id(const NativePath &path)
{
    Handle h = open_to_look(path);
    if (!h.valid())
        fail("look at", path, GetLastError());
    return id_of_handle(h.get(), path);
}

InputFile::InputFile(const NativePath &path) : path_(path)
{
    // Others may go on reading, writing, renaming and deleting it meanwhile,
    // as they could on Linux.
    Handle h(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid())
        fail("read", path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw FileError("cannot read " + shown(path) + ": not a regular file", 0);
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
    if (fd_ < 0)
        fail("read", path, ERROR_TOO_MANY_OPEN_FILES);
    h.release();  // the descriptor owns it now
}

InputFile::~InputFile()
{
    if (fd_ >= 0)
        _close(fd_);
}

FileId InputFile::id() const
{
    return id_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), path_);
}

std::size_t InputFile::read_at(std::uint64_t offset, char *buffer, std::size_t size) const
{
    OVERLAPPED at = {};
    at.Offset = DWORD(offset & 0xffffffffu);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD n = 0;
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : DWORD(size);
    if (!::ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), buffer, wanted, &n, &at)) {
        const DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF)
            return 0;
        fail("read", path_, code);
    }
    return n;
}

void InputFile::rewind() const
{
    if (_lseeki64(fd_, 0, SEEK_SET) != 0)
        fail("read", path_, ERROR_SEEK);
}

std::vector<NativePath> list_folder(const NativePath &folder)
{
    std::vector<NativePath> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW(wide(folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE)
        fail("list folder", folder, GetLastError());
    DWORD code = 0;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            names.emplace_back(name);
    } while (FindNextFileW(h, &found));
    code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES)
        fail("list folder", folder, code);
    return names;
}

FolderId folder_id(const NativePath &folder)
{
    const FileId id = file_id(folder);
    return {id.device, id.inode};
}

bool folder_within(const NativePath &path, const FolderId &root)
{
    Handle h = open_to_look(path);
    if (!h.valid())
        fail("look at", path, GetLastError());
    std::wstring real(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h.get(), &real[0], DWORD(real.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= real.size())
        fail("look at", path, GetLastError());
    real.resize(n);
    for (NativePath up = real; !up.empty(); up = up.parent_path()) {
        DWORD code = 0;
        attributes(up, code);
        if (code == 0 && folder_id(up) == root)
            return true;
        if (up == up.parent_path())
            break;
    }
    return false;
}

void commit_file(const NativePath &path, const void *data, std::size_t size, bool replace)
{
    NativePath temporary;
    Handle file;
    for (int attempt = 0; !file.valid(); ++attempt) {
        temporary = temporary_beside(path);
        file = Handle(CreateFileW(wide(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid() && (GetLastError() != ERROR_FILE_EXISTS || attempt > 100))
            fail("write", path, GetLastError());
    }
    DWORD code = 0;
    const char *p = static_cast<const char *>(data);
    while (code == 0 && size > 0) {
        DWORD n = 0;
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : DWORD(size);
        if (!WriteFile(file.get(), p, chunk, &n, nullptr))
            code = GetLastError();
        p += n;
        size -= n;
    }
    if (code == 0 && !FlushFileBuffers(file.get()))
        code = GetLastError();
    CloseHandle(file.release());
    if (code == 0) {
        try {
            run_commit_hook(path);
        } catch (...) {
            DeleteFileW(wide(temporary).c_str());
            throw;
        }
        // Never MOVEFILE_COPY_ALLOWED: a rename or nothing. Replacing a link
        // replaces the link, not its target.
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
        if (!MoveFileExW(wide(temporary).c_str(), wide(path).c_str(), flags))
            code = GetLastError();
    }
    if (code != 0) {
        DeleteFileW(wide(temporary).c_str());
        fail("write", path, code);
    }
}

void rename_new(const NativePath &from, const NativePath &to)
{
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0))
        fail("cannot rename " + shown(from) + " to " + shown(to), GetLastError());
}

void remove_file(const NativePath &path)
{
    if (!DeleteFileW(wide(path).c_str()))
        fail("delete", path, GetLastError());
}

void make_folder(const NativePath &path)
{
    if (!CreateDirectoryW(wide(path).c_str(), nullptr))
        fail("create folder", path, GetLastError());
}

void remove_tree(const NativePath &path)
{
    DWORD code = 0;
    const DWORD a = attributes(path, code);
    if (code != 0)
        fail("delete folder", path, code);
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link: removed itself, its target untouched.
        const BOOL removed = (a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(wide(path).c_str())
                                                            : DeleteFileW(wide(path).c_str());
        if (!removed)
            fail("delete folder", path, GetLastError());
        return;
    }
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileW(wide(path).c_str()))
            fail("delete", path, GetLastError());
        return;
    }
    for (const NativePath &name : list_folder(path))
        remove_tree(path / name);
    if (!RemoveDirectoryW(wide(path).c_str()))
        fail("delete folder", path, GetLastError());
}

#endif  // _WIN32
