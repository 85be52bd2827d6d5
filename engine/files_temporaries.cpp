// The file layer's own entries: temporary files, aside folders and claims.
// This is the one description of how they are made and given up; the
// platform halves do what it says (files_temporaries_linux.cpp,
// files_temporaries_windows.cpp). Here: their names, and the look that
// tells a claimed reservation from a user's empty file.
//
// Each is named ".quorvel-" + six random letters or digits + its kind
// (".tmp", ".aside", ".claim") and stands in the folder of the entry it
// serves, so that a rename from it never leaves the file system. Each is
// locked from the moment it is made for as long as its batch uses it, so
// that another batch can tell it from one that a killed batch left. The walk never visits an entry under such a name
// (is_own_name), and no user's picture has one.
//
// A temporary, ".tmp" (commit_file), goes through these states:
//
//     made ──► written ──► synced ──► named ──► folder synced
//      │          │           │         (never copied; a new name only)
//      └──────────┴───────────┴──► deleted, on any failure
//
//   made      Linux: a file without a name (O_TMPFILE), locked with
//             flock(), where the file system has them; elsewhere a new file
//             under a temporary name (O_EXCL, mode 0666 under the umask),
//             locked, and its name checked to lead to it still (another
//             batch may have taken it for stale between the two). Windows:
//             always a named one (CREATE_NEW), held open sharing nothing but
//             delete; the open handle is its lock.
//   written   all the bytes, encoded beforehand in memory.
//   synced    fsync() (Linux), FlushFileBuffers() (Windows): the bytes are
//             on disk before the file has a real name.
//   named     in one step, by the kernel, never by copying. Without
//             replacing, an existing entry of any kind stops it: Linux links
//             an unnamed file under the name (linkat(), which fails when it
//             is taken) or renames the temporary without replacing
//             (rename_noreplace, with its ways for FAT and sshfs in
//             files_changing_linux.cpp); Windows uses MoveFileExW without
//             MOVEFILE_REPLACE_EXISTING. Replacing, rename() replaces the
//             entry itself, a link as a link (an unnamed file first gets a
//             temporary name, still locked); Windows adds
//             MOVEFILE_REPLACE_EXISTING.
//   folder synced
//             only for a new name: Linux fsync()s the folder, and Windows'
//             MOVEFILE_WRITE_THROUGH returns once the rename is on disk. A
//             picture is on disk, name and all, before a user's file that it
//             replaces (a PNG converted in place) is deleted.
//
// A kill before "named" leaves nothing where the file had no name, and a
// named temporary otherwise, no longer locked: the lock went with the
// process.
//
// An aside folder, ".aside" (Linux: remove_file_if, and the removal of the
// old name after a rename through a hard link), is made (mkdir, 0700),
// opened and locked like a temporary. It holds one entry under that entry's
// own name while the entry is looked at; then the entry is deleted, or put
// back by a rename that never replaces, and the folder is removed once it is
// empty. Nothing is written or synced in it. A kill leaves the entry in it.
//
// A claim, ".claim" (Linux: a rename without replacing where the file
// system lacks the kernel's no-replace rename), is made (O_EXCL, 0600),
// locked and written in one write() before the step it guards: the name
// being reserved (FAT, where an empty file is made under the new name and
// then renamed over), or, for a rename through a hard link, the new name, a
// zero byte and the old name. It stays open and locked while the step
// runs (another batch's tidy leaves it, and what it names, alone); it is
// not synced, and goes, its name before its lock, when the rename is done
// or has failed. A kill leaves it beside the empty reservation, or the second
// name, it speaks for.
//
// Who removes a stale one: the next batch, through tidy_leftovers, which the
// walk calls for each folder it lists that holds names of ours and the
// batch for the output folder. It takes only what it can lock (a temporary
// or aside folder that a live batch holds stays), in this order:
//
//   1. claims: a reservation is deleted only if reserved_under() (below)
//      proves it made for the claim and it is still that file; the old name
//      of a rename through a hard link goes only if it still holds the very
//      file the new name does (where it stands, or set aside); then the
//      claim. Claims go first: a reservation may hold the name that an entry
//      set aside goes back under.
//   2. aside folders: each entry goes back under its own name, or, when
//      that is taken, under a recovery name ("recovered-" + six letters or
//      digits + its extension), never replacing; the walk logs where; then
//      the folder.
//   3. temporaries (remove_stale_temporary).
//
// Windows makes no aside folders or claims, but tidies those that a Linux
// batch left on a stick used on both: it puts back what an aside folder
// holds, and deletes a reservation that its claim proves.
//
// What this file assumes of a system: none; it is text and arithmetic.

#include "files.h"
#include "files_internal.h"

#include <algorithm>
#include <random>
#include <string>

using files_internal::resolution_shown;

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
