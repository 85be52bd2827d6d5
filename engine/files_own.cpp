// The file layer's own entries: temporary files, aside folders, claims and
// the reservations they claim. This is the one description of how they are
// made and given up, and the one place of what is the same on every
// system: their names, the making of one under a name nobody has (locked,
// make_own_entry), a claim's format and its parser, the look that tells a
// claimed reservation from a user's empty file, the hash that proves an
// entry holds the bytes that were read, and the tidy of what a killed
// batch left, in its order. The system calls are each platform's, in one
// file of its own: files_own_linux.cpp (temporaries and WrittenFile, aside
// folders, claims, the renames and deletions that make them, the tidy's
// LeftoverFolder) and files_own_windows.cpp.
//
// Each is named ".quorvel-" + six random letters or digits + its kind
// (".tmp", ".aside", ".claim") and stands in the folder of the entry it
// serves, so that a rename from it never leaves the file system. Each is
// locked from the moment it is made for as long as its batch uses it, so
// that another batch can tell it from one that a killed batch left. The
// walk never visits an entry under such a name (is_own_name), and no
// user's picture has one. Each is made under a fresh name by one loop
// (make_own_entry), which tries another while the name is taken.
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
//             (rename_noreplace, with its ways for FAT and sshfs, beside
//             it in files_own_linux.cpp); Windows uses MoveFileExW without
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
// system lacks the kernel's no-replace rename), is made (O_EXCL, 0600) and
// locked, empty, before the step it guards touches any name, and then
// written, each write after the one before it (never over it: fusefat puts
// every write at the end), in one of two forms (intent_claim and
// reservation_claim, link_claim; parse_claim reads them and nothing else):
//
//   - a reservation (FAT and exFAT, where an empty file is made under the
//     new name and then renamed over), in two writes:
//       intent    a zero byte, "reservation", a zero byte and the name,
//                 written once the name is seen free, at once before the
//                 empty file is made: the claim's last change (as the file
//                 system stamps it: this write, or, where a write in place
//                 stamps nothing, as fusefat does, the claim's making, a
//                 few calls before);
//       as made   then, each after a zero byte, the size, modification
//                 time (nanoseconds) and number (0 where numbers do not
//                 last) of the empty file as stat showed it once made.
//     So the next batch deletes an empty file under the name only while
//     it is the entry the claim's batch made:
//       - claimed as made (reserved_under): empty, at the time it had when
//         made (or that time cut to the tick the file system keeps, as it
//         shows it once read back), with the same number where numbers
//         last;
//       - an intent alone, a batch killed between making the empty file
//         and saying what it made (reserved_at_intent): empty, and stamped
//         within the very tick of the file system's clock that stamped the
//         claim's last change, no earlier. Both times are read there and
//         then, by the system that tidies, so they are shown alike
//         whatever it makes of FAT's local time.
//     A user's empty file saved over it, or made afresh under the name, is
//     the user's once the file system's clock has left that tick (two
//     seconds on FAT and exFAT as Linux shows them); within it, where
//     numbers do not last, nothing tells the two apart. A batch killed
//     between the intent and the empty file leaves a claim naming a name
//     where nothing of its own stands: a user's empty file made there a
//     tick later stays. One killed after the empty file was made as the
//     clock's tick turned, between the two, leaves a file stamped a tick
//     after its claim: it stays, as any empty file of a user's would.
//     Claims of older batches, the name alone and written before the
//     reservation was made, prove nothing: what they name stays, and the
//     claim goes.
//   - a rename through a hard link: the new name, a zero byte and the old
//     name, written before the link is made.
//
// It stays open and locked while the step runs (another batch's tidy
// leaves it, and what it names, alone; another batch that meets the
// reservation as it renames onto that name waits for the lock to go, then
// tries again, so that it fails only as a no-replace rename would); it is not synced, and goes, its
// name before its lock, when the rename is done or has failed. A kill
// leaves it beside the empty reservation, or the second name, it speaks
// for.
//
// Who removes a stale one: the next batch, through tidy_leftovers, which the
// walk calls for each folder it lists that holds names of ours and the
// batch for the output folder. It takes only what it can lock (a temporary
// or aside folder that a live batch holds stays), in this order:
//
//   1. claims: a reservation is deleted only if reserved_under() proves it
//      the entry the claim says was made, or reserved_at_intent() the
//      entry made at once after an intent, and it is still that file (the
//      platform's remove_file_if); the old name
//      of a rename through a hard link goes only if it still holds the very
//      file the new name does (where it stands, or set aside); then the
//      claim. Claims go first: a reservation may hold the name that an entry
//      set aside goes back under.
//   2. aside folders: each entry goes back under its own name, or, when
//      that is taken, under a recovery name ("recovered-" + six letters or
//      digits + its extension), never replacing; the walk logs where; then
//      the folder. Where renames go through a hard link (sshfs), a batch
//      killed while it put an entry back may have left it under its own
//      name and aside at once: the name aside then goes, and no recovery
//      name is made for a second name of that file.
//   3. temporaries (remove_stale_temporary).
//
// Windows makes no aside folders or claims, but tidies those that a Linux
// batch left on a stick used on both, by the same order and the same
// parser: it puts back what an aside folder holds, and deletes a
// reservation that its claim proves, as made or by its intent. Where the
// two systems show a stick's times apart (FAT keeps local time, which each
// may read in its own time zone), a claim as made proves nothing, and the
// empty file stays; an intent's tick is read on the one system, beside the
// entry's.
//
// What this file assumes of a system: none; it is text, arithmetic and
// XXH3 (xxhash.h, compiled in: XXH_INLINE_ALL, so that no library is linked
// and the Windows build needs none either), and the order of the tidy,
// which does what it does through the platform's LeftoverFolder.

#include "files.h"
#include "files_internal.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

NativePath::string_type own_name(OwnKind kind)
{
    static const char *const suffixes[] = {".tmp", ".aside", ".claim"};
    return native_text(temporary_prefix + random_part() + suffixes[int(kind)]);
}

std::optional<NativePath::string_type> make_own_entry(OwnKind kind, const std::function<Made(const NativePath::string_type &)> &make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const NativePath::string_type name = own_name(kind);
        switch (make(name)) {
        case Made::made:
            return name;
        case Made::failed:
            return std::nullopt;
        case Made::taken:
            break;
        }
    }
    return std::nullopt;
}

bool is_aside_name(const NativePath &name)
{
    return is_own_name_with(name, ".aside");
}

bool is_claim_name(const NativePath &name)
{
    return is_own_name_with(name, ".claim");
}

namespace {

// A claim's name as its bytes give it: UTF-8 on Windows, bytes on Linux.
NativePath name_from_bytes(const std::string &bytes)
{
#ifdef _WIN32
    return std::filesystem::u8path(bytes);
#else
    return NativePath(bytes);
#endif
}

std::string bytes_of_name(const NativePath &name)
{
#ifdef _WIN32
    return name.u8string();
#else
    return name.native();
#endif
}

// Whether bytes name one entry in the claim's own folder, on this system.
bool one_name(const std::string &bytes)
{
#ifdef _WIN32
    constexpr char separators[] = {'/', '\\', ':', '\0'};
    const bool short_enough = true;
#else
    constexpr char separators[] = {'/', '\0'};
    const bool short_enough = bytes.size() <= NAME_MAX;
#endif
    return !bytes.empty() && short_enough && bytes != "." && bytes != ".."
        && bytes.find_first_of(separators, 0, sizeof separators) == std::string::npos;
}

// A number written in decimal digits, as reservation_claim() writes it.
bool parse_number(const std::string &text, std::int64_t &value)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = 0;
    for (const char c : text) {
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10)
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

constexpr char reservation_tag[] = "reservation";

}  // namespace

std::string intent_claim(const NativePath &name)
{
    return std::string(1, '\0') + reservation_tag + '\0' + bytes_of_name(name);
}

std::string reservation_claim(const NativePath &name, const FileId &made)
{
    const std::uint64_t number = made.inode_lasts ? made.inode : 0;
    return intent_claim(name) + '\0' + std::to_string(made.size) + '\0' + std::to_string(made.modified_ns) + '\0'
        + std::to_string(number);
}

std::string link_claim(const NativePath &to, const NativePath &from)
{
    return bytes_of_name(to) + '\0' + bytes_of_name(from);
}

ClaimContent parse_claim(const std::string &bytes)
{
    ClaimContent claim;
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
        const std::size_t zero = bytes.find('\0', from);
        fields.push_back(bytes.substr(from, zero == std::string::npos ? std::string::npos : zero - from));
        if (zero == std::string::npos)
            break;
        from = zero + 1;
    }
    std::int64_t size = 0, modified = 0, number = 0;
    if (fields.size() == 6 && fields[0].empty() && fields[1] == reservation_tag && one_name(fields[2])
        && parse_number(fields[3], size) && parse_number(fields[4], modified) && parse_number(fields[5], number)) {
        claim.kind = ClaimContent::reservation;
        claim.name = name_from_bytes(fields[2]);
        claim.made.size = size;
        claim.made.modified_ns = modified;
        claim.made.inode = std::uint64_t(number);
        claim.made.inode_lasts = number != 0;
    } else if (fields.size() == 3 && fields[0].empty() && fields[1] == reservation_tag && one_name(fields[2])) {
        claim.kind = ClaimContent::intent;
        claim.name = name_from_bytes(fields[2]);
    } else if (fields.size() == 2 && one_name(fields[0]) && one_name(fields[1])) {
        claim.kind = ClaimContent::link;
        claim.name = name_from_bytes(fields[0]);
        claim.old_name = name_from_bytes(fields[1]);
    } else if (fields.size() == 1 && one_name(fields[0])) {
        // Written before the reservation was made, by an older batch: the
        // name alone proves nothing of what stands under it now.
        claim.kind = ClaimContent::unproven;
        claim.name = name_from_bytes(fields[0]);
    }
    return claim;
}

bool reserved_under(const FileId &made, const FileId &entry)
{
    if (made.size != 0 || entry.size != 0)
        return false;
    if (made.inode_lasts && entry.inode_lasts && made.inode != entry.inode)
        return false;
    // Shown at once, a time may be finer than the file system keeps it:
    // read back later it is the same time cut to the tick it shows.
    return entry.modified_ns == made.modified_ns
        || (entry.modified_ns < made.modified_ns
            && made.modified_ns - entry.modified_ns < resolution_shown(entry.modified_ns));
}

bool reserved_at_intent(const FileId &claim, const FileId &entry)
{
    if (entry.size != 0 || claim.modified_ns <= 0 || entry.modified_ns < claim.modified_ns)
        return false;
    // The coarser of the two as shown: FAT's two seconds, exFAT's hundredth;
    // where times show nanoseconds, the very same time.
    const std::int64_t tick = std::max(resolution_shown(claim.modified_ns), resolution_shown(entry.modified_ns));
    return entry.modified_ns / tick == claim.modified_ns / tick;
}

NativePath::string_type recovery_name(const NativePath &name)
{
    NativePath::string_type extension = name.extension().native();
    if (extension.size() > 16)
        extension.clear();
    return native_text("recovered-" + random_part()) + extension;
}

std::optional<NativePath> put_back(const NativePath &name, const MoveTo &move)
{
    Moved moved = move(name);
    if (moved == Moved::done)
        return name;
    for (int attempt = 0; moved == Moved::taken && attempt < 100; ++attempt) {
        const NativePath recovery(recovery_name(name));
        moved = move(recovery);
        if (moved == Moved::done)
            return recovery;
    }
    return std::nullopt;
}

}  // namespace files_internal

namespace {

using files_internal::ClaimContent;
using files_internal::LeftoverFolder;

// A claim that a killed batch left, of one kind: those of reservations, or
// (links) those of renames through a hard link. What it proves ours goes,
// then the claim; a claim that cannot be acted on now stays for the next
// batch.
void tidy_claim(LeftoverFolder &folder, const NativePath &name, bool links, const std::vector<NativePath> &names)
{
    folder.with_stale_claim(name, [&](const std::string &bytes, const FileId &itself) {
        const ClaimContent claim = files_internal::parse_claim(bytes);
        if ((claim.kind == ClaimContent::link) != links)
            return false;  // one for the other round
        try {
            const std::optional<FileId> entry =
                claim.kind == ClaimContent::nothing ? std::nullopt : folder.regular_file(claim.name);
            if (!entry) {
                // Nothing was made under the name, or not a file.
            } else if (claim.kind == ClaimContent::link) {
                folder.remove_linked_old_name(claim.name, claim.old_name, names);
            } else if (claim.kind == ClaimContent::reservation ? files_internal::reserved_under(claim.made, *entry)
                           : claim.kind == ClaimContent::intent && files_internal::reserved_at_intent(itself, *entry)) {
                folder.remove_if(claim.name, *entry);
            }
        } catch (const FileError &) {
            return false;
        }
        return true;
    });
}

}  // namespace

std::vector<Recovered> files_internal::tidy_folder(LeftoverFolder &place, const std::vector<NativePath> &names)
{
    std::vector<Recovered> recovered;
    // 1. Claims: a reservation they prove ours may hold the name that an
    // entry set aside goes back under, and the old name of a rename through
    // a hard link, set aside, goes rather than back.
    for (const bool links : {false, true}) {
        for (const NativePath &name : names) {
            if (files_internal::is_claim_name(name))
                tidy_claim(place, name, links, names);
        }
    }
    // 2. Aside folders: each entry back under its own name, or a recovery name.
    for (const NativePath &name : names) {
        if (!files_internal::is_aside_name(name))
            continue;
        place.with_stale_aside(name, [&](const NativePath &entry, const files_internal::MoveTo &move) {
            if (const std::optional<NativePath> now = files_internal::put_back(entry, move))
                recovered.push_back({place.path() / name / entry, place.path() / *now});
        });
    }
    // 3. Temporaries.
    for (const NativePath &name : names) {
        if (is_temporary_name(name))
            place.remove_stale_temporary(name);
    }
    return recovered;
}

void WrittenFile::expect_unnamed() const
{
    if (!temporary_)
        throw FileError("cannot write " + shown(path_) + ": it was given its name already", 0);
}

// ---------------------------------------------------------------- content

namespace files_internal {

struct ContentHash::State
{
    XXH3_state_t xxh3;
};

ContentHash::ContentHash() : state_(std::make_unique<State>())
{
    XXH3_64bits_reset(&state_->xxh3);
}

ContentHash::~ContentHash() = default;

void ContentHash::add(const char *bytes, std::size_t size)
{
    XXH3_64bits_update(&state_->xxh3, bytes, size);
}

std::uint64_t ContentHash::value() const
{
    const std::uint64_t hash = XXH3_64bits_digest(&state_->xxh3);
    // 0 stands for "no hash" where one is passed on.
    return hash == 0 ? 1 : hash;
}

std::uint64_t content_hash(const std::function<std::size_t(std::uint64_t offset, char *buffer, std::size_t size)> &read)
{
    ContentHash hash;
    std::vector<char> buffer(1 << 16);
    for (std::uint64_t at = 0;;) {
        const std::size_t n = read(at, buffer.data(), buffer.size());
        if (n == 0)
            return hash.value();
        hash.add(buffer.data(), n);
        at += n;
    }
}

}  // namespace files_internal
