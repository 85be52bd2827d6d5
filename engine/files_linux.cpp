// The file layer on Linux.
//
// What this half assumes of its system:
// - Names are bytes; nothing here decodes them.
// - renameat2() with RENAME_NOREPLACE, O_TMPFILE, O_PATH and /proc/self/fd
//   (Linux 3.15 and later). Where a file system lacks the first two (FUSE
//   drivers, FAT), slower ways that keep the same promise are taken.
// - A path may be longer than PATH_MAX: such paths are opened piece by
//   piece, each relative to the folder handle before it.

#include "files.h"
#include "files_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

using files_internal::run_commit_hook;
using files_internal::temporary_name;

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
    Fd file(files_internal::named_temporaries_only() ? -1 : retry_open(at, ".", O_TMPFILE | O_WRONLY, 0666));
    std::string temporary;
    if (file.get() < 0) {
        if (!files_internal::named_temporaries_only() && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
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

