// The file layer on Linux.
//
// What this half assumes of its system:
// - Names are bytes; nothing here decodes them.
// - renameat2() with RENAME_NOREPLACE, O_TMPFILE, O_PATH and /proc/self/fd
//   (Linux 3.15 and later). Where a file system lacks the no-replace rename,
//   hard links or unnamed files (FAT and exFAT through FUSE lack all three),
//   slower ways that keep the same promise are taken.
// - flock() locks between processes on one machine, FUSE file systems
//   included (the kernel keeps them where the file system does not).
// - A path may be longer than PATH_MAX: such paths are opened piece by
//   piece, each relative to the folder handle before it.

#include "files.h"
#include "files_internal.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

using files_internal::reason;
using files_internal::step;

namespace {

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

// ---------------------------------------------------------------- pins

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

// ---------------------------------------------------------------- opening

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
    Fd owned;  // the folder, when it was opened here
    int borrowed = -1;  // the folder, when it is pinned
    std::string name;
    int at() const { return borrowed >= 0 ? borrowed : owned.get() >= 0 ? owned.get() : AT_FDCWD; }
};

// Finds an entry's folder: a pinned one, or one opened here when the path is
// long or a real handle to the folder is needed (new files, syncing).
// Returns false with errno set.
bool locate(const NativePath &path, Located &out, bool open_folder = false)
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

Located locate_or_fail(const char *verb, const NativePath &path, bool open_folder = false)
{
    Located located;
    if (!locate(path, located, open_folder))
        fail(verb, path, errno);
    return located;
}

// Opens the entry at path: through a pinned folder where there is one.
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

bool gone(int code)
{
    return code == ENOENT || code == ENOTDIR;
}

// stat or lstat of any path; returns errno, 0 on success.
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

// Syncs what fd is (a file's bytes, or a folder's entries) to disk; `synced`
// tells the test hook which.
void sync_or_fail(int fd, const NativePath &path, Step synced)
{
    int code = 0;
    {
        const files_internal::SyncWait waiting;
        if (::fsync(fd) != 0)
            code = errno;
    }
    if (code != 0)
        fail("write", path, code);
    step(synced, path);
}

// ---------------------------------------------------------------- renames

bool lacks_primitive(int code)
{
    return code == EINVAL || code == ENOSYS || code == ENOTSUP || code == EOPNOTSUPP;
}

// A file of ours is locked (flock) for as long as it is in use, so that
// another batch can tell it from one a killed batch left. Returns false
// when the lock cannot be had or the name no longer leads to it: someone
// took it for stale, and another name must be tried.
bool lock_as_ours(int fd, int at, const char *name)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    struct stat mine, now;
    return ::fstat(fd, &mine) == 0 && ::fstatat(at, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(mine, now);
}

// Whether a name is one that FUSE gives a file deleted while still open.
bool fuse_hidden(const char *name)
{
    return std::strncmp(name, ".fuse_hidden", 12) == 0;
}

// Whether the open folder holds nothing but such files.
bool holds_only_hidden(int folder)
{
    const int fd = retry_open(folder, ".", O_RDONLY | O_DIRECTORY);
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    bool only = true;
    while (const dirent *entry = ::readdir(dir)) {
        const char *n = entry->d_name;
        if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) && !fuse_hidden(n))
            only = false;
    }
    ::closedir(dir);
    return only;
}

// Deletes the .fuse_hidden… names in an open folder of ours: files this
// layer deleted there, which a FUSE file system still shows. False when
// there were none.
bool remove_hidden(int folder)
{
    const int fd = retry_open(folder, ".", O_RDONLY | O_DIRECTORY);
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    std::vector<std::string> hidden;
    while (const dirent *entry = ::readdir(dir)) {
        if (fuse_hidden(entry->d_name))
            hidden.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string &name : hidden)
        ::unlinkat(folder, name.c_str(), 0);
    return !hidden.empty();
}

// A folder of ours beside an entry, which holds that entry under its own
// name while it is looked at: a batch killed meanwhile leaves it where the
// next one finds it and puts it back (tidy_leftovers). Locked while it
// lives; removed, if empty, when it goes.
class AsideFolder
{
public:
    AsideFolder() = default;
    AsideFolder(const AsideFolder &) = delete;
    AsideFolder &operator=(const AsideFolder &) = delete;
    ~AsideFolder()
    {
        if (fd_.get() < 0)
            return;
        // A FUSE file system lets go of a handle a moment after it is
        // closed, and hides a file deleted before that under .fuse_hidden…
        // in its folder until then: the folder empties once it has. sshfs
        // at times never lets go; the name it hides the file under goes.
        for (int wait = 0; ::unlinkat(at_, name_.c_str(), AT_REMOVEDIR) != 0 && errno == ENOTEMPTY
             && holds_only_hidden(fd_.get());
             ++wait) {
            if (wait < 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            else if (!remove_hidden(fd_.get()))
                break;
        }
    }

    // Makes one in the folder `at`. Returns errno, 0 on success.
    int make(int at)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = files_internal::aside_name();
            if (::mkdirat(at, name_.c_str(), 0700) != 0) {
                if (errno == EEXIST)
                    continue;
                return errno;
            }
            Fd fd(retry_open(at, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            if (fd.get() < 0) {
                if (gone(errno))
                    continue;  // taken for stale and removed at once
                const int code = errno;
                ::unlinkat(at, name_.c_str(), AT_REMOVEDIR);
                return code;
            }
            if (lock_as_ours(fd.get(), at, name_.c_str())) {
                fd_ = std::move(fd);
                at_ = at;
                return 0;
            }
        }
        return EEXIST;
    }
    int fd() const { return fd_.get(); }
    const std::string &name() const { return name_; }

private:
    Fd fd_;
    int at_ = -1;
    std::string name_;
};

// Whether two entries are one file: the same number, or, where a second
// name shows another number (simulated here), the same size, time and bytes.
bool same_file(int a_at, const char *a, int b_at, const char *b)
{
    struct stat sa, sb;
    if (::fstatat(a_at, a, &sa, AT_SYMLINK_NOFOLLOW) != 0 || ::fstatat(b_at, b, &sb, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode))
        return false;
    if (same_entry(sa, sb) && !files_internal::simulated().links_numbered_apart)
        return true;
    if (sa.st_size != sb.st_size || nanoseconds(sa.st_mtim) != nanoseconds(sb.st_mtim))
        return false;
    // sshfs numbers each name of a file apart: the bytes tell.
    const Fd fa(retry_open(a_at, a, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)),
        fb(retry_open(b_at, b, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (fa.get() < 0 || fb.get() < 0)
        return false;
    std::vector<char> ba(65536), bb(65536);
    for (off_t at = 0;;) {
        const ssize_t na = ::pread(fa.get(), ba.data(), ba.size(), at), nb = ::pread(fb.get(), bb.data(), bb.size(), at);
        if (na < 0 || nb < 0 || na != nb || std::memcmp(ba.data(), bb.data(), std::size_t(na)) != 0)
            return false;
        if (na == 0)
            return true;
        at += na;
    }
}

int rename_noreplace(int from_at, const char *from, int to_at, const char *to, bool source_ours);

// Removes a claim when the step it guards is over.
struct Unclaim
{
    int at;
    const std::string &name;
    ~Unclaim()
    {
        if (!name.empty())
            ::unlinkat(at, name.c_str(), 0);
    }
};

// Writes a claim in the folder: a locked file of ours whose bytes are the
// name it claims, and, for a rename through a hard link, a zero byte and
// the old name. Returns errno, 0 on success.
int make_claim(int at, const std::string &content, std::string &claim)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        claim = files_internal::claim_name();
        Fd fd(retry_open(at, claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        if (!lock_as_ours(fd.get(), at, claim.c_str()))
            continue;
        const ssize_t written = ::write(fd.get(), content.data(), content.size());
        if (written != ssize_t(content.size())) {
            const int code = written < 0 ? errno : ENOSPC;
            ::unlinkat(at, claim.c_str(), 0);
            return code;
        }
        // The lock goes with the descriptor; the claim stays until the
        // rename is done, and only a killed batch leaves it.
        return 0;
    }
    return EEXIST;
}

// Renames onto a name made ours first, for file systems that can neither
// rename without replacing nor give a file a second name (FAT and exFAT
// through FUSE): the name is created with O_EXCL, so it is ours or the call
// fails as the system's own no-replace rename would; the rename then
// replaces only that placeholder, once it is seen to be still ours. Between
// that look and the rename another program could put a file under the name,
// which would be replaced: no call on such a file system closes that gap,
// and git's lock files and "mv -n" live with it there too. It is as narrow
// as two system calls.
//
// A claim beside it names the reservation before it is made: a batch killed
// before the rename leaves an empty file under a real name, which the next
// one deletes only because the claim proves it ours (tidy_leftovers).
// The target is a name in the folder to_at. Returns errno, 0 on success.
int rename_over_reservation(int from_at, const char *from, int to_at, const char *to)
{
    std::string claim;
    int code = make_claim(to_at, to, claim);
    if (code != 0)
        return code;
    const Unclaim unclaim{to_at, claim};

    struct stat mine, now;
    // Free when claimed: a user's file under the name is never taken for
    // a reservation of ours.
    if (::fstatat(to_at, to, &now, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    {
        Fd placeholder(retry_open(to_at, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
        if (placeholder.get() < 0)
            return errno;
        if (::fstat(placeholder.get(), &mine) != 0)
            return errno;
    }
    const auto drop_placeholder = [&] {
        struct stat left;
        if (::fstatat(to_at, to, &left, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(mine, left) && left.st_size == 0)
            ::unlinkat(to_at, to, 0);
    };
    try {
        step(Step::name_reserved, to);
    } catch (...) {
        drop_placeholder();
        throw;
    }
    if (::fstatat(to_at, to, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_entry(mine, now) || now.st_size != 0)
        return EEXIST;  // taken meanwhile: whatever stands there is left alone
    if (::renameat(from_at, from, to_at, to) != 0) {
        code = errno;
        drop_placeholder();
        return code;
    }
    return 0;
}

// After a hard link to the new name: removes the old name, but only while
// it still holds that very file. It is first moved into a folder of ours
// beside it, where nobody else puts anything, and looked at there; a file
// that another program put under the old name meanwhile goes back. The
// rename is done either way. Returns errno, 0 on success.
int remove_linked_source(int from_at, const char *from, int to_at, const char *to)
{
    AsideFolder aside;
    int code = aside.make(from_at);
    if (code == 0 && ::renameat(from_at, from, aside.fd(), from) != 0)
        code = errno;
    if (code != 0) {
        if (gone(code))
            return 0;  // moved away by someone else: the new name holds it
        // Not renamed after all: the new name goes again.
        if (same_file(from_at, from, to_at, to))
            ::unlinkat(to_at, to, 0);
        return code;
    }
    step(Step::old_name_aside, from);
    if (same_file(aside.fd(), from, to_at, to))
        return ::unlinkat(aside.fd(), from, 0) == 0 ? 0 : errno;
    // Another file: back under the old name, where it was put. Should that
    // be taken once more, it stays aside for the next batch to put back.
    rename_noreplace(aside.fd(), from, from_at, from, true);
    return 0;
}

// Renames without replacing: the kernel's own no-replace rename; a hard link
// and the removal of the old name where the file system lacks it; a reserved
// name where it lacks hard links too. With source_ours, the source is an
// entry of ours (a temporary, or one in a folder of ours) that nobody else
// touches, and goes by its name. Returns errno, 0 on success.
int rename_noreplace(int from_at, const char *from, int to_at, const char *to, bool source_ours)
{
    const FileSystemQuirks &quirks = files_internal::simulated();
    if (!quirks.no_noreplace_rename) {
        if (::renameat2(from_at, from, to_at, to, RENAME_NOREPLACE) == 0)
            return 0;
        if (!lacks_primitive(errno))
            return errno;
    }
    if (!quirks.no_hard_links) {
        // A claim names both names first: a batch killed between the link and
        // the removal leaves one file under two names, and the next one
        // removes the old name only because the claim says it was ours.
        std::string claim;
        if (!source_ours && from_at == to_at) {
            const int code = make_claim(to_at, std::string(to) + '\0' + from, claim);
            if (code != 0)
                return code;
        }
        const Unclaim unclaim{to_at, claim};
        if (::linkat(from_at, from, to_at, to, 0) == 0) {
            step(Step::linked, from);
            if (source_ours)
                return ::unlinkat(from_at, from, 0) == 0 ? 0 : errno;
            return remove_linked_source(from_at, from, to_at, to);
        }
        // FAT through FUSE says EPERM: it has no hard links at all.
        if (!lacks_primitive(errno) && errno != EPERM)
            return errno;
    }
    return rename_over_reservation(from_at, from, to_at, to);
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

// ---------------------------------------------------------------- temporaries

// Creates a named temporary file in the folder, locked as ours. Returns -1
// with errno set.
int create_temporary(int at, std::string &name)
{
    for (int attempt = 0;; ++attempt) {
        name = files_internal::temporary_name();
        Fd fd(retry_open(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
        if (fd.get() < 0) {
            if (errno != EEXIST || attempt > 100)
                return -1;
            continue;
        }
        if (lock_as_ours(fd.get(), at, name.c_str()))
            return fd.release();
        if (attempt > 100) {
            errno = EEXIST;
            return -1;
        }
    }
}

}  // namespace

std::int64_t files_internal::system_file_clock_ns()
{
    // The kernel stamps file times from its coarse clock.
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now);
}

std::string files_internal::reason(int code)
{
    return std::system_category().message(code);
}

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

FileId file_id(const NativePath &path)
{
    const Fd fd(open_entry(path, O_PATH));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        fail("look at", path, errno);
    return id_of(st, inode_numbers_last(fd.get()));
}

InputFile::InputFile(const NativePath &path) : path_(path)
{
    // Non-blocking, so that a FIFO swapped in under the name cannot hold
    // the batch; what was opened is checked before anything is read.
    Fd fd(open_entry(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        fail("read", path, errno);
    if (!S_ISREG(st.st_mode))
        throw FileError("cannot read " + shown(path) + ": not a regular file", 0);
    handle_ = fd.release();
}

InputFile::~InputFile()
{
    ::close(int(handle_));
}

FileId InputFile::id() const
{
    struct stat st;
    if (::fstat(int(handle_), &st) != 0)
        fail("read", path_, errno);
    return id_of(st, inode_numbers_last(int(handle_)));
}

std::size_t InputFile::read_at(std::uint64_t offset, char *buffer, std::size_t size) const
{
    for (;;) {
        const ssize_t n = ::pread(int(handle_), buffer, size, off_t(offset));
        if (n >= 0)
            return std::size_t(n);
        if (errno != EINTR)
            fail("read", path_, errno);
    }
}

namespace {

// The entries of an open folder; takes the descriptor.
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

// Whether the folder open at fd is `root` or lies below it: climbs through
// ".." until the root or the top of the tree.
bool climbs_to(int fd, const FolderId &root, const NativePath &shown_as)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        fail("look at", shown_as, errno);
    Fd folder;
    int at = fd;
    for (;;) {
        if (FolderId{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)} == root)
            return true;
        Fd parent(retry_open(at, "..", O_PATH | O_DIRECTORY));
        struct stat up;
        if (parent.get() < 0 || ::fstat(parent.get(), &up) != 0)
            fail("look at", shown_as, errno);
        if (same_entry(up, st))
            return false;  // the top of the tree
        folder = std::move(parent);
        at = folder.get();
        st = up;
    }
}

// A mount as /proc/self/mountinfo gives it.
struct Mount
{
    dev_t device;
    std::string root;   // the folder of its file system that it shows
    std::string point;  // where it shows it
};

// Undoes mountinfo's octal escapes ("\040" for a space).
std::string unescaped(const std::string &field)
{
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            text += char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

std::vector<Mount> mounts()
{
    std::vector<Mount> found;
    std::FILE *file = std::fopen("/proc/self/mountinfo", "re");
    if (!file)
        return found;
    char *line = nullptr;
    std::size_t size = 0;
    while (::getline(&line, &size, file) > 0) {
        unsigned id, parent, major, minor;
        char root[4096], point[4096];
        if (std::sscanf(line, "%u %u %u:%u %4095s %4095s", &id, &parent, &major, &minor, root, point) == 6)
            found.push_back({makedev(major, minor), unescaped(root), unescaped(point)});
    }
    std::free(line);
    std::fclose(file);
    return found;
}

// Whether `path` is `prefix` or lies below it.
bool path_within(const std::string &path, const std::string &prefix)
{
    if (prefix == "/")
        return !path.empty() && path[0] == '/';
    return path.compare(0, prefix.size(), prefix) == 0 && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// The part of `path` below `prefix`: "" or "/..." .
std::string below(const std::string &path, const std::string &prefix)
{
    return prefix == "/" ? (path == "/" ? "" : path) : path.substr(prefix.size());
}

// A folder and a part below it: "/a" + "/b".
std::string joined(const std::string &folder, const std::string &rest)
{
    if (folder == "/")
        return rest.empty() ? "/" : rest;
    return folder + rest;
}

// Whether the folder open at fd, where it also shows through another mount
// of its file system, lies below `root` there: a bind mount's root climbs
// to the folder it is mounted on, not to the folder it shows.
bool shows_within(int fd, const FolderId &root, const NativePath &shown_as)
{
    char proc[64], target[PATH_MAX];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(proc, target, sizeof target - 1);
    struct stat st;
    if (n <= 0 || target[0] != '/' || ::fstat(fd, &st) != 0)
        return false;
    const std::string path(target, std::size_t(n));
    const std::vector<Mount> all = mounts();
    // The mount it was reached through: the deepest whose point holds it.
    const Mount *through = nullptr;
    for (const Mount &m : all) {
        if (m.device == st.st_dev && path_within(path, m.point)
            && (!through || m.point.size() >= through->point.size()))
            through = &m;
    }
    if (!through)
        return false;
    const std::string in_file_system = joined(through->root, below(path, through->point));
    for (const Mount &m : all) {
        if (&m == through || m.device != st.st_dev || !path_within(in_file_system, m.root))
            continue;
        const std::string there = joined(m.point, below(in_file_system, m.root));
        const Fd other(retry_open(AT_FDCWD, there.c_str(), O_PATH | O_DIRECTORY));
        struct stat seen;
        if (other.get() >= 0 && ::fstat(other.get(), &seen) == 0 && same_entry(seen, st)
            && climbs_to(other.get(), root, shown_as))
            return true;
    }
    return false;
}

// Whether the folder open at fd is `root` or lies below it, through ".."
// or through any mount of its file system.
bool descriptor_within(int fd, const FolderId &root, const NativePath &shown_as)
{
    return climbs_to(fd, root, shown_as) || shows_within(fd, root, shown_as);
}

}  // namespace

std::vector<NativePath> list_folder(const NativePath &folder)
{
    const int fd = open_entry(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        fail("list folder", folder, errno);
    return list_descriptor(fd, folder);
}

FolderId folder_id(const NativePath &folder)
{
    const Fd fd(open_entry(folder, O_PATH));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        fail("look at", folder, errno);
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), inode_numbers_last(fd.get())};
}

// ---------------------------------------------------------------- folders

Folder::Folder(const NativePath &path, bool follow_link) : path_(path), handle_(-1)
{
    const int fd = open_entry(path, O_RDONLY | O_DIRECTORY | (follow_link ? 0 : O_NOFOLLOW));
    if (fd < 0)
        fail("enter", path, errno);
    handle_ = fd;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        fail("enter", path, code);
    }
    id_ = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), inode_numbers_last(fd)};
}

Folder::Folder(const NativePath &path, const FolderId &expected) : Folder(path)
{
    if (!id_.may_be(expected)) {
        ::close(int(handle_));
        throw FileError("cannot enter " + shown(path) + ": it is no longer the folder it was", 0);
    }
}

Folder::~Folder()
{
    ::close(int(handle_));
}

bool Folder::within(const FolderId &root) const
{
    return descriptor_within(int(handle_), root, path_);
}

// Held open, the folder keeps its number even where numbers do not last:
// the very numbers are compared.
bool Folder::still_at_path() const
{
    struct stat st;
    const std::string &s = path_.native();
    if (s.size() < direct_limit)
        return ::stat(s.c_str(), &st) == 0
            && FolderId{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)} == id_;
    const Fd fd(open_any(s, O_PATH | O_DIRECTORY));
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0
        && FolderId{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)} == id_;
}

// Opened afresh each time, not duplicated: a duplicate shares the position
// that the last listing left at the end, and sshfs does not list a folder
// again from a position moved back.
std::vector<NativePath> Folder::list() const
{
    const int fd = retry_open(int(handle_), ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        fail("list folder", path_, errno);
    return list_descriptor(fd, path_);
}

FolderPin::FolderPin(const Folder &folder) : folder_(folder)
{
    pinned.push_back({&folder_, int(folder_.handle_)});
}

FolderPin::~FolderPin()
{
    for (auto it = pinned.rbegin(); it != pinned.rend(); ++it) {
        if (it->folder == &folder_) {
            pinned.erase(std::next(it).base());
            break;
        }
    }
}

// ---------------------------------------------------------------- writing

void commit_file(const NativePath &path, const void *data, std::size_t size, bool replace)
{
    Located target = locate_or_fail("write", path, true);
    const int at = target.at();
    const FileSystemQuirks &quirks = files_internal::simulated();

    // Unnamed until it is whole, where the file system allows it: a kill
    // then leaves nothing behind. Named temporaries are locked while they
    // are written, so that the next batch can tell those a kill left.
    const bool named_only = quirks.no_unnamed_files || quirks.no_hard_links;
    Fd file(named_only ? -1 : retry_open(at, ".", O_TMPFILE | O_WRONLY, 0666));
    std::string temporary;
    if (file.get() < 0) {
        if (!named_only && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            fail("write", path, errno);
        file.reset(create_temporary(at, temporary));
        if (file.get() < 0)
            fail("write", path, errno);
    } else if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        fail("write", path, errno);
    }
    const auto drop_temporary = [&] {
        if (!temporary.empty())
            ::unlinkat(at, temporary.c_str(), 0);
    };

    try {
        write_all(file.get(), data, size, path);
        sync_or_fail(file.get(), path, Step::file_synced);
        step(Step::before_naming, path);

        int code = 0;
        if (temporary.empty() && !replace) {
            code = link_unnamed(file.get(), at, target.name.c_str());
        } else {
            if (temporary.empty()) {
                // Replacing needs a name to rename from.
                for (int attempt = 0;; ++attempt) {
                    temporary = files_internal::temporary_name();
                    code = link_unnamed(file.get(), at, temporary.c_str());
                    if (code != EEXIST || attempt > 100)
                        break;
                }
                if (code != 0) {
                    temporary.clear();
                    fail("write", path, code);
                }
                // Named now, and still locked: another batch leaves it be.
                step(Step::temporary_named, path);
            }
            // rename() replaces the entry itself, a link included; the
            // link's target is never opened.
            if (replace)
                code = ::renameat(at, temporary.c_str(), at, target.name.c_str()) == 0 ? 0 : errno;
            else
                code = rename_noreplace(at, temporary.c_str(), at, target.name.c_str(), true);
            if (code == 0)
                temporary.clear();
        }
        if (code != 0)
            fail("write", path, code);
        step(Step::named, path);
        if (::close(file.release()) != 0)
            fail("write", path, errno);
        // A picture that replaces a user's file must be on disk, name and
        // all, before that file is deleted.
        if (!replace)
            sync_or_fail(at, path, Step::folder_synced);
    } catch (...) {
        drop_temporary();
        throw;
    }
}

NativePath existing_entry(const NativePath &path)
{
    struct stat holder;
    const int code = stat_any(path, holder, false);
    if (code != 0)
        fail("look at", path, code);
    const NativePath folder = path.parent_path();
    const std::string name = path.filename().native();
    const std::vector<NativePath> names = list_folder(folder.empty() ? NativePath(".") : folder);
    const auto folded = [](std::string text) {
        for (char &c : text) {
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        }
        return text;
    };
    std::vector<NativePath> same_letters;
    for (const NativePath &entry : names) {
        if (entry.native() == name)
            return path;
        if (folded(entry.native()) == folded(name))
            same_letters.push_back(entry);
    }
    // Not listed under that name: the file system matched another spelling,
    // by letter case, or by a folding of its own (found by identity, where
    // the file system keeps one).
    if (same_letters.size() == 1)
        return folder / same_letters.front();
    for (const NativePath &entry : names) {
        struct stat st;
        if (stat_any(folder / entry, st, false) == 0 && same_entry(st, holder))
            return folder / entry;
    }
    return path;
}

namespace {

// The message for a name that is taken: the system's own words, or, where
// the file system took another spelling for it, the entry that holds it.
[[noreturn]] void fail_taken(const std::string &what, const NativePath &name, int code)
{
    if (code == EEXIST) {
        NativePath holder = name;
        try {
            holder = existing_entry(name);
        } catch (const FileError &) {
        }
        if (holder != name)
            throw FileError(what + ": the name is taken by " + shown(holder), code);
    }
    fail(what, code);
}

}  // namespace

void rename_new(const NativePath &from, const NativePath &to)
{
    // Each name in its folder's own handle: a slower way may make entries
    // of ours beside either.
    Located source, target;
    int code = 0;
    if (!locate(from, source, true) || !locate(to, target, true))
        code = errno;
    else
        code = rename_noreplace(source.at(), source.name.c_str(), target.at(), target.name.c_str(), false);
    if (code != 0)
        fail_taken("cannot rename " + shown(from) + " to " + shown(to), to, code);
}

void remove_file(const NativePath &path)
{
    const Located located = locate_or_fail("delete", path);
    if (::unlinkat(located.at(), located.name.c_str(), 0) != 0)
        fail("delete", path, errno);
}

namespace {

// Puts an entry back from a folder of ours under its own name in the
// folder `at`, or, when that is taken, under a recovery name beside it.
// Gives where it stands: nothing when it could not leave the folder of
// ours, where the next batch finds it.
std::optional<NativePath> put_back(int aside, const std::string &name, int at, const NativePath &path)
{
    int code = rename_noreplace(aside, name.c_str(), at, name.c_str(), true);
    if (code == 0)
        return path;
    NativePath::string_type recovery;
    for (int attempt = 0; code == EEXIST && attempt < 100; ++attempt) {
        recovery = files_internal::recovery_name(path.filename());
        code = rename_noreplace(aside, name.c_str(), at, recovery.c_str(), true);
    }
    if (code != 0)
        return std::nullopt;
    return path.parent_path() / recovery;
}

// remove_file_if on the entry `name` of the folder open at `at`, shown as path.
Removal remove_entry_if(int at, const std::string &name, const NativePath &path, const FileId &read)
{
    // A first look, through a handle held to the end: while it is open the
    // file keeps its inode number even where the file system numbers files
    // afresh as it reads them back in (FAT, exFAT, FUSE), so the entry moved
    // aside below can be told to be this very file.
    const Fd held(retry_open(at, name.c_str(), O_PATH | O_NOFOLLOW));
    struct stat st;
    if (held.get() < 0 || ::fstat(held.get(), &st) != 0) {
        if (gone(errno))
            return {Removal::gone, {}};
        fail("delete", path, errno);
    }
    const bool inode_lasts = inode_numbers_last(held.get());
    if (!S_ISREG(st.st_mode) || id_of(st, inode_lasts) != read)
        return {Removal::changed, path};
    step(Step::before_removing, path);

    // Then the entry is moved into a folder of ours, where nobody else puts
    // anything, and whatever was moved is what is looked at: nothing can
    // come between that look and the deletion. It keeps its own name
    // there, so that a batch killed now leaves it to be put back.
    AsideFolder aside;
    int code = aside.make(at);
    if (code != 0)
        fail("delete", path, code);
    if (::renameat(at, name.c_str(), aside.fd(), name.c_str()) != 0) {
        if (gone(errno))
            return {Removal::gone, {}};
        fail("delete", path, errno);
    }
    code = 0;
    try {
        step(Step::moved_aside, path);
        // Moving it changed its change time, and on some FUSE file systems
        // its modification time too: where numbers last, that time is
        // still looked at; the size always.
        struct stat moved;
        if (::fstatat(aside.fd(), name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(moved, st)
            && moved.st_size == st.st_size
            && (!inode_lasts || nanoseconds(moved.st_mtim) == nanoseconds(st.st_mtim))) {
            if (::unlinkat(aside.fd(), name.c_str(), 0) == 0)
                return {Removal::removed, {}};
            code = errno;
        }
    } catch (...) {
        put_back(aside.fd(), name, at, path);
        throw;
    }
    // Another file, or one that cannot be deleted: back under its name, or,
    // when that was taken again meanwhile, under a recovery name beside it.
    const std::optional<NativePath> kept_at = put_back(aside.fd(), name, at, path);
    const NativePath where = kept_at ? *kept_at : path.parent_path() / aside.name() / name;
    if (code != 0) {
        if (where == path)
            fail("delete", path, code);
        fail("cannot delete " + shown(path) + " (it is kept as " + shown(where) + ")", code);
    }
    if (!kept_at)
        fail("cannot keep " + shown(path) + " under its name", EEXIST);
    return {Removal::changed, *kept_at};
}

}  // namespace

Removal remove_file_if(const NativePath &path, const FileId &read)
{
    // The folder's own handle: the folder of ours is made in it.
    const Located located = locate_or_fail("delete", path, true);
    return remove_entry_if(located.at(), located.name, path, read);
}

bool make_folder(const NativePath &path)
{
    const Located located = locate_or_fail("create folder", path);
    step(Step::before_making_folder, path);
    if (::mkdirat(located.at(), located.name.c_str(), 0777) == 0)
        return true;
    const int code = errno;
    struct stat st;
    if (code == EEXIST && ::fstatat(located.at(), located.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
        return false;  // made by someone else meanwhile
    fail("create folder", path, code);
}

// ---------------------------------------------------------------- removing

void remove_stale_temporary(const NativePath &path)
{
    Located located;
    if (!locate(path, located))
        return;
    Fd fd(retry_open(located.at(), located.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat mine, now;
    if (fd.get() < 0 || ::fstat(fd.get(), &mine) != 0 || !S_ISREG(mine.st_mode))
        return;
    // A live writer holds its lock: the file is left to it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    if (::fstatat(located.at(), located.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(mine, now))
        ::unlinkat(located.at(), located.name.c_str(), 0);
}

namespace {

// A file or folder of ours under `name` that no live batch holds, opened
// and locked; -1 when it is held, gone or not what the name says.
int take_if_stale(int at, const char *name, bool folder)
{
    Fd fd(retry_open(at, name, (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY) | O_NOFOLLOW));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
        return -1;
    return lock_as_ours(fd.get(), at, name) ? fd.release() : -1;
}

// A claim that a killed batch left: the empty reservation it names goes if
// the claim proves it ours, then the claim itself.
// Only the claims of one kind: those of reservations, or (links) those of
// renames through a hard link, which name the old name too; the old name
// may stand in a folder of ours among `names`, set aside to be looked at.
void tidy_claim(int at, const std::string &name, const NativePath &folder, bool links,
                const std::vector<NativePath> &names)
{
    const Fd claim(take_if_stale(at, name.c_str(), false));
    if (claim.get() < 0)
        return;
    char bytes[2 * NAME_MAX + 2];
    const ssize_t n = ::pread(claim.get(), bytes, sizeof bytes, 0);
    const std::string content = n > 0 ? std::string(bytes, std::size_t(n)) : std::string();
    const std::size_t zero = content.find('\0');
    if ((zero != std::string::npos) != links)
        return;
    const std::string reserved = content.substr(0, zero);
    const std::string old_name = zero == std::string::npos ? std::string() : content.substr(zero + 1);
    const auto valid = [](const std::string &entry) {
        return !entry.empty() && entry.size() <= NAME_MAX && entry.find('/') == std::string::npos
            && entry.find('\0') == std::string::npos && entry != "." && entry != "..";
    };
    struct stat claimed, entry;
    if (!valid(reserved) || ::fstat(claim.get(), &claimed) != 0
        || ::fstatat(at, reserved.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(entry.st_mode)) {
        // Nothing was made under the name.
    } else if (!old_name.empty()) {
        // Renamed through a hard link: the old name goes if it still holds
        // the very file the new one does, where it stands or set aside.
        struct stat old;
        if (valid(old_name) && ::fstatat(at, old_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
            if (same_file(at, old_name.c_str(), at, reserved.c_str())) {
                try {
                    remove_entry_if(at, old_name, folder / old_name, id_of(old, inode_numbers_last(claim.get())));
                } catch (const FileError &) {
                    return;  // the claim stays for the next batch
                }
            }
        } else if (valid(old_name)) {
            for (const NativePath &other : names) {
                if (!files_internal::is_aside_name(other))
                    continue;
                const Fd aside(take_if_stale(at, other.c_str(), true));
                if (aside.get() >= 0 && same_file(aside.get(), old_name.c_str(), at, reserved.c_str()))
                    ::unlinkat(aside.get(), old_name.c_str(), 0);
            }
        }
    } else {
        const FileId reservation = id_of(entry, inode_numbers_last(claim.get()));
        if (files_internal::reserved_under(id_of(claimed, true), reservation)) {
            try {
                remove_entry_if(at, reserved, folder / reserved, reservation);
            } catch (const FileError &) {
                return;  // the claim stays for the next batch
            }
        }
    }
    ::unlinkat(at, name.c_str(), 0);
}

// A folder of ours that a killed batch left: each entry in it goes back.
void recover_aside(int at, const std::string &name, const NativePath &folder, std::vector<Recovered> &recovered)
{
    const Fd aside(take_if_stale(at, name.c_str(), true));
    if (aside.get() < 0)
        return;
    std::vector<NativePath> entries;
    try {
        const int fd = ::dup(aside.get());
        if (fd < 0)
            return;
        entries = list_descriptor(fd, folder / name);
    } catch (const FileError &) {
        return;
    }
    for (const NativePath &entry : entries) {
        if (fuse_hidden(entry.c_str())) {
            // A file the killed batch had deleted, which FUSE still showed.
            ::unlinkat(aside.get(), entry.c_str(), 0);
            continue;
        }
        if (const std::optional<NativePath> now_at = put_back(aside.get(), entry.native(), at, folder / entry))
            recovered.push_back({folder / name / entry, *now_at});
    }
    ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

std::vector<Recovered> tidy_leftovers(const NativePath &folder, const std::vector<NativePath> &names)
{
    std::vector<Recovered> recovered;
    const Fd at(open_entry(folder, O_RDONLY | O_DIRECTORY));
    if (at.get() < 0)
        return recovered;
    // Claims first: a reservation they prove ours may hold the name that an
    // entry set aside goes back under, and the old name of a rename through
    // a hard link, set aside, goes rather than back.
    for (const bool links : {false, true}) {
        for (const NativePath &name : names) {
            if (files_internal::is_claim_name(name))
                tidy_claim(at.get(), name.native(), folder, links, names);
        }
    }
    for (const NativePath &name : names) {
        if (files_internal::is_aside_name(name))
            recover_aside(at.get(), name.native(), folder, recovered);
    }
    for (const NativePath &name : names) {
        if (is_temporary_name(name)) {
            const Fd stale(take_if_stale(at.get(), name.c_str(), false));
            if (stale.get() >= 0)
                ::unlinkat(at.get(), name.c_str(), 0);
        }
    }
    return recovered;
}

namespace {

// Deletes every entry of an open folder that is not a real folder (links
// included, as links) and gives the name of one real folder left in it.
// Returns false when nothing is left.
bool clear_files(int folder, const NativePath &shown_as, std::string &subfolder)
{
    // Opened afresh: the folder may be cleared again (see Folder::list).
    const int fd = retry_open(folder, ".", O_RDONLY | O_DIRECTORY);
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
    // "..", so that neither depth nor path length sets a limit. Each folder
    // is opened without following a link: one swapped in after the listing
    // is not entered.
    Fd folder(retry_open(top.at(), top.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (folder.get() < 0)
        fail("delete folder", path, errno);
    NativePath current = path;
    std::vector<std::string> below;  // names from path down to the current folder
    for (;;) {
        std::string name;
        if (clear_files(folder.get(), current, name)) {
            step(Step::before_subfolder, current / name);
            Fd child(retry_open(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            if (child.get() < 0) {
                // Swapped for a link or a file since it was listed: the
                // folder is cleared again, which removes that entry as it is.
                if (errno == ELOOP || errno == ENOTDIR || gone(errno))
                    continue;
                fail("delete folder", current / name, errno);
            }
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
