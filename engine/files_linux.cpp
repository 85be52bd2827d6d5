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
#include <system_error>
#include <unistd.h>
#include <iterator>
#include <utility>
#include <vector>

using files_internal::step;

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
        const files_internal::WaitClock waiting;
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

// Renames onto a name made ours first, for file systems that can neither
// rename without replacing nor give a file a second name (FAT and exFAT
// through FUSE): the name is created with O_EXCL, so it is ours or the call
// fails as the system's own no-replace rename would; the rename then
// replaces only that placeholder, once it is seen to be still ours. Between
// that look and the rename another program could put a file under the name,
// which would be replaced: no call on such a file system closes that gap,
// and git's lock files and "mv -n" live with it there too. It is as narrow
// as two system calls. Returns errno, 0 on success.
int rename_over_reservation(int from_at, const char *from, int to_at, const char *to)
{
    Fd placeholder(retry_open(to_at, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (placeholder.get() < 0)
        return errno;
    struct stat mine, now;
    if (::fstat(placeholder.get(), &mine) != 0)
        return errno;
    placeholder.reset();
    if (::fstatat(to_at, to, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_entry(mine, now) || now.st_size != 0)
        return EEXIST;  // taken meanwhile: whatever stands there is left alone
    if (::renameat(from_at, from, to_at, to) != 0) {
        const int code = errno;
        if (::fstatat(to_at, to, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(mine, now))
            ::unlinkat(to_at, to, 0);
        return code;
    }
    return 0;
}

// Renames without replacing: the kernel's own no-replace rename; a hard link
// and an unlink where the file system lacks it; a reserved name where it
// lacks hard links too. Returns errno, 0 on success.
int rename_noreplace(int from_at, const char *from, int to_at, const char *to)
{
    const FileSystemQuirks &quirks = files_internal::simulated();
    if (!quirks.no_noreplace_rename) {
        if (::renameat2(from_at, from, to_at, to, RENAME_NOREPLACE) == 0)
            return 0;
        if (!lacks_primitive(errno))
            return errno;
    }
    if (!quirks.no_hard_links) {
        if (::linkat(from_at, from, to_at, to, 0) == 0) {
            ::unlinkat(from_at, from, 0);
            return 0;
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

// A temporary file of ours is locked (flock) for as long as it is being
// written, so that another batch can tell it from one a killed batch left.
// Returns false when the lock cannot be had or the name no longer leads to
// the file: someone took it for stale, and another name must be tried.
bool lock_as_ours(int fd, int at, const char *name)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    struct stat mine, now;
    return ::fstat(fd, &mine) == 0 && ::fstatat(at, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(mine, now);
}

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
bool descriptor_within(int fd, const FolderId &root, const NativePath &shown_as)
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

bool folder_within(const NativePath &path, const FolderId &root)
{
    Fd folder(open_entry(path, O_PATH | O_DIRECTORY));
    if (folder.get() < 0)
        fail("look at", path, errno);
    return descriptor_within(folder.get(), root, path);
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

std::vector<NativePath> Folder::list() const
{
    const int fd = ::dup(int(handle_));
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
    Located source, target;
    int code = 0;
    if (!locate(from, source) || !locate(to, target))
        code = errno;
    else
        code = rename_noreplace(source.at(), source.name.c_str(), target.at(), target.name.c_str());
    if (code != 0)
        fail_taken("cannot rename " + shown(from) + " to " + shown(to), to, code);
}

void remove_file(const NativePath &path)
{
    const Located located = locate_or_fail("delete", path);
    if (::unlinkat(located.at(), located.name.c_str(), 0) != 0)
        fail("delete", path, errno);
}

Removal remove_file_if(const NativePath &path, const FileId &read)
{
    // The folder's own handle: names aside are made in it.
    const Located located = locate_or_fail("delete", path, true);
    const int at = located.at();
    const char *name = located.name.c_str();

    // A first look, through a handle held to the end: while it is open the
    // file keeps its inode number even where the file system numbers files
    // afresh as it reads them back in (FAT, exFAT, FUSE), so the entry moved
    // aside below can be told to be this very file.
    const Fd held(retry_open(at, name, O_PATH | O_NOFOLLOW));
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

    // Then the entry is moved aside under a name of ours, where nobody else
    // puts anything, and whatever was moved is what is looked at: nothing
    // can come between that look and the deletion.
    std::string aside;
    int code = EEXIST;
    for (int attempt = 0; code == EEXIST && attempt < 100; ++attempt) {
        aside = files_internal::aside_name();
        code = rename_noreplace(at, name, at, aside.c_str());
    }
    if (code != 0) {
        if (gone(code))
            return {Removal::gone, {}};
        fail("delete", path, code);
    }
    step(Step::moved_aside, path);
    // Moving it changed its change time, and on some FUSE file systems its
    // modification time too: where numbers last, that time is still looked
    // at; the size always.
    struct stat moved;
    if (::fstatat(at, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(moved, st)
        && moved.st_size == st.st_size && (!inode_lasts || nanoseconds(moved.st_mtim) == nanoseconds(st.st_mtim))) {
        if (::unlinkat(at, aside.c_str(), 0) != 0)
            fail("delete", path, errno);
        return {Removal::removed, {}};
    }
    // Another file: back under its name, or, when that was taken again
    // meanwhile, under a recovery name beside it.
    code = rename_noreplace(at, aside.c_str(), at, name);
    if (code == 0)
        return {Removal::changed, path};
    NativePath::string_type recovery;
    for (int attempt = 0; code == EEXIST && attempt < 100; ++attempt) {
        recovery = files_internal::recovery_name(path.filename());
        code = rename_noreplace(at, aside.c_str(), at, recovery.c_str());
    }
    const NativePath kept_at = path.parent_path() / recovery;
    if (code != 0)
        fail("cannot keep " + shown(path) + " under " + shown(kept_at), code);
    return {Removal::changed, kept_at};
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
