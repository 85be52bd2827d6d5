#pragma once

// What the file layer's files share beyond files.h, and the pieces of it
// that the contract table (tests/files) looks at directly. Not for the rest
// of the engine.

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
// left out. Throws when the folder cannot be listed.
std::vector<NativePath> list_folder(const NativePath &folder);

// Whether a name is one of this layer's temporary files.
bool is_temporary_name(const NativePath &name);

// Deletes a temporary file of ours that no live writer holds: one that a
// killed batch left behind. A temporary another batch is writing is left
// alone, and so is anything that is not a regular file.
void remove_stale_temporary(const NativePath &path);

namespace files_internal {

// The system's own words for one of its error numbers (errno on Linux, a
// Win32 error code on Windows), as every failure of this layer gives them.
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

// ---------------------------------------------------------------- content (files_content.cpp)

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

// ---------------------------------------------------------------- own names (files_temporaries.cpp)

// A short name for a file being written, recognisable as ours and never
// taken for a picture: ".quorvel-" + six letters or digits + ".tmp".
NativePath::string_type temporary_name();

// The name of a folder of ours that holds an entry, under its own name,
// while remove_file_if looks at it: ".quorvel-" + six letters or digits +
// ".aside". Never taken for a stale temporary: the entry may be another
// program's, and a killed batch leaves it there to be put back.
NativePath::string_type aside_name();
bool is_aside_name(const NativePath &name);

// The name of a claim: a file of ours whose bytes name the entry that is
// being reserved beside it (".quorvel-" + six letters or digits + ".claim").
NativePath::string_type claim_name();
bool is_claim_name(const NativePath &name);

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

// ---------------------------------------------------------------- leftovers (files_temporaries.cpp)
//
// The protocol by which a batch tidies what a killed one left is written
// once, in files_temporaries.cpp; each platform's temporaries file supplies
// the system calls it needs through a LeftoverFolder.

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

// Opens a folder to tidy (files_temporaries_<platform>.cpp); nothing when
// it cannot be opened.
std::unique_ptr<LeftoverFolder> leftover_folder(const NativePath &folder);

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
