// Looking and reading on Linux: what stands at a path (entry_kind,
// entry_exists), files open for reading (InputFile), folders listed,
// entered and pinned (list_folder, Folder, FolderPin), and whether a folder
// lies within another, through ".." or through another mount of its file
// system.
//
// What it assumes of its system:
// - a file opened with O_NONBLOCK never waits, so a FIFO or device swapped
//   in under a picture's name cannot hold the batch;
// - readdir() on a descriptor opened afresh lists a folder from its start
//   (sshfs does not list again from a position moved back);
// - ".." of an open folder is its parent, wherever its path leads now, and
//   /proc/self/mountinfo and /proc/self/fd tell where a folder shows;
//   statx() (Linux 5.8) or else /proc/self/fdinfo (3.15) gives the id of
//   the mount a descriptor was opened through, as mountinfo names it;
// - mountinfo lists every mount whose mount point the process can reach
//   from its root, and no other: in a chroot into a folder that is no mount
//   point of its own, the mount that holds the root is left out. Where a
//   folder lies is then found through the mounts it does list, or
//   Folder::within says that it cannot tell (so does it without /proc).

#include "files_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

using namespace files_internal;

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
    if (const int code = files_internal::failing_read(path_, offset, size))
        fail("read", path_, code);
    for (;;) {
        const ssize_t n = ::pread(int(handle_), buffer, size, off_t(offset));
        if (n >= 0)
            return std::size_t(n);
        if (errno != EINTR)
            fail("read", path_, errno);
    }
}

namespace {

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
    long long id;       // what names it: no two mounts share one
    dev_t device;       // its file system's, as mountinfo gives it (not always
                        // what stat() gives: btrfs shows each subvolume apart)
    std::string root;   // the folder of its file system that it shows
    std::string point;  // where it shows it
    std::string type;   // its file system's type ("ext4")
};

constexpr char mountinfo[] = "/proc/self/mountinfo";

// Where a folder lies could not be told: the guards that ask never take
// that for "not within".
[[noreturn]] void cannot_tell(const NativePath &shown_as, const std::string &why)
{
    throw FileError("cannot tell where " + shown(shown_as) + " lies: " + why, 0);
}

// The id of the mount through which the descriptor was opened, as
// mountinfo's first field gives it; -1 when the system does not say.
long long mount_id_of(int fd)
{
    struct statx seen;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &seen) == 0
        && (seen.stx_mask & STATX_MNT_ID) != 0)
        return static_cast<long long>(seen.stx_mnt_id);
    // Before Linux 5.8, statx() does not give it; the descriptor's fdinfo
    // does (since 3.15).
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fdinfo/%d", fd);
    std::FILE *file = std::fopen(proc, "re");
    if (!file)
        return -1;
    long long id = -1;
    char *line = nullptr;
    std::size_t size = 0;
    while (::getline(&line, &size, file) > 0) {
        if (std::sscanf(line, "mnt_id: %lld", &id) == 1)
            break;
    }
    std::free(line);
    std::fclose(file);
    return id;
}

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

// Every mount mountinfo lists: those whose mount point this process can
// reach from its root. Where the root is no mount point of its own (a
// chroot into a mere folder), the mount that holds it is not among them.
std::vector<Mount> mounts(const NativePath &shown_as)
{
    std::vector<Mount> found;
    std::FILE *file = std::fopen(mountinfo, "re");
    if (!file)
        cannot_tell(shown_as, std::string("cannot read ") + mountinfo + ": " + reason(errno));
    char *line = nullptr;
    std::size_t size = 0;
    while (::getline(&line, &size, file) > 0) {
        long long id;
        unsigned parent, major, minor;
        char root[4096], point[4096];
        int end = 0;
        if (std::sscanf(line, "%lld %u %u:%u %4095s %4095s%n", &id, &parent, &major, &minor, root, point, &end) != 6)
            continue;
        // The type follows the optional fields, after " - ".
        std::string type;
        if (const char *dash = std::strstr(line + end, " - ")) {
            char text[256];
            if (std::sscanf(dash + 3, "%255s", text) == 1)
                type = text;
        }
        found.push_back({id, makedev(major, minor), unescaped(root), unescaped(point), type});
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

// Where the descriptor shows in this process's tree, as /proc/self/fd
// gives it; nothing when it does not say (no /proc, or a folder this
// process cannot reach from its root).
std::optional<std::string> shown_at(int fd)
{
    char proc[64], target[PATH_MAX];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(proc, target, sizeof target - 1);
    if (n <= 0 || target[0] != '/')
        return std::nullopt;
    return std::string(target, std::size_t(n));
}

// The folder at `path` in this process's tree, if it is the very folder
// `st` describes, opened; -1 otherwise.
int open_if_same(const std::string &path, const struct stat &st)
{
    Fd fd(retry_open(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY));
    struct stat seen;
    if (fd.get() < 0 || ::fstat(fd.get(), &seen) != 0 || !same_entry(seen, st))
        return -1;
    return fd.release();
}

// Each ending of an absolute path at a slash, longest first, down to the
// root: "/a/b", "/b", "/".
std::vector<std::string> endings(const std::string &path)
{
    std::vector<std::string> found;
    for (std::size_t at = 0; at != std::string::npos && at + 1 < path.size(); at = path.find('/', at + 1))
        found.push_back(path.substr(at));
    found.emplace_back("/");
    return found;
}

// The mount that holds this process's root, unless mountinfo lists it: a
// chroot into a folder that is no mount point of its own. Its id (0 when
// the system names none), or -1 when mountinfo lists it.
long long hidden_root_mount(const std::vector<Mount> &all)
{
    const Fd top(retry_open(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
    const long long id = top.get() < 0 ? -1 : mount_id_of(top.get());
    for (const Mount &m : all) {
        if (id >= 0 ? m.id == id : m.point == "/")
            return -1;
    }
    return id >= 0 ? id : 0;
}

// Whether two mounts may show one file system, for a folder open at fd
// with `st`, reached through a mount mountinfo does not list: the same
// device, or, where stat() numbers devices apart from mountinfo (btrfs
// and bcachefs subvolumes), the same type.
bool may_share_file_system(int fd, const struct stat &st, const Mount &m)
{
    if (m.device == st.st_dev)
        return true;
    constexpr decltype(statfs::f_type) btrfs = 0x9123683e, bcachefs = 0xca451a4e;
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return true;
    return (fs.f_type == btrfs && m.type == "btrfs") || (fs.f_type == bcachefs && m.type == "bcachefs");
}

// Where the process's root lies in the file system of the mount that holds
// it, which mountinfo does not list: found through a listed mount `m` of
// that file system whose root folder also shows through that mount (as
// the folder at one ending of the root that `m` shows). Nothing when `m`
// shows no such folder.
std::optional<std::string> root_found_through(const Mount &m, long long hidden)
{
    const Fd top(retry_open(AT_FDCWD, m.point.c_str(), O_PATH | O_DIRECTORY));
    struct stat st;
    if (top.get() < 0 || mount_id_of(top.get()) != m.id || ::fstat(top.get(), &st) != 0)
        return std::nullopt;
    for (const std::string &ending : endings(m.root)) {
        const Fd there(open_if_same(ending, st));
        if (there.get() < 0 || mount_id_of(there.get()) != hidden)
            continue;
        // Where it really shows, links on the way resolved.
        const std::optional<std::string> at = shown_at(there.get());
        if (!at)
            continue;
        if (*at == "/")
            return m.root;
        if (m.root.size() > at->size() && m.root.compare(m.root.size() - at->size(), at->size(), *at) == 0)
            return m.root.substr(0, m.root.size() - at->size());
    }
    return std::nullopt;
}

// Whether the folder open at fd shows through the mount `m` of its file
// system, below `root` there: opened anew through `m` by its handle, ".."
// climbs from it up to the folder `m` shows and on from where `m` is
// mounted, and where it does not lie below the folder `m` shows, the
// kernel refuses the first ".." (ENOENT): it shows not through `m`. Nothing
// where the system does not let this process open a handle (root only) or
// `m` cannot be opened.
std::optional<bool> climbs_through(const Mount &m, int fd, const FolderId &root, const NativePath &shown_as)
{
    // Not O_PATH: open_by_handle_at() takes no such descriptor.
    const Fd top(retry_open(AT_FDCWD, m.point.c_str(), O_RDONLY | O_DIRECTORY));
    if (top.get() < 0 || mount_id_of(top.get()) != m.id)
        return std::nullopt;
    union
    {
        struct file_handle handle;
        char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } h;
    h.handle.handle_bytes = MAX_HANDLE_SZ;
    int mount_id;
    if (::name_to_handle_at(fd, "", &h.handle, &mount_id, AT_EMPTY_PATH) != 0)
        return std::nullopt;
    const Fd there(::open_by_handle_at(top.get(), &h.handle, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat seen, st;
    if (there.get() < 0 || ::fstat(there.get(), &seen) != 0 || ::fstat(fd, &st) != 0 || !same_entry(seen, st))
        return std::nullopt;
    try {
        return climbs_to(there.get(), root, shown_as);
    } catch (const FileError &e) {
        if (e.vanished())
            return false;
        throw;
    }
}

// Whether the folder open at fd, where it also shows through another mount
// of its file system, lies below `root` there: a bind mount's root climbs
// to the folder it is mounted on, not to the folder it shows. What it
// cannot tell (no /proc, or a mount it would need that mountinfo does not
// list) throws FileError: never taken for "no".
bool shows_within(int fd, const FolderId &root, const NativePath &shown_as)
{
    const std::optional<std::string> shown_path = shown_at(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        fail("look at", shown_as, errno);
    if (!shown_path)
        cannot_tell(shown_as, "/proc/self/fd does not say where it is open");
    const std::string &path = *shown_path;
    const std::vector<Mount> all = mounts(shown_as);
    const long long hidden = hidden_root_mount(all);
    // The mount it was reached through, known by its id: device numbers
    // can differ between stat() and mountinfo (btrfs). Where the system
    // names no id, the deepest mount of its device whose point holds it.
    const long long id = mount_id_of(fd);
    const Mount *through = nullptr;
    for (const Mount &m : all) {
        if (id >= 0 ? m.id == id
                    : m.device == st.st_dev && path_within(path, m.point)
                        && (!through || m.point.size() >= through->point.size()))
            through = &m;
    }
    // Where it lies in its file system, and which mounts show that.
    std::string in_file_system;
    dev_t device;
    if (through) {
        if (!path_within(path, through->point))
            cannot_tell(shown_as, "it shows at " + path + ", outside the mount it was opened through");
        in_file_system = joined(through->root, below(path, through->point));
        device = through->device;
    } else {
        if (hidden <= 0 || id != hidden)
            cannot_tell(shown_as, std::string("the mount it was opened through is not listed in ")
                                      + mountinfo);
        // Reached through the mount that holds the root, which mountinfo
        // does not list. Where no listed mount may share its file system,
        // the folder shows nowhere else, and climbing told all.
        std::vector<const Mount *> sharing;
        for (const Mount &m : all) {
            if (may_share_file_system(fd, st, m))
                sharing.push_back(&m);
        }
        if (sharing.empty())
            return false;
        // Each of them, opened at this very folder by its handle where the
        // system lets this process (root): climbing from there climbs the
        // file system's own folders up to the one that mount shows, and on
        // from where it is mounted, so through them all every folder above
        // this one that shows anywhere.
        bool told = true;
        for (const Mount *m : sharing) {
            const std::optional<bool> in = climbs_through(*m, fd, root, shown_as);
            if (!in)
                told = false;
            else if (*in)
                return true;
        }
        if (told)
            return false;
        // Else where the root lies in that file system, found through one
        // of them that shows a folder the root holds; then every mount that
        // shows this folder is known.
        std::optional<std::string> top;
        const Mount *found = nullptr;
        for (const Mount *m : sharing) {
            if ((top = root_found_through(*m, hidden))) {
                found = m;
                break;
            }
        }
        if (!found)
            cannot_tell(shown_as, std::string("the mount that holds / is not listed in ") + mountinfo
                                      + ", and another mount of its file system may show it (a chroot into a "
                                        "folder that is no mount point: bind-mount that folder onto itself first)");
        in_file_system = joined(*top, below(path, "/"));
        device = found->device;
    }
    // Every other mount of the same file system that shows that folder.
    for (const Mount &m : all) {
        if (&m == through || m.device != device || !path_within(in_file_system, m.root))
            continue;
        const Fd other(open_if_same(joined(m.point, below(in_file_system, m.root)), st));
        if (other.get() >= 0 && climbs_to(other.get(), root, shown_as))
            return true;
    }
    // And the mount that holds the root, where mountinfo does not list it:
    // the folder may show through it at any ending of where it lies.
    if (through && hidden > 0) {
        for (const std::string &ending : endings(in_file_system)) {
            const Fd other(open_if_same(ending, st));
            if (other.get() >= 0 && climbs_to(other.get(), root, shown_as))
                return true;
        }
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

// The one loop that hashes a file is files_own.cpp's.
std::uint64_t InputFile::content_hash() const
{
    return files_internal::content_hash(
        [this](std::uint64_t offset, char *buffer, std::size_t size) { return read_at(offset, buffer, size); });
}

std::vector<NativePath> list_folder(const NativePath &folder)
{
    const int fd = open_entry(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        fail("list folder", folder, errno);
    return list_descriptor(fd, folder);
}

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
    pin_folder(folder_, int(folder_.handle_));
}

FolderPin::~FolderPin()
{
    unpin_folder(folder_);
}
