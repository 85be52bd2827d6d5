// Our own entries on Windows, as files_own.cpp describes them: temporaries
// and WrittenFile (commit_file's two halves), remove_stale_temporary,
// deleting a file only while it is the file that was read (remove_file_if,
// through a handle that shares nothing), and what the tidying of a killed
// batch's leftovers asks of the system (aside folders and claims that a
// Linux batch left on a shared stick included). Windows makes no aside
// folders, claims or reservations of its own.
//
// What it assumes of its system:
// - a file created with CREATE_NEW and held open sharing nothing but
//   delete cannot be opened by anyone else, so a live batch's temporary is
//   never taken for stale, yet it can still be renamed onto its name;
// - FlushFileBuffers puts a file's bytes on disk, and MOVEFILE_WRITE_THROUGH
//   returns once the rename is on disk;
// - a file opened without sharing can be neither renamed, replaced nor
//   deleted by anyone else until it is closed, and a file marked for
//   deletion through a handle goes when that handle closes;
// - a killed process's handles are closed by the system.

#include "files_internal.h"

using namespace files_internal;

// Made, written, synced (WrittenFile's constructor), then named and folder
// synced (name()): see files_own.cpp.
struct WrittenFile::Temporary
{
    // Open until it has its name, sharing nothing but the rename, so that
    // another batch can tell it from one a killed batch left (see
    // remove_stale_temporary).
    Handle file;
    NativePath name;  // its path while it stands under it

    ~Temporary()
    {
        if (file.valid())
            CloseHandle(file.release());
        if (!name.empty())
            DeleteFileW(wide(name).c_str());
    }
};

WrittenFile::WrittenFile(const NativePath &path, const void *data, std::size_t size)
    : path_(path), temporary_(std::make_unique<Temporary>())
{
    Temporary &t = *temporary_;
    // Locked as ours by being open, sharing nothing but delete.
    DWORD code = ERROR_FILE_EXISTS;
    const std::optional<std::wstring> made = make_own_entry(OwnKind::temporary, [&](const std::wstring &name) {
        t.file = Handle(CreateFileW(wide(path.parent_path() / name).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (t.file.valid())
            return Made::made;
        code = GetLastError();
        return code == ERROR_FILE_EXISTS ? Made::taken : Made::failed;
    });
    if (!made)
        fail("write", path, code);
    t.name = path.parent_path() / *made;
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        DWORD n = 0;
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : DWORD(size);
        if (!WriteFile(t.file.get(), p, chunk, &n, nullptr))
            fail("write", path, GetLastError());
        p += n;
        size -= n;
    }
    {
        const files_internal::SyncWait waiting;
        if (!FlushFileBuffers(t.file.get()))
            fail("write", path, GetLastError());
    }
    step(Step::file_synced, path);  // the bytes are flushed
}

WrittenFile::~WrittenFile() = default;

void WrittenFile::name(bool replace)
{
    // Named or not, it is let go of: a temporary left with a name goes.
    expect_unnamed();
    const std::unique_ptr<Temporary> taken = std::move(temporary_);
    Temporary &t = *taken;
    step(Step::before_naming, path_);
    // Never MOVEFILE_COPY_ALLOWED: a rename or nothing. Replacing a link
    // replaces the link, not its target.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(wide(t.name).c_str(), wide(path_).c_str(), flags))
        fail("write", path_, GetLastError());
    t.name.clear();
    CloseHandle(t.file.release());
    step(Step::named, path_);
    // MOVEFILE_WRITE_THROUGH returns once the rename is on disk.
    if (!replace)
        step(Step::folder_synced, path_);
}

void remove_stale_temporary(const NativePath &path)
{
    // A live writer holds its temporary open, which makes this open fail.
    Handle h(CreateFileW(wide(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid())
        return;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h.get(), &info)
        && !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        delete_by_handle(h.get());
}

Removal remove_file_if(const NativePath &path, const FileId &read, std::uint64_t)
{
    step(Step::before_removing, path);
    // Open without sharing: while it is open nobody can rename, replace or
    // delete it, so what is looked at is what is deleted.
    Handle h(CreateFileW(wide(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) {
        const DWORD code = GetLastError();
        if (gone(code))
            return {Removal::gone, {}};
        fail("delete", path, code);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info))
        fail("delete", path, GetLastError());
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        || id_of_handle(h.get(), path) != read)
        return {Removal::changed, path};
    if (!delete_by_handle(h.get()))
        fail("delete", path, GetLastError());
    return {Removal::removed, {}};
}

namespace {

// A file of ours that no live batch holds, opened without sharing (a live
// one is held open by its batch), or an invalid handle.
Handle take_if_stale(const NativePath &path, bool folder)
{
    Handle h(CreateFileW(wide(path).c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0), nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        || bool(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != folder)
        return Handle();
    return h;
}

// A folder being tidied. Windows works on paths: a folder of ours is held
// open, sharing nothing, by the batch that uses it.
class WindowsLeftoverFolder final : public LeftoverFolder
{
public:
    using LeftoverFolder::LeftoverFolder;

    void with_stale_claim(const NativePath &name,
                          const std::function<bool(const std::string &, const FileId &)> &tidy) override
    {
        Handle h = take_if_stale(path() / name, false);
        if (!h.valid())
            return;
        FileId itself;
        try {
            itself = id_of_handle(h.get(), path() / name);
        } catch (const FileError &) {
            return;
        }
        char bytes[claim_size_limit];
        DWORD n = 0;
        if (!ReadFile(h.get(), bytes, sizeof bytes, &n, nullptr))
            n = 0;
        if (tidy(std::string(bytes, n), itself))
            delete_by_handle(h.get());
    }

    std::optional<FileId> regular_file(const NativePath &name) override
    {
        if (entry_kind(path() / name) != EntryKind::file)
            return std::nullopt;
        return file_id(path() / name);
    }

    void remove_if(const NativePath &name, const FileId &read) override { remove_file_if(path() / name, read); }

    void remove_linked_old_name(const NativePath &, const NativePath &, const std::vector<NativePath> &) override
    {
        // Renames through a hard link are made on file systems that lack a
        // no-replace rename but have links (sshfs), never on a stick: their
        // claims are only removed here.
    }

    void with_stale_aside(const NativePath &name,
                          const std::function<void(const NativePath &, const MoveTo &)> &recover) override
    {
        const NativePath aside = path() / name;
        if (!take_if_stale(aside, true).valid())
            return;
        std::vector<NativePath> entries;
        try {
            entries = list_folder(aside);
        } catch (const FileError &) {
            return;
        }
        for (const NativePath &entry : entries) {
            recover(entry, [&](const NativePath &to) {
                if (MoveFileExW(wide(aside / entry).c_str(), wide(path() / to).c_str(), 0))
                    return Moved::done;
                return taken(GetLastError()) ? Moved::taken : Moved::failed;
            });
        }
        RemoveDirectoryW(wide(aside).c_str());
    }

    void remove_stale_temporary(const NativePath &name) override { ::remove_stale_temporary(path() / name); }
};

}  // namespace

std::vector<Recovered> tidy_leftovers(const NativePath &folder, const std::vector<NativePath> &names)
{
    WindowsLeftoverFolder place(folder);
    return tidy_folder(place, names);
}

std::vector<NativePath> live_reservations(const NativePath &, const std::vector<NativePath> &)
{
    // Windows makes no reservations; a Linux batch's on a shared stick is
    // never live beside this one.
    return {};
}
