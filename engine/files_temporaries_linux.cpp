// The file layer's own entries on Linux, as files_temporaries.cpp
// describes them: temporaries and commit_file, aside folders, claims, and
// the tidying of what a killed batch left (tidy_leftovers,
// remove_stale_temporary).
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
// - FUSE shows a file deleted while still open under .fuse_hidden… in its
//   folder until the file system lets go of it.

#include "files_linux.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/file.h>
#include <thread>

using namespace files_internal;

namespace {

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

// Whether the open folder holds nothing but such files.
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

}  // namespace

namespace files_internal {

AsideFolder::~AsideFolder()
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

int AsideFolder::make(int at)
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

Claim::~Claim()
{
    // The name goes while the lock still holds: no other batch can take
    // the claim for stale in between.
    if (fd_.get() >= 0)
        ::unlinkat(at_, name_.c_str(), 0);
}

int Claim::make(int at, const std::string &content)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        name_ = files_internal::claim_name();
        Fd fd(retry_open(at, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        if (!lock_as_ours(fd.get(), at, name_.c_str()))
            continue;
        const ssize_t written = ::write(fd.get(), content.data(), content.size());
        if (written != ssize_t(content.size())) {
            const int code = written < 0 ? errno : ENOSPC;
            ::unlinkat(at, name_.c_str(), 0);
            return code;
        }
        // Held, and its lock with it, until the step it guards is over:
        // only a killed batch leaves it unlocked.
        fd_ = std::move(fd);
        at_ = at;
        return 0;
    }
    return EEXIST;
}

}  // namespace files_internal

// Made, written, synced (WrittenFile's constructor), then named and folder
// synced (name()): see files_temporaries.cpp.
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
        t.file.reset(create_temporary(at, t.name));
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
    const std::unique_ptr<Temporary> taken = std::move(temporary_);
    if (!taken)
        throw FileError("cannot write " + shown(path_) + ": it was given its name already", 0);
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
            for (int attempt = 0;; ++attempt) {
                t.name = files_internal::temporary_name();
                code = link_unnamed(t.file.get(), at, t.name.c_str());
                if (code != EEXIST || attempt > 100)
                    break;
            }
            if (code != 0) {
                t.name.clear();
                fail("write", path, code);
            }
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

void commit_file(const NativePath &path, const void *data, std::size_t size, bool replace)
{
    WrittenFile(path, data, size).name(replace);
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

namespace {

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
