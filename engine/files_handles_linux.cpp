// Handles and identities on Linux: descriptors, paths of any length opened
// piece by piece, the folders pinned on each thread (FolderPin) through
// which entries inside them are reached, what stat() says of an entry and
// the identity (FileId, FolderId) made of it, and the system's own words
// for a failure. Everything else in the Linux half reaches the file system
// through what is here.
//
// What it assumes of its system:
// - openat() and the other *at() calls take a folder descriptor, and O_PATH
//   opens a folder on the way without the right to read it;
// - a path may be longer than PATH_MAX, a name never longer than NAME_MAX;
// - fstatfs() names the file system, so that FAT, exFAT and FUSE, which
//   number a file afresh each time they read it in, can be told apart.

#include "files_internal.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <iterator>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <system_error>

using namespace files_internal;

namespace {

// The folders pinned on this thread (see FolderPin) with their
// descriptors, newest last.
struct Pinned
{
    const Folder *folder;
    int fd;
};
thread_local std::vector<Pinned> pinned;

// Where a path's final component starts.
std::size_t name_start(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// The descriptor of a pinned folder whose path is `folder`, or -1.
int pinned_folder(const char *folder, std::size_t length)
{
    for (auto it = pinned.rbegin(); it != pinned.rend(); ++it) {
        const std::string &p = it->folder->path().native();
        if (p.size() == length && p.compare(0, length, folder, length) == 0)
            return it->fd;
    }
    return -1;
}

// The pinned folder that holds the entry at path, or -1.
int pinned_parent(const std::string &path)
{
    const std::size_t start = name_start(path);
    if (pinned.empty() || start < 2 || start >= path.size())
        return -1;
    return pinned_folder(path.data(), start - 1);
}

}  // namespace

namespace files_internal {

[[noreturn]] void fail(const std::string &what, int code)
{
    throw FileError(what + ": " + reason(code), code);
}

[[noreturn]] void fail(const char *verb, const NativePath &path, int code)
{
    fail(std::string("cannot ") + verb + " " + shown(path), code);
}

bool gone(int code)
{
    return code == ENOENT || code == ENOTDIR;
}

void pin_folder(const Folder &folder, int fd)
{
    pinned.push_back({&folder, fd});
}

void unpin_folder(const Folder &folder)
{
    for (auto it = pinned.rbegin(); it != pinned.rend(); ++it) {
        if (it->folder == &folder) {
            pinned.erase(std::next(it).base());
            break;
        }
    }
}

int retry_open(int dir, const char *name, int flags, mode_t mode)
{
    int fd;
    do
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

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

bool locate(const NativePath &path, Located &out, bool open_folder)
{
    const std::string &s = path.native();
    const int pin = pinned_parent(s);
    if (pin >= 0) {
        out.borrowed = pin;
        out.name = s.substr(name_start(s));
        return true;
    }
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
    out.owned.reset(fd);
    return true;
}

Located locate_or_fail(const char *verb, const NativePath &path, bool open_folder)
{
    Located located;
    if (!locate(path, located, open_folder))
        fail(verb, path, errno);
    return located;
}

int open_entry(const NativePath &path, int flags)
{
    const std::string &s = path.native();
    const int self = pinned.empty() ? -1 : pinned_folder(s.data(), s.size());
    if (self >= 0)
        return retry_open(self, ".", flags);
    Located located;
    if (!locate(path, located))
        return -1;
    if (located.at() == AT_FDCWD)
        return open_any(s, flags);
    return retry_open(located.at(), located.name.c_str(), flags);
}

int stat_any(const NativePath &path, struct stat &st, bool follow)
{
    const std::string &s = path.native();
    const int self = pinned.empty() ? -1 : pinned_folder(s.data(), s.size());
    if (self >= 0)
        return ::fstat(self, &st) == 0 ? 0 : errno;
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

// Whether the file system under fd keeps a file's inode number while the
// file is out of memory. FAT and exFAT have no inodes: the kernel numbers
// each file as it reads it in, afresh after it was dropped; FUSE hands out
// numbers of its own in the same way unless the file system gives them.
bool inode_numbers_last(int fd)
{
    constexpr decltype(statfs::f_type) fat = 0x4d44, exfat = 0x2011bab0, fuse = 0x65735546;
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return true;
    return fs.f_type != fat && fs.f_type != exfat && fs.f_type != fuse;
}

FileId id_of(const struct stat &st, bool inode_lasts)
{
    FileId id;
    id.device = std::uint64_t(st.st_dev);
    id.inode = std::uint64_t(st.st_ino);
    id.inode_lasts = inode_lasts;
    id.size = std::int64_t(st.st_size);
    id.modified_ns = nanoseconds(st.st_mtim);
    id.changed_ns = nanoseconds(st.st_ctim);
    return files_internal::as_kept(id);
}

bool same_entry(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<NativePath> list_descriptor(int fd, const NativePath &shown_as)
{
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int code = errno;
        ::close(fd);
        fail("list folder", shown_as, code);
    }
    ::rewinddir(dir);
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
        fail("list folder", shown_as, code);
    return names;
}

std::string reason(int code)
{
    return std::system_category().message(code);
}

}  // namespace files_internal

bool FileError::vanished() const
{
    return gone(code_);
}

bool FileError::out_of_room() const
{
    return code_ == ENOSPC || code_ == EDQUOT || code_ == EMFILE || code_ == ENFILE;
}

FileId file_id(const NativePath &path)
{
    const Fd fd(open_entry(path, O_PATH));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        fail("look at", path, errno);
    return id_of(st, inode_numbers_last(fd.get()));
}

FolderId folder_id(const NativePath &folder)
{
    const Fd fd(open_entry(folder, O_PATH));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        fail("look at", folder, errno);
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), inode_numbers_last(fd.get())};
}

void ensure_free_handles(int count)
{
    // Tried, not computed: what is open already is not known here.
    const auto try_opening = [count] {
        std::vector<Fd> opened;
        for (int i = 0; i < count; ++i) {
            opened.emplace_back(retry_open(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
            if (opened.back().get() < 0)
                return errno;
        }
        return 0;
    };
    int code = try_opening();
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
    if (code == EMFILE && limit.rlim_cur < limit.rlim_max) {
        // A soft limit below the hard one is this process's own to raise.
        struct rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, std::max<rlim_t>(1024, limit.rlim_cur + rlim_t(count)));
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
            code = try_opening();
        }
    }
    if (code == 0)
        return;
    std::string what = "cannot start: a batch needs " + std::to_string(count) + " more files open at once";
    if (limit.rlim_cur != RLIM_INFINITY)
        what += " than this process has, which may have " + std::to_string(limit.rlim_cur) + " (ulimit -n)";
    fail(what, code);
}
