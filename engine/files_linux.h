#pragma once

// What the Linux files of the file layer share, and which file defines it:
//
//   files_handles_linux.cpp      descriptors, paths of any length, pins,
//                                identities, the system's reasons
//   files_reading_linux.cpp      looking at entries, reading files, folders
//   files_changing_linux.cpp     renames and their fallbacks, deletions,
//                                new folders, emptying a folder, and the
//                                aside folders and claims those make
//   files_temporaries_linux.cpp  temporaries and WrittenFile, and what the
//                                tidying of a killed batch's leftovers
//                                (files_temporaries.cpp) asks of the system
//
// Calls go one way: temporaries to changing to reading and handles.
//
// What the Linux half assumes of its system:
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

#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace files_internal {

// ---------------------------------------------------------------- handles (files_handles_linux.cpp)

// Throws FileError: "<what>: <the system's reason>".
[[noreturn]] void fail(const std::string &what, int code);
// Throws FileError: "cannot <verb> <path>: <the system's reason>".
[[noreturn]] void fail(const char *verb, const NativePath &path, int code);

// Whether an error number says that the entry (or a folder on its way) is not there.
bool gone(int code);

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

// openat(), close-on-exec, again after a signal. Returns -1 with errno set.
int retry_open(int dir, const char *name, int flags, mode_t mode = 0);

// Opens a path of any length: a long one in pieces the system accepts, each
// opened relative to the folder before it. Returns -1 with errno set.
int open_any(const std::string &path, int flags);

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
bool locate(const NativePath &path, Located &out, bool open_folder = false);

// locate(), or FileError "cannot <verb> <path>: ...".
Located locate_or_fail(const char *verb, const NativePath &path, bool open_folder = false);

// Opens the entry at path: through a pinned folder where there is one.
// Returns -1 with errno set.
int open_entry(const NativePath &path, int flags);

// stat or lstat of any path; returns errno, 0 on success.
int stat_any(const NativePath &path, struct stat &st, bool follow);

// Makes the calling thread's operations on entries directly inside the
// folder's path go through fd (see FolderPin), until it is unpinned.
void pin_folder(const Folder &folder, int fd);
void unpin_folder(const Folder &folder);

// A file time in nanoseconds since 1970.
std::int64_t nanoseconds(const struct timespec &t);

// Whether the file system under fd keeps a file's inode number while the
// file is out of memory (not FAT, exFAT or most FUSE file systems).
bool inode_numbers_last(int fd);

// The identity stat() gave, as the file system keeps it (see as_kept).
FileId id_of(const struct stat &st, bool inode_lasts);

// Whether two stat() results are one entry: the same device and inode.
bool same_entry(const struct stat &a, const struct stat &b);

// ---------------------------------------------------------------- reading (files_reading_linux.cpp)

// The entries of an open folder; takes the descriptor. Throws FileError
// "cannot list folder <shown_as>: ...".
std::vector<NativePath> list_descriptor(int fd, const NativePath &shown_as);

// ---------------------------------------------------------------- changing (files_changing_linux.cpp)

// Renames without replacing: the kernel's own no-replace rename; a hard link
// and the removal of the old name where the file system lacks it; a reserved
// name where it lacks hard links too. With source_ours, the source is an
// entry of ours (a temporary, or one in a folder of ours) that nobody else
// touches, and goes by its name. Returns errno, 0 on success.
int rename_noreplace(int from_at, const char *from, int to_at, const char *to, bool source_ours);

// Moves an entry of ours out of a folder of ours to `to` in the folder
// `at`, never replacing (the move put_back takes). When `to` already holds
// that very file (a kill between a hard link and the removal of the name
// aside), the name aside goes instead.
Moved move_out_of_aside(int aside, const char *entry, int at, const char *to);

// Whether two entries are one file: the same number, or, where a second
// name shows another number (sshfs), the same size, time and bytes.
bool same_file(int a_at, const char *a, int b_at, const char *b);

// remove_file_if on the entry `name` of the folder open at `at`, shown as path.
Removal remove_entry_if(int at, const std::string &name, const NativePath &path, const FileId &read,
                        std::uint64_t content = 0);

// Locks a file or folder of ours (flock) for as long as fd is open, so
// that another batch can tell it from one a killed batch left. Returns
// false when the lock cannot be had or the name no longer leads to it:
// someone took it for stale, and another name must be tried.
bool lock_as_ours(int fd, int at, const char *name);

// Whether a name is one that FUSE gives a file deleted while still open.
bool fuse_hidden(const char *name);

// Removes the folder `name` of ours in the folder `at`, open at fd, once it
// is empty: waits a moment while it holds only files FUSE hid (fuse_hidden)
// that a handle still keeps. A folder that keeps anything else stays.
void remove_own_folder(int at, const char *name, int fd);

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
    ~AsideFolder();

    // Makes one in the folder `at`. Returns errno, 0 on success.
    int make(int at);
    int fd() const { return fd_.get(); }
    const std::string &name() const { return name_; }

private:
    Fd fd_;
    int at_ = -1;
    std::string name_;
};

// A claim in a folder: a file of ours whose bytes (reservation_claim,
// link_claim) say what it claims. Locked for as long as it lives, so that
// another batch's tidy leaves it, and what it names, to this one; removed
// (and only then let go) when the step it guards is over.
class Claim
{
public:
    Claim() = default;
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
    ~Claim();

    // Makes an empty one in the folder `at`, locked. Returns errno, 0 on success.
    int open(int at);
    // Writes what it claims, in one write() after what it wrote before.
    // Returns errno, 0 on success.
    int write(const std::string &content);

private:
    Fd fd_;
    int at_ = -1;
    std::string name_;
};

}  // namespace files_internal
