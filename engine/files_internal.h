#pragma once

// What the file layer's files share beyond files.h, and the pieces of it
// that the contract table (tests/files) looks at directly. Not for the rest
// of the engine. Which file defines each part:
//
//   both platforms
//     files_names.cpp        paths as the log shows them
//     files_clock.cpp        the clock file times come from, and the one a
//                            test sets in its place
//     files_test_hooks.cpp   the other test seams
//     files_own.cpp          our own entries' protocol: their names, the
//                            one loop that makes one, a claim's format, the
//                            hash that proves an entry's bytes, the order of
//                            the tidy
//   each platform, files_<idea>_linux.cpp beside files_<idea>_windows.cpp
//     handles                descriptors or handles, paths of any length,
//                            pins, identities, the system's reasons
//     reading                what stands at a path, files read, folders
//                            listed, entered, pinned and placed
//     own                    our own entries made and given up: temporaries
//                            and WrittenFile, on Linux aside folders, claims
//                            and the renames without replacing that make
//                            them; deleting only what was read; the tidy's
//                            system calls
//     changing               renames, new folders, emptying a folder
//
// Calls go one way: no file of the layer calls into a file that calls it
// (tests/files/calls_one_way.py checks the built library): changing calls
// own, own calls reading and handles, reading calls handles, and each
// platform's files call the shared ones, which call none of theirs.

#include "files.h"
#include "test_hooks.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The entries of a folder in the order the system lists them, "." and ".."
// left out. Throws when the folder cannot be listed (files_reading_*.cpp).
std::vector<NativePath> list_folder(const NativePath &folder);

// Whether a name is one of this layer's temporary files (files_own.cpp).
bool is_temporary_name(const NativePath &name);

// Deletes a temporary file of ours that no live writer holds: one that a
// killed batch left behind. A temporary another batch is writing is left
// alone, and so is anything that is not a regular file (files_own_*.cpp).
void remove_stale_temporary(const NativePath &path);

namespace files_internal {

// The system's own words for one of its error numbers (errno on Linux, a
// Win32 error code on Windows), as every failure of this layer gives them
// (files_handles_*.cpp).
std::string reason(int code);

// ---------------------------------------------------------------- test seams (files_test_hooks.cpp)
//
// Each costs the program one relaxed load or one test of a flag while no
// test has set it.

// Whether a step hook is set.
extern std::atomic<bool> step_hooked;
void call_step_hook(Step at, const NativePath &path);

// Calls the step hook, if one is set.
inline void step(Step at, const NativePath &path)
{
    if (step_hooked.load(std::memory_order_relaxed))
        call_step_hook(at, path);
}
inline void step(Step at, const char *name)
{
    if (step_hooked.load(std::memory_order_relaxed))
        call_step_hook(at, NativePath(name));
}

// Whether a test makes reads fail (fail_reads_for_testing).
extern std::atomic<bool> reads_failing;
// The error a read of `size` bytes at `offset` of `path` fails with, or 0,
// with `size` cut so that it ends where reads fail.
int read_failure(const NativePath &path, std::uint64_t offset, std::size_t &size);

// Before each read of InputFile: 0, or the error it fails with.
inline int failing_read(const NativePath &path, std::uint64_t offset, std::size_t &size)
{
    return reads_failing.load(std::memory_order_relaxed) ? read_failure(path, offset, size) : 0;
}

// What tests make this layer take the file system to lack; all false on a
// real run. Each switch selects the way the layer really takes where a file
// system lacks that thing.
const FileSystemQuirks &simulated();

// Whether a test has set the clock (set_simulated_clock_for_testing;
// files_clock.cpp).
extern std::atomic<bool> clock_simulated;
// The simulated clock's time now (the system's, once it is no longer set).
std::int64_t simulated_clock_ns();
// Moves the simulated clock on to `ns` at once, if it is not there yet;
// false when it is no longer set.
bool advance_simulated_clock(std::int64_t ns);
// The time the simulated clock showed when the system's file clock showed
// `system_ns`; times from before it was first set stay as they are.
std::int64_t simulated_time(std::int64_t system_ns);

// Whether a test simulates a coarse clock or fleeting inodes.
extern std::atomic<bool> identities_simulated;
FileId simulated_identity(FileId id);

// An identity as the file system keeps it: as the system gives it, or, in
// a simulation, with the simulated clock's times, cut to two seconds for a
// coarse clock, and with another number at each look for fleeting inodes.
inline FileId as_kept(const FileId &id)
{
    return identities_simulated.load(std::memory_order_relaxed) || clock_simulated.load(std::memory_order_relaxed)
        ? simulated_identity(id)
        : id;
}

// Put around each wait for the disk: adds how long it took to what
// sync_wait_ns_for_benchmark() gives, once the benchmark has asked for that.
class SyncWait
{
public:
    SyncWait();
    ~SyncWait();
    SyncWait(const SyncWait &) = delete;
    SyncWait &operator=(const SyncWait &) = delete;

private:
    std::chrono::steady_clock::time_point start_;
    bool counted_;
};

// ---------------------------------------------------------------- our own entries (files_own.cpp)

// The kinds of entry of ours, each named ".quorvel-" + six letters or
// digits + its suffix: a file being written (".tmp"); a folder that holds
// an entry, under its own name, while remove_file_if looks at it
// (".aside"), never taken for a stale temporary, since the entry may be
// another program's and a killed batch leaves it there to be put back; a
// claim, a file of ours whose bytes name the entry being reserved beside it
// (".claim").
enum class OwnKind
{
    temporary,
    aside,
    claim,
};

// A fresh name of that kind.
NativePath::string_type own_name(OwnKind kind);

// What an attempt at making an entry of ours under a name came to.
enum class Made
{
    made,    // made, and locked as ours
    taken,   // the name is taken, or the entry was taken for stale at once
    failed,  // any other failure: the attempt says why
};

// The one way an entry of ours is made under a name nobody has: `make`
// makes it under the fresh name it is given and locks it; while the name is
// taken another is tried, 100 at most. Gives the name it was made under;
// nothing when `make` failed or no name was free.
std::optional<NativePath::string_type> make_own_entry(OwnKind kind,
                                                      const std::function<Made(const NativePath::string_type &name)> &make);

bool is_aside_name(const NativePath &name);
bool is_claim_name(const NativePath &name);

// A hash of bytes given in order, in pieces of any size (XXH3): the same
// bytes give the same value however they are cut, never 0. Not for
// adversaries: it tells a rewrite from the bytes that were read.
class ContentHash
{
public:
    ContentHash();
    ~ContentHash();
    ContentHash(const ContentHash &) = delete;
    ContentHash &operator=(const ContentHash &) = delete;
    void add(const char *bytes, std::size_t size);
    std::uint64_t value() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The one loop that hashes a file: the ContentHash of what `read` gives
// from offset 0 on, until it gives nothing. What `read` throws goes on.
std::uint64_t content_hash(const std::function<std::size_t(std::uint64_t offset, char *buffer, std::size_t size)> &read);

// What a claim's bytes say, in the one format make_*_claim() writes.
struct ClaimContent
{
    enum Kind
    {
        nothing,      // empty, cut short, or naming no entry of this folder
        reservation,  // a name reserved, and the entry made for it, as it was made
        intent,       // a name about to be reserved, the entry not yet said as made
        unproven,     // a name reserved, from an older batch that never said what it made
        link,         // a rename through a hard link: the new name and the old one
    };
    Kind kind = nothing;
    NativePath name;      // the name reserved, or (link) the new name
    NativePath old_name;  // link: the old name
    FileId made;          // reservation: the entry as stat showed it once made
};

// The most bytes a claim holds.
constexpr std::size_t claim_size_limit = 1024;

// The bytes of a claim of a reservation under `name`, made as `made` shows it.
std::string reservation_claim(const NativePath &name, const FileId &made);
// The bytes of a claim of a reservation under `name` about to be made: the
// first bytes of reservation_claim()'s, whose rest follows them once the
// entry is made.
std::string intent_claim(const NativePath &name);
// The bytes of a claim of a rename through a hard link from `from` to `to`.
std::string link_claim(const NativePath &to, const NativePath &from);
// What a claim's bytes say; `nothing` for any bytes the two above never write.
ClaimContent parse_claim(const std::string &bytes);

// Whether an entry is the very reservation a claim says was made: empty,
// with the time it had once made (as the file system keeps it, perhaps more
// coarsely than it first showed), and its number where numbers last.
bool reserved_under(const FileId &made, const FileId &entry);

// Whether an entry may be the reservation that an intent claim, last
// changed as `claim` shows, was written for: empty, and stamped within the
// very tick of the file system's clock that stamped the claim, no earlier.
bool reserved_at_intent(const FileId &claim, const FileId &entry);

// A name for another program's file that cannot go back under its own name:
// "recovered-" + six letters or digits + its extension.
NativePath::string_type recovery_name(const NativePath &name);

// ---------------------------------------------------------------- leftovers (files_own.cpp)
//
// The protocol by which a batch tidies what a killed one left is written
// once, in files_own.cpp (tidy_folder); each platform's own file supplies
// the system calls it needs through a LeftoverFolder, and calls it from
// tidy_leftovers.

// How a move of an entry of ours to a new name went.
enum class Moved
{
    done,
    taken,  // the name is taken: nothing was replaced
    failed,
};
using MoveTo = std::function<Moved(const NativePath &to)>;

// Puts an entry of ours back under its own `name` in its folder, or, when
// that is taken, under a recovery name beside it, never replacing; `move`
// moves it to a name in that folder. Gives the name it now stands under;
// nothing when it could not be moved.
std::optional<NativePath> put_back(const NativePath &name, const MoveTo &move);

// A folder that a tidy works in, opened through the handle the platform
// works through; what tidy_leftovers asks of the system there.
class LeftoverFolder
{
public:
    explicit LeftoverFolder(const NativePath &path) : path_(path) {}
    virtual ~LeftoverFolder() = default;
    LeftoverFolder(const LeftoverFolder &) = delete;
    LeftoverFolder &operator=(const LeftoverFolder &) = delete;
    const NativePath &path() const { return path_; }

    // The claim `name`, if no live batch holds it: `tidy` gets its bytes and
    // its own identity while it is held, and it is removed after unless
    // `tidy` says false.
    virtual void with_stale_claim(const NativePath &name,
                                  const std::function<bool(const std::string &, const FileId &)> &tidy) = 0;
    // What stands under `name`, if it is a regular file (a link is not).
    virtual std::optional<FileId> regular_file(const NativePath &name) = 0;
    // remove_file_if on `name`: throws FileError.
    virtual void remove_if(const NativePath &name, const FileId &read) = 0;
    // After a rename through a hard link to `renamed`: removes `old_name` if
    // it holds the very file `renamed` does, where it stands or set aside in
    // one of the folders of ours among `names`. Throws FileError.
    virtual void remove_linked_old_name(const NativePath &renamed, const NativePath &old_name,
                                        const std::vector<NativePath> &names) = 0;
    // The aside folder `name`, if no live batch holds it: `recover` gets
    // each entry in it with a move of it into this folder; then the folder
    // goes, if empty.
    virtual void with_stale_aside(const NativePath &name,
                                  const std::function<void(const NativePath &entry, const MoveTo &move)> &recover) = 0;
    // Deletes the temporary `name` if no live batch holds it.
    virtual void remove_stale_temporary(const NativePath &name) = 0;

private:
    NativePath path_;
};

// Tidies the folder among `names` (its entries, as listed), in the
// protocol's order, through the platform's calls: tidy_leftovers' work.
std::vector<Recovered> tidy_folder(LeftoverFolder &folder, const std::vector<NativePath> &names);

// ---------------------------------------------------------------- clocks (files_clock.cpp)

// The time resolution a file time shows: two seconds for one that shows
// whole seconds (FAT keeps two), else the largest power of ten, up to a
// tenth of a second, that divides its fraction.
std::int64_t resolution_shown(std::int64_t ns);

// The time now on the clock the kernel stamps file times with.
std::int64_t system_file_clock_ns();

// ---------------------------------------------------------------- names (files_names.cpp)

// Log text of a name given as bytes (Linux) or as UTF-16 units (Windows);
// see shown() in files.h. Both are built everywhere so both can be tested.
std::string shown_bytes(const std::string &bytes);
std::string shown_utf16(const std::u16string &units);

// A Windows path as the wide API takes it at any length: an absolute path
// of 248 units or more gets the "\\?\" prefix (UNC paths "\\?\UNC\"), which
// lifts the 260-character limit, with every '/' made '\\', since the
// system no longer converts them after that prefix. Shorter, relative and
// already prefixed paths are returned as they are.
std::u16string long_path_form(const std::u16string &path);

}  // namespace files_internal

// ================================================================ the Linux half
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

#ifndef _WIN32

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace files_internal {


// ---------------------------------------------------------------- Linux: handles (files_handles_linux.cpp)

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

// The entries of an open folder; takes the descriptor. Throws FileError
// "cannot list folder <shown_as>: ...".
std::vector<NativePath> list_descriptor(int fd, const NativePath &shown_as);

// ---------------------------------------------------------------- Linux: our own entries (files_own_linux.cpp)

// Renames without replacing: the kernel's own no-replace rename; a hard link
// and the removal of the old name where the file system lacks it; a reserved
// name where it lacks hard links too. With source_ours, the source is an
// entry of ours (a temporary, or one in a folder of ours) that nobody else
// touches, and goes by its name. Returns errno, 0 on success.
int rename_noreplace(int from_at, const char *from, int to_at, const char *to, bool source_ours);

}  // namespace files_internal

#endif

// ================================================================ the Windows half
//
// What the Windows half assumes of its system:
// - Names are UTF-16 and go to the wide API unchanged; a path that may be
//   longer than MAX_PATH gets the "\\?\" prefix, which lifts the limit.
// - MoveFileExW renames without replacing unless MOVEFILE_REPLACE_EXISTING
//   is given, and never copies without MOVEFILE_COPY_ALLOWED.
// - Files are opened sharing read, write and delete, as Linux lets other
//   programs do; a file that another program holds open without sharing
//   delete cannot be removed, and the system says so.
// - A folder held open without delete sharing can be neither renamed nor
//   deleted: that, not a handle to go through, keeps its path leading to it.

#ifdef _WIN32

#include <string>
#include <utility>
#include <windows.h>

namespace files_internal {


// ---------------------------------------------------------------- Windows: handles (files_handles_windows.cpp)

// Throws FileError: "<what>: <the system's reason>".
[[noreturn]] void fail(const std::string &what, DWORD code);
// Throws FileError: "cannot <verb> <path>: <the system's reason>".
[[noreturn]] void fail(const char *verb, const NativePath &path, DWORD code);

// Whether an error code says that the entry (or a folder on its way) is not there.
bool gone(DWORD code);

// Whether an error code says that the name is taken.
bool taken(DWORD code);

// The form the wide API takes for a path of any length.
std::wstring wide(const NativePath &path);

// An owned handle.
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
Handle open_to_look(const NativePath &path);

// The identity of the open file, as the file system keeps it (see as_kept).
FileId id_of_handle(HANDLE h, const NativePath &path);

// GetFileAttributesW, with the error code (0 when there is none).
DWORD attributes(const NativePath &path, DWORD &code);

// Marks an open file for deletion; it goes when its last handle closes.
bool delete_by_handle(HANDLE h);

}  // namespace files_internal

#endif
