// The file layer's own entries on Linux, as files_temporaries.cpp
// describes them: temporaries and WrittenFile (commit_file's two halves),
// remove_stale_temporary, and the system calls of the tidy of what a
// killed batch left (its order is in files_temporaries.cpp; the aside
// folders and claims it finds are made in files_changing_linux.cpp).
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

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/file.h>

using namespace files_internal;

namespace {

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

std::unique_ptr<LeftoverFolder> files_internal::leftover_folder(const NativePath &folder)
{
    Fd at(open_entry(folder, O_RDONLY | O_DIRECTORY));
    if (at.get() < 0)
        return nullptr;
    return std::make_unique<LinuxLeftoverFolder>(folder, std::move(at));
}
