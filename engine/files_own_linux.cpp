// Our own entries on Linux, as files_own.cpp describes them: temporaries
// and WrittenFile (commit_file's two halves), aside folders and claims, all
// made by one helper (make_locked); the renames without replacing that make
// them where the file system lacks the kernel's own (a hard link, then the
// old name removed once it is seen to hold the same file; a name reserved
// first, claimed by a claim, where there are no hard links either), and the
// wait for another live batch's reservation; deleting a file only while it
// is the file that was read (remove_file_if, through an aside folder); and
// the system calls of the tidy of what a killed batch left (its order is
// files_own.cpp's).
//
// What it assumes of its system:
// - O_TMPFILE makes a file without a name, which linkat() through
//   /proc/self/fd (or AT_EMPTY_PATH) names once it is whole; where a file
//   system refuses it (EOPNOTSUPP, EISDIR, EINVAL), a named temporary is
//   made instead;
// - flock() locks hold between processes on one machine, FUSE file systems
//   included, and go with the last descriptor, so a killed batch's lock is
//   gone at once;
// - fsync() of a file puts its bytes on disk, and of a folder its entries;
// - renameat2(RENAME_NOREPLACE) fails with EINVAL, ENOSYS or EOPNOTSUPP
//   where the file system lacks it (the kernel says EEXIST for a taken name
//   first), and linkat() with EPERM on FAT through FUSE, which has no hard
//   links at all;
// - a rename within one folder is atomic: the entry is under one name or
//   the other, never both, never neither;
// - FUSE shows a file deleted while still open under .fuse_hidden… in its
//   folder until the file system lets go of it.

#include "files_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <thread>
#include <vector>

using namespace files_internal;

namespace {

// ---------------------------------------------------------------- made, locked and let go of

// Whether a name is one that FUSE gives a file deleted while still open.
bool fuse_hidden(const char *name)
{
    return std::strncmp(name, ".fuse_hidden", 12) == 0;
}

// The names in an open folder of ours; nothing when it cannot be listed.
std::optional<std::vector<NativePath>> names_in(int folder)
{
    const int fd = retry_open(folder, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return std::nullopt;
    try {
        return list_descriptor(fd, NativePath("."));
    } catch (const FileError &) {
        return std::nullopt;
    }
}

// Whether the open folder holds nothing but files FUSE hid (fuse_hidden).
bool holds_only_hidden(int folder)
{
    const auto names = names_in(folder);
    return names
        && std::all_of(names->begin(), names->end(), [](const NativePath &name) { return fuse_hidden(name.c_str()); });
}

// Deletes the .fuse_hidden… names in an open folder of ours: files this
// layer deleted there, which a FUSE file system still shows. False when
// there were none.
bool remove_hidden(int folder)
{
    bool removed = false;
    if (const auto names = names_in(folder)) {
        for (const NativePath &name : *names) {
            if (fuse_hidden(name.c_str())) {
                ::unlinkat(folder, name.c_str(), 0);
                removed = true;
            }
        }
    }
    return removed;
}

// Locks a file or folder of ours (flock) for as long as fd is open, so
// that another batch can tell it from one a killed batch left. Returns
// false when the lock cannot be had or the name no longer leads to it:
// someone took it for stale, and another name must be tried.
bool lock_as_ours(int fd, int at, const char *name)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    struct stat mine, now;
    return ::fstat(fd, &mine) == 0 && ::fstatat(at, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(mine, now);
}


void remove_own_folder(int at, const char *name, int fd)
{
    // FUSE hides a file deleted while a handle to it is open under
    // .fuse_hidden… in its folder, until the handle goes: ours a moment
    // after it was closed, as FUSE lets go late, or another program's. The
    // folder is removed once it has; FAT through FUSE refuses it meanwhile
    // with EPERM, exFAT with ENOTEMPTY. sshfs at times never lets go: from
    // the 50th try on, every 25th, the name it hides the file under goes
    // (while a handle is still open, FUSE only hides it once more). A handle
    // another program keeps is waited for two seconds at most: the folder
    // then stays, no longer locked, for the next batch's tidy.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int wait = 0; ::unlinkat(at, name, AT_REMOVEDIR) != 0 && errno != ENOENT && holds_only_hidden(fd)
         && std::chrono::steady_clock::now() < until;
         ++wait) {
        if (wait >= 50 && wait % 25 == 0 && !remove_hidden(fd))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
}

// Makes an entry of ours of `kind` in the folder `at` under a name nobody
// has (make_own_entry) and locks it as ours (lock_as_ours): a file, made
// with O_EXCL under `mode` and open for writing, or a folder (0700), open.
// Gives its descriptor, its name in `name`; -1 with errno set when it
// cannot be made.
int make_locked(int at, OwnKind kind, mode_t mode, std::string &name)
{
    Fd made;
    int code = EEXIST;
    const std::optional<std::string> found = make_own_entry(kind, [&](const std::string &candidate) {
        Fd fd;
        if (kind == OwnKind::aside) {
            if (::mkdirat(at, candidate.c_str(), 0700) != 0)
                return errno == EEXIST ? Made::taken : (code = errno, Made::failed);
            fd.reset(retry_open(at, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            if (fd.get() < 0) {
                if (gone(errno))
                    return Made::taken;  // taken for stale and removed at once
                code = errno;
                ::unlinkat(at, candidate.c_str(), AT_REMOVEDIR);
                return Made::failed;
            }
        } else {
            fd.reset(retry_open(at, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
            if (fd.get() < 0)
                return errno == EEXIST ? Made::taken : (code = errno, Made::failed);
        }
        // Another batch may have taken it for stale between the two: then
        // it is that batch's, and another name is tried.
        if (!lock_as_ours(fd.get(), at, candidate.c_str()))
            return Made::taken;
        made = std::move(fd);
        return Made::made;
    });
    if (!found) {
        errno = code;
        return -1;
    }
    name = *found;
    return made.release();
}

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

// ---------------------------------------------------------------- aside folders and claims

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

AsideFolder::~AsideFolder()
{
    if (fd_.get() >= 0)
        remove_own_folder(at_, name_.c_str(), fd_.get());
}

int AsideFolder::make(int at)
{
    fd_.reset(make_locked(at, OwnKind::aside, 0700, name_));
    if (fd_.get() < 0)
        return errno;
    at_ = at;
    return 0;
}

Claim::~Claim()
{
    // The name goes while the lock still holds: no other batch can take
    // the claim for stale in between.
    if (fd_.get() >= 0)
        ::unlinkat(at_, name_.c_str(), 0);
}

int Claim::open(int at)
{
    // Held, and its lock with it, until the step it guards is over: only a
    // killed batch leaves it unlocked.
    fd_.reset(make_locked(at, OwnKind::claim, 0600, name_));
    if (fd_.get() < 0)
        return errno;
    at_ = at;
    return 0;
}

int Claim::write(const std::string &content)
{
    // After what was written before: a reservation's claim is its intent
    // and then what was made, never bytes written over (fusefat writes each
    // at the end, whatever the offset).
    const ssize_t written = ::write(fd_.get(), content.data(), content.size());
    if (written == ssize_t(content.size()))
        return 0;
    return written < 0 ? errno : ENOSPC;
}

// ---------------------------------------------------------------- writing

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

// ---------------------------------------------------------------- renames without replacing

bool lacks_primitive(int code)
{
    return code == EINVAL || code == ENOSYS || code == ENOTSUP || code == EOPNOTSUPP;
}

// Whether two folder handles (each opened on its own, or the working
// directory) are one folder.
bool same_folder(int a, int b)
{
    if (a == b)
        return true;
    struct stat sa, sb;
    return ::fstatat(a, ".", &sa, 0) == 0 && ::fstatat(b, ".", &sb, 0) == 0 && same_entry(sa, sb);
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
// A claim beside it, made and locked before the name is touched, names it
// first (its intent), and once the reservation is made says what it was as
// made (size, time, number): a batch killed before the rename leaves an
// empty file under a real name, which the next one deletes only while it is
// that very entry, or, killed before the claim said so, only while it was
// stamped within the tick that stamped the intent (tidy_leftovers).
// The target is a name in the folder to_at. Returns errno, 0 on success.
int rename_over_reservation(int from_at, const char *from, int to_at, const char *to)
{
    Claim claim;
    int code = claim.open(to_at);
    if (code != 0)
        return code;

    struct stat mine, now;
    // As the system's own rename: a source that is gone fails first.
    if (::fstatat(from_at, from, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // Free when claimed: a user's file under the name is never taken for
    // a reservation of ours.
    if (::fstatat(to_at, to, &now, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    // The intent, the last change to the claim before the reservation is
    // made at once after it.
    const std::string intent = intent_claim(NativePath(to));
    code = claim.write(intent);
    if (code != 0)
        return code;
    // Held open until it has been looked at again: while it is open, it
    // keeps its number even where the file system numbers files afresh as
    // it reads them back in (FAT, exFAT), so that it is known for ours
    // however the kernel's memory fares meanwhile.
    Fd placeholder(retry_open(to_at, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (placeholder.get() < 0)
        return errno;
    const auto drop_placeholder = [&] {
        struct stat left;
        if (::fstatat(to_at, to, &left, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(mine, left) && left.st_size == 0)
            ::unlinkat(to_at, to, 0);
    };
    if (::fstat(placeholder.get(), &mine) != 0) {
        code = errno;
        ::unlinkat(to_at, to, 0);
        return code;
    }
    try {
        step(Step::reservation_made, to);
        code = claim.write(
            reservation_claim(NativePath(to), id_of(mine, inode_numbers_last(placeholder.get()))).substr(intent.size()));
        if (code != 0) {
            drop_placeholder();
            return code;
        }
        step(Step::name_reserved, to);
    } catch (...) {
        drop_placeholder();
        throw;
    }
    if (::fstatat(to_at, to, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_entry(mine, now) || now.st_size != 0)
        return EEXIST;  // taken meanwhile: whatever stands there is left alone
    // Let go before it is replaced: FUSE would hide a file replaced while
    // open under a name of its own in the folder.
    placeholder.reset();
    if (::renameat(from_at, from, to_at, to) != 0) {
        code = errno;
        drop_placeholder();
        return code;
    }
    return 0;
}

// The claim `name` in the folder `at`, if a live batch holds it locked and
// it claims a reservation (or the intent of one): open, with the name it
// claims. Nothing for a claim a killed batch left (the tidy's to judge), a
// rename's claim, or one that cannot be read.
std::optional<std::pair<Fd, NativePath>> live_reservation_claim(int at, const NativePath &name)
{
    Fd claim(retry_open(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (claim.get() < 0)
        return std::nullopt;
    char bytes[claim_size_limit];
    const ssize_t n = ::pread(claim.get(), bytes, sizeof bytes, 0);
    const ClaimContent content = parse_claim(n > 0 ? std::string(bytes, std::size_t(n)) : std::string());
    if (content.kind != ClaimContent::reservation && content.kind != ClaimContent::intent)
        return std::nullopt;
    if (::flock(claim.get(), LOCK_SH | LOCK_NB) == 0)
        return std::nullopt;
    return std::make_pair(std::move(claim), content.name);
}

// Waits while the name `to` in the folder to_at is the reservation of
// another batch still at work: one that a claim beside it names and that
// batch still holds locked. Its rename is two system calls away, so the
// wait is short; a killed batch's lock goes with it. Returns false when no
// live batch holds the name.
bool waited_for_live_reservation(int to_at, const char *to)
{
    const std::optional<std::vector<NativePath>> names = names_in(to_at);
    if (!names)
        return false;
    for (const NativePath &name : *names) {
        if (!is_claim_name(name))
            continue;
        const std::optional<std::pair<Fd, NativePath>> live = live_reservation_claim(to_at, name);
        if (!live || live->second != NativePath(to))
            continue;
        step(Step::reservation_awaited, to);
        while (::flock(live->first.get(), LOCK_SH) != 0 && errno == EINTR) {
        }
        return true;
    }
    return false;
}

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

// rename_noreplace, once.
int rename_noreplace_once(int from_at, const char *from, int to_at, const char *to, bool source_ours)
{
    const FileSystemQuirks &quirks = files_internal::simulated();
    if (!quirks.no_noreplace_rename) {
        if (::renameat2(from_at, from, to_at, to, RENAME_NOREPLACE) == 0)
            return 0;
        if (!lacks_primitive(errno))
            return errno;
    } else {
        // Simulated, as the kernel answers where the file system lacks it:
        // a source that is gone, then a taken name, fail before the file
        // system is asked.
        struct stat st;
        if (::fstatat(from_at, from, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        if (::fstatat(to_at, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return EEXIST;
    }
    if (!quirks.no_hard_links) {
        // A claim names both names first: a batch killed between the link and
        // the removal leaves one file under two names, and the next one
        // removes the old name only because the claim says it was ours.
        Claim claim;
        if (!source_ours && same_folder(from_at, to_at)) {
            int code = claim.open(to_at);
            if (code == 0)
                code = claim.write(link_claim(NativePath(to), NativePath(from)));
            if (code != 0)
                return code;
        }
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

// ---------------------------------------------------------------- deleting only what was read

// A hash of the content of a regular file in an open folder; 0 when it
// cannot be read.
std::uint64_t content_of(int at, const std::string &name)
{
    const Fd fd(retry_open(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return 0;
    struct Unreadable
    {
    };
    try {
        return content_hash([&](std::uint64_t offset, char *buffer, std::size_t size) {
            for (;;) {
                const ssize_t n = ::pread(fd.get(), buffer, size, off_t(offset));
                if (n >= 0)
                    return std::size_t(n);
                if (errno != EINTR)
                    throw Unreadable();
            }
        });
    } catch (const Unreadable &) {
        return 0;
    }
}

Moved move_out_of_aside(int aside, const char *entry, int at, const char *to)
{
    const int code = rename_noreplace(aside, entry, at, to, true);
    if (code == EEXIST && same_file(aside, entry, at, to)) {
        // Where renames go through a hard link (sshfs), a batch killed
        // between linking it back and removing it here left the one file
        // under both names: the name in the folder of ours goes.
        return ::unlinkat(aside, entry, 0) == 0 ? Moved::done : Moved::failed;
    }
    return code == 0 ? Moved::done : code == EEXIST ? Moved::taken : Moved::failed;
}

// Puts the entry `name` back from the aside folder into the folder `at`
// (see files_internal::put_back); gives where it stands, as a path.
std::optional<NativePath> put_back_from(const AsideFolder &aside, const std::string &name, int at, const NativePath &path)
{
    const std::optional<NativePath> now = files_internal::put_back(
        NativePath(name), [&](const NativePath &to) { return move_out_of_aside(aside.fd(), name.c_str(), at, to.c_str()); });
    if (!now)
        return std::nullopt;
    return path.parent_path() / *now;
}

// remove_file_if on the entry `name` of the folder open at `at`, shown as
// path.
Removal remove_entry_if(int at, const std::string &name, const NativePath &path, const FileId &read,
                        std::uint64_t content = 0)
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
    // A link to the file that was read (a picture read through it) goes as
    // a link, as remove_file() deletes one: its target is never touched.
    struct stat target;
    const bool link_to_read = S_ISLNK(st.st_mode) && ::fstatat(at, name.c_str(), &target, 0) == 0
        && S_ISREG(target.st_mode) && id_of(target, inode_lasts) == read;
    if (!link_to_read && (!S_ISREG(st.st_mode) || id_of(st, inode_lasts) != read))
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
        // still looked at; the size always; and, where given, the bytes
        // (FAT keeps a file's times through a write in place).
        struct stat moved;
        if (::fstatat(aside.fd(), name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(moved, st)
            && moved.st_size == st.st_size
            && (!inode_lasts || nanoseconds(moved.st_mtim) == nanoseconds(st.st_mtim))
            && (content == 0 || link_to_read || content_of(aside.fd(), name) == content)) {
            if (::unlinkat(aside.fd(), name.c_str(), 0) == 0)
                return {Removal::removed, {}};
            code = errno;
        }
    } catch (...) {
        put_back_from(aside, name, at, path);
        throw;
    }
    // Another file, or one that cannot be deleted: back under its name, or,
    // when that was taken again meanwhile, under a recovery name beside it.
    const std::optional<NativePath> kept_at = put_back_from(aside, name, at, path);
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

// ---------------------------------------------------------------- the tidy

// A folder being tidied, through a handle of its own.
class LinuxLeftoverFolder final : public LeftoverFolder
{
public:
    LinuxLeftoverFolder(const NativePath &path, Fd at) : LeftoverFolder(path), at_(std::move(at)) {}

    void with_stale_claim(const NativePath &name,
                          const std::function<bool(const std::string &, const FileId &)> &tidy) override
    {
        const Fd claim(take_if_stale(at_.get(), name.c_str(), false));
        struct stat st;
        if (claim.get() < 0 || ::fstat(claim.get(), &st) != 0)
            return;
        char bytes[claim_size_limit];
        const ssize_t n = ::pread(claim.get(), bytes, sizeof bytes, 0);
        // The name goes while the lock still holds.
        if (tidy(n > 0 ? std::string(bytes, std::size_t(n)) : std::string(), id_of(st, inode_numbers_last(claim.get()))))
            ::unlinkat(at_.get(), name.c_str(), 0);
    }

    std::optional<FileId> regular_file(const NativePath &name) override
    {
        struct stat st;
        if (::fstatat(at_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        return id_of(st, inode_numbers_last(at_.get()));
    }

    void remove_if(const NativePath &name, const FileId &read) override
    {
        remove_entry_if(at_.get(), name.native(), path() / name, read);
    }

    void remove_linked_old_name(const NativePath &renamed, const NativePath &old_name,
                                const std::vector<NativePath> &names) override
    {
        const int at = at_.get();
        if (const std::optional<FileId> old = regular_file(old_name)) {
            if (same_file(at, old_name.c_str(), at, renamed.c_str()))
                remove_entry_if(at, old_name.native(), path() / old_name, *old);
            return;
        }
        struct stat st;
        if (::fstatat(at, old_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return;  // something else under the old name
        for (const NativePath &other : names) {
            if (!is_aside_name(other))
                continue;
            const Fd aside(take_if_stale(at, other.c_str(), true));
            if (aside.get() >= 0 && same_file(aside.get(), old_name.c_str(), at, renamed.c_str()))
                ::unlinkat(aside.get(), old_name.c_str(), 0);
        }
    }

    void with_stale_aside(const NativePath &name,
                          const std::function<void(const NativePath &, const MoveTo &)> &recover) override
    {
        const int at = at_.get();
        const Fd aside(take_if_stale(at, name.c_str(), true));
        if (aside.get() < 0)
            return;
        std::vector<NativePath> entries;
        try {
            const int fd = ::dup(aside.get());
            if (fd < 0)
                return;
            entries = list_descriptor(fd, path() / name);
        } catch (const FileError &) {
            return;
        }
        for (const NativePath &entry : entries) {
            if (fuse_hidden(entry.c_str())) {
                // A file the killed batch had deleted, which FUSE still showed.
                ::unlinkat(aside.get(), entry.c_str(), 0);
                continue;
            }
            recover(entry, [&](const NativePath &to) { return move_out_of_aside(aside.get(), entry.c_str(), at, to.c_str()); });
        }
        remove_own_folder(at, name.c_str(), aside.get());
    }

    void remove_stale_temporary(const NativePath &name) override
    {
        const Fd stale(take_if_stale(at_.get(), name.c_str(), false));
        if (stale.get() >= 0)
            ::unlinkat(at_.get(), name.c_str(), 0);
    }

private:
    Fd at_;
};

}  // namespace

int files_internal::rename_noreplace(int from_at, const char *from, int to_at, const char *to, bool source_ours)
{
    // Where the name is reserved by another batch still at work (FAT), its
    // rename is waited for, so that this one fails only as the system's own
    // no-replace rename would have: on a name taken for good, or a source
    // gone by then.
    //
    // The name is found taken by the system's own rename (the kernel says
    // so before a file system that lacks the no-replace rename can, FUSE
    // included) or by the way through a reservation; then it is looked at
    // for another batch's live reservation, and only then is the source
    // looked at again.
    for (int waits = 0;; ++waits) {
        const int code = rename_noreplace_once(from_at, from, to_at, to, source_ours);
        if (code != EEXIST)
            return code;
        step(Step::name_taken, to);
        if (waits == 8 || !waited_for_live_reservation(to_at, to)) {
            // The system's own no-replace rename looks at the source and the
            // name at once, and fails first on a source that is gone. Here
            // they are looked at one after the other: another batch that
            // renamed the source onto that very name in between, and was
            // done before its reservation could be seen, leaves the name
            // taken and the source gone, which the system's rename would
            // have said as the source's vanishing.
            struct stat st;
            if (::fstatat(from_at, from, &st, AT_SYMLINK_NOFOLLOW) != 0 && gone(errno))
                return errno;
            return code;
        }
    }
}

// Made, written, synced (WrittenFile's constructor), then named and folder
// synced (name()): see files_own.cpp.
struct WrittenFile::Temporary
{
    Fd file;
    // The temporary's name, while it has one, and the folder it stands in.
    std::string name;
    Fd folder;

    ~Temporary()
    {
        if (!name.empty())
            ::unlinkat(folder.get(), name.c_str(), 0);
    }
};

WrittenFile::WrittenFile(const NativePath &path, const void *data, std::size_t size)
    : path_(path), temporary_(std::make_unique<Temporary>())
{
    Located target = locate_or_fail("write", path, true);
    const int at = target.at();
    const FileSystemQuirks &quirks = files_internal::simulated();
    Temporary &t = *temporary_;

    // Unnamed until it is whole, where the file system allows it: a kill
    // then leaves nothing behind. Named temporaries are locked while they
    // are written, so that the next batch can tell those a kill left.
    const bool named_only = quirks.no_unnamed_files || quirks.no_hard_links;
    t.file.reset(named_only ? -1 : retry_open(at, ".", O_TMPFILE | O_WRONLY, 0666));
    if (t.file.get() < 0) {
        if (!named_only && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            fail("write", path, errno);
        // Named in this folder, which may be pinned on this thread only:
        // it is kept open for the naming.
        t.folder.reset(::fcntl(at, F_DUPFD_CLOEXEC, 0));
        if (t.folder.get() < 0)
            fail("write", path, errno);
        t.file.reset(make_locked(at, OwnKind::temporary, 0666, t.name));
        if (t.file.get() < 0) {
            t.name.clear();
            fail("write", path, errno);
        }
    } else if (::flock(t.file.get(), LOCK_EX | LOCK_NB) != 0) {
        fail("write", path, errno);
    }
    write_all(t.file.get(), data, size, path);
    sync_or_fail(t.file.get(), path, Step::file_synced);
}

WrittenFile::~WrittenFile() = default;

void WrittenFile::name(bool replace)
{
    // Named or not, it is let go of: a temporary left with a name goes.
    expect_unnamed();
    const std::unique_ptr<Temporary> taken = std::move(temporary_);
    Temporary &t = *taken;
    const NativePath &path = path_;
    Located target = locate_or_fail("write", path, true);
    const int at = target.at();
    step(Step::before_naming, path);

    int code = 0;
    if (t.name.empty() && !replace) {
        code = link_unnamed(t.file.get(), at, target.name.c_str());
    } else {
        if (t.name.empty()) {
            // Replacing needs a name to rename from.
            t.folder.reset(::fcntl(at, F_DUPFD_CLOEXEC, 0));
            if (t.folder.get() < 0)
                fail("write", path, errno);
            // Locked already, as an unnamed file is from its making.
            code = EEXIST;
            const std::optional<std::string> named = make_own_entry(OwnKind::temporary, [&](const std::string &name) {
                code = link_unnamed(t.file.get(), at, name.c_str());
                return code == 0 ? Made::made : code == EEXIST ? Made::taken : Made::failed;
            });
            if (!named)
                fail("write", path, code);
            t.name = *named;
            // Named now, and still locked: another batch leaves it be.
            step(Step::temporary_named, path);
        }
        // rename() replaces the entry itself, a link included; the
        // link's target is never opened.
        if (replace)
            code = ::renameat(t.folder.get(), t.name.c_str(), at, target.name.c_str()) == 0 ? 0 : errno;
        else
            code = rename_noreplace(t.folder.get(), t.name.c_str(), at, target.name.c_str(), true);
        if (code == 0)
            t.name.clear();
    }
    if (code != 0)
        fail("write", path, code);
    step(Step::named, path);
    if (::close(t.file.release()) != 0)
        fail("write", path, errno);
    // A picture that replaces a user's file must be on disk, name and
    // all, before that file is deleted.
    if (!replace)
        sync_or_fail(at, path, Step::folder_synced);
}

void remove_stale_temporary(const NativePath &path)
{
    Located located;
    if (!locate(path, located))
        return;
    const Fd stale(take_if_stale(located.at(), located.name.c_str(), false));
    if (stale.get() >= 0)
        ::unlinkat(located.at(), located.name.c_str(), 0);
}

Removal remove_file_if(const NativePath &path, const FileId &read, std::uint64_t content)
{
    // The folder's own handle: the folder of ours is made in it.
    const Located located = locate_or_fail("delete", path, true);
    return remove_entry_if(located.at(), located.name, path, read, content);
}

std::vector<NativePath> live_reservations(const NativePath &folder, const std::vector<NativePath> &names)
{
    std::vector<NativePath> held;
    if (std::none_of(names.begin(), names.end(), [](const NativePath &name) { return is_claim_name(name); }))
        return held;
    const Fd at(open_entry(folder, O_RDONLY | O_DIRECTORY));
    if (at.get() < 0)
        return held;
    for (const NativePath &name : names) {
        if (!is_claim_name(name))
            continue;
        const std::optional<std::pair<Fd, NativePath>> live = live_reservation_claim(at.get(), name);
        if (live && std::find(names.begin(), names.end(), live->second) != names.end())
            held.push_back(live->second);
    }
    return held;
}

std::vector<Recovered> tidy_leftovers(const NativePath &folder, const std::vector<NativePath> &names)
{
    Fd at(open_entry(folder, O_RDONLY | O_DIRECTORY));
    if (at.get() < 0)
        return {};
    LinuxLeftoverFolder place(folder, std::move(at));
    return tidy_folder(place, names);
}
