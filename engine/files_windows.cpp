// The file layer on Windows.
//
// What this half assumes of its system:
// - Names are UTF-16 and go to the wide API unchanged; a path that may be
//   longer than MAX_PATH gets the "\\?\" prefix, which lifts the limit.
// - MoveFileExW renames without replacing unless MOVEFILE_REPLACE_EXISTING
//   is given, and never copies without MOVEFILE_COPY_ALLOWED.
// - Files are opened sharing read, write and delete, as Linux lets other
//   programs do; a file that another program holds open without sharing
//   delete cannot be removed, and the system says so.

#include "files.h"
#include "files_internal.h"

#include <windows.h>
#include <utility>

using files_internal::step;

namespace {

std::string utf8(const std::wstring &text)
{
    return shown(NativePath(text));
}

[[noreturn]] void fail(const std::string &what, DWORD code)
{
    throw FileError(what + ": " + files_internal::reason(int(code)), int(code));
}

[[noreturn]] void fail(const char *verb, const NativePath &path, DWORD code)
{
    fail(std::string("cannot ") + verb + " " + shown(path), code);
}

bool gone(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The form the wide API takes for a path of any length.
std::wstring wide(const NativePath &path)
{
    const std::wstring &p = path.native();
    const std::u16string form = files_internal::long_path_form(std::u16string(p.begin(), p.end()));
    return std::wstring(form.begin(), form.end());
}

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
Handle open_to_look(const NativePath &path)
{
    return Handle(CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Nanoseconds since 1970, as file_clock_ns() gives them, from 100 ns ticks
// since 1601 (which in nanoseconds would not fit).
constexpr std::int64_t ticks_1601_to_1970 = 116444736000000000LL;

std::int64_t ticks(const LARGE_INTEGER &t)
{
    return (std::int64_t(t.QuadPart) - ticks_1601_to_1970) * 100;
}

FileId id_of_handle(HANDLE h, const NativePath &path)
{
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(h, &info)
        || !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        fail("look at", path, GetLastError());
    FileId id;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (std::int64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id.modified_ns = ticks(basic.LastWriteTime);
    id.changed_ns = ticks(basic.ChangeTime);
    return files_internal::as_kept(id);
}

DWORD attributes(const NativePath &path, DWORD &code)
{
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    code = a == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    return a;
}

NativePath temporary_beside(const NativePath &path)
{
    return path.parent_path() / files_internal::temporary_name();
}

bool taken(DWORD code)
{
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}

// Marks an open file for deletion; it goes when its last handle closes.
bool delete_by_handle(HANDLE h)
{
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Whether the folder open as h is `root` or lies below it: climbs its real
// path, as the system gives it for the handle, comparing identities.
bool handle_within(HANDLE h, const FolderId &root, const NativePath &shown_as)
{
    std::wstring real(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(h, &real[0], DWORD(real.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= real.size())
        fail("look at", shown_as, GetLastError());
    real.resize(n);
    for (NativePath up = real; !up.empty(); up = up.parent_path()) {
        DWORD code = 0;
        attributes(up, code);
        if (code == 0 && folder_id(up) == root)
            return true;
        if (up == up.parent_path())
            break;
    }
    return false;
}

}  // namespace

std::int64_t files_internal::system_file_clock_ns()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::int64_t ticks_since_1601 = (std::int64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks_since_1601 - ticks_1601_to_1970) * 100;
}

std::string files_internal::reason(int code)
{
    wchar_t *buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                       | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text = n ? std::wstring(buffer, n) : L"error " + std::to_wstring(code);
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.'))
        text.pop_back();
    return utf8(text);
}

bool FileError::vanished() const
{
    return gone(DWORD(code_));
}

EntryKind entry_kind(const NativePath &path, bool *through_link)
{
    if (through_link) {
        DWORD code = 0;
        const DWORD a = attributes(path, code);
        *through_link = code == 0 && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    }
    Handle h = open_to_look(path);
    if (!h.valid()) {
        const DWORD code = GetLastError();
        if (gone(code))
            return EntryKind::missing;
        fail("look at", path, code);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info))
        fail("look at", path, GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::folder;
    return GetFileType(h.get()) == FILE_TYPE_DISK ? EntryKind::file : EntryKind::other;
}

bool entry_exists(const NativePath &path)
{
    DWORD code = 0;
    attributes(path, code);
    if (code != 0 && !gone(code))
        fail("look at", path, code);
    return code == 0;
}

FileId file_id(const NativePath &path)
{
    Handle h = open_to_look(path);
    if (!h.valid())
        fail("look at", path, GetLastError());
    return id_of_handle(h.get(), path);
}

InputFile::InputFile(const NativePath &path) : path_(path)
{
    // Others may go on reading, writing, renaming and deleting it meanwhile,
    // as they could on Linux.
    Handle h(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        const DWORD code = GetLastError();
        // A folder cannot be opened as a file: say so, not "access denied".
        DWORD look = 0;
        if (code == ERROR_ACCESS_DENIED && (attributes(path, look) & FILE_ATTRIBUTE_DIRECTORY) && look == 0)
            throw FileError("cannot read " + shown(path) + ": not a regular file", 0);
        fail("read", path, code);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw FileError("cannot read " + shown(path) + ": not a regular file", 0);
    handle_ = reinterpret_cast<std::intptr_t>(h.release());
}

InputFile::~InputFile()
{
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

FileId InputFile::id() const
{
    return id_of_handle(reinterpret_cast<HANDLE>(handle_), path_);
}

std::size_t InputFile::read_at(std::uint64_t offset, char *buffer, std::size_t size) const
{
    OVERLAPPED at = {};
    at.Offset = DWORD(offset & 0xffffffffu);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD n = 0;
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : DWORD(size);
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, wanted, &n, &at)) {
        const DWORD code = GetLastError();
        if (code == ERROR_HANDLE_EOF)
            return 0;
        fail("read", path_, code);
    }
    return n;
}

std::vector<NativePath> list_folder(const NativePath &folder)
{
    std::vector<NativePath> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW(wide(folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE)
        fail("list folder", folder, GetLastError());
    DWORD code = 0;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            names.emplace_back(name);
    } while (FindNextFileW(h, &found));
    code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES)
        fail("list folder", folder, code);
    return names;
}

FolderId folder_id(const NativePath &folder)
{
    const FileId id = file_id(folder);
    return {id.device, id.inode, id.inode_lasts};
}

Folder::Folder(const NativePath &path, bool follow_link) : path_(path), handle_(-1)
{
    // Without delete sharing, nobody can rename or delete the folder while
    // it is open: its path keeps leading to it.
    Handle h(CreateFileW(wide(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
    if (!h.valid())
        fail("enter", path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info))
        fail("enter", path, GetLastError());
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        fail("enter", path, ERROR_DIRECTORY);
    id_ = {info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    handle_ = reinterpret_cast<std::intptr_t>(h.release());
}

Folder::Folder(const NativePath &path, const FolderId &expected) : Folder(path)
{
    if (!id_.may_be(expected)) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        throw FileError("cannot enter " + shown(path) + ": it is no longer the folder it was", 0);
    }
}

Folder::~Folder()
{
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool Folder::within(const FolderId &root) const
{
    return handle_within(reinterpret_cast<HANDLE>(handle_), root, path_);
}

// Held open, the folder keeps its number even where numbers do not last:
// the very numbers are compared.
bool Folder::still_at_path() const
{
    Handle h = open_to_look(path_);
    if (!h.valid())
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(h.get(), &info)
        && FolderId{info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow} == id_;
}

std::vector<NativePath> Folder::list() const
{
    return list_folder(path_);
}

// The open folder itself keeps its path leading to it (see Folder), so
// operations go by path as ever.
FolderPin::FolderPin(const Folder &folder) : folder_(folder) {}

FolderPin::~FolderPin() = default;

void commit_file(const NativePath &path, const void *data, std::size_t size, bool replace)
{
    // The temporary stays open until it has its name: sharing nothing but
    // the rename, so that another batch can tell it from one a killed batch
    // left (see remove_stale_temporary).
    NativePath temporary;
    Handle file;
    for (int attempt = 0; !file.valid(); ++attempt) {
        temporary = temporary_beside(path);
        file = Handle(CreateFileW(wide(temporary).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid() && (GetLastError() != ERROR_FILE_EXISTS || attempt > 100))
            fail("write", path, GetLastError());
    }
    DWORD code = 0;
    const char *p = static_cast<const char *>(data);
    while (code == 0 && size > 0) {
        DWORD n = 0;
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : DWORD(size);
        if (!WriteFile(file.get(), p, chunk, &n, nullptr))
            code = GetLastError();
        p += n;
        size -= n;
    }
    if (code == 0) {
        const files_internal::SyncWait waiting;
        if (!FlushFileBuffers(file.get()))
            code = GetLastError();
    }
    if (code == 0) {
        try {
            step(Step::file_synced, path);  // the bytes are flushed
            step(Step::before_naming, path);
        } catch (...) {
            CloseHandle(file.release());
            DeleteFileW(wide(temporary).c_str());
            throw;
        }
        // Never MOVEFILE_COPY_ALLOWED: a rename or nothing. Replacing a link
        // replaces the link, not its target.
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
        if (!MoveFileExW(wide(temporary).c_str(), wide(path).c_str(), flags))
            code = GetLastError();
    }
    CloseHandle(file.release());
    if (code != 0) {
        DeleteFileW(wide(temporary).c_str());
        fail("write", path, code);
    }
    step(Step::named, path);
    // MOVEFILE_WRITE_THROUGH returns once the rename is on disk.
    if (!replace)
        step(Step::folder_synced, path);
}

NativePath existing_entry(const NativePath &path)
{
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW(wide(path).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE)
        fail("look at", path, GetLastError());
    FindClose(h);
    return path.parent_path() / found.cFileName;
}

void rename_new(const NativePath &from, const NativePath &to)
{
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) {
        const DWORD code = GetLastError();
        const std::string what = "cannot rename " + shown(from) + " to " + shown(to);
        if (taken(code)) {
            NativePath holder = to;
            try {
                holder = existing_entry(to);
            } catch (const FileError &) {
            }
            if (holder != to)
                throw FileError(what + ": the name is taken by " + shown(holder), int(code));
        }
        fail(what, code);
    }
}

void remove_file(const NativePath &path)
{
    if (!DeleteFileW(wide(path).c_str()))
        fail("delete", path, GetLastError());
}

Removal remove_file_if(const NativePath &path, const FileId &read)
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

bool make_folder(const NativePath &path)
{
    step(Step::before_making_folder, path);
    if (CreateDirectoryW(wide(path).c_str(), nullptr))
        return true;
    const DWORD code = GetLastError();
    DWORD look = 0;
    const DWORD a = attributes(path, look);
    if (taken(code) && look == 0 && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;  // made by someone else meanwhile
    fail("create folder", path, code);
}

void remove_tree(const NativePath &path)
{
    DWORD code = 0;
    const DWORD a = attributes(path, code);
    if (code != 0)
        fail("delete folder", path, code);
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link: removed itself, its target untouched.
        const BOOL removed = (a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(wide(path).c_str())
                                                            : DeleteFileW(wide(path).c_str());
        if (!removed)
            fail("delete folder", path, GetLastError());
        return;
    }
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileW(wide(path).c_str()))
            fail("delete", path, GetLastError());
        return;
    }
    {
        // Held open while it is cleared: it cannot be swapped for a link
        // meanwhile (see Folder).
        const Folder folder(path, false);
        for (const NativePath &name : folder.list()) {
            const NativePath entry = path / name;
            const DWORD kind = attributes(entry, code);
            if (code == 0 && (kind & FILE_ATTRIBUTE_DIRECTORY) && !(kind & FILE_ATTRIBUTE_REPARSE_POINT)) {
                step(Step::before_subfolder, entry);
                attributes(entry, code);
            }
            if (code == 0 || !gone(code))
                remove_tree(entry);
        }
    }
    if (!RemoveDirectoryW(wide(path).c_str()))
        fail("delete folder", path, GetLastError());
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

void tidy_claim(const NativePath &claim)
{
    NativePath reserved;
    FileId claimed;
    {
        Handle h = take_if_stale(claim, false);
        if (!h.valid())
            return;
        char bytes[1024];
        DWORD n = 0;
        if (!ReadFile(h.get(), bytes, sizeof bytes, &n, nullptr))
            n = 0;
        claimed = id_of_handle(h.get(), claim);
        // A claim of a rename through a hard link (a zero byte, then the old
        // name) names a file that is not empty: nothing to delete.
        std::string name(bytes, n);
        if (name.find('\0') != std::string::npos)
            name.resize(name.find('\0'));
        if (!name.empty() && name.find_first_of("/\\\\:") == std::string::npos && name != "." && name != "..")
            reserved = claim.parent_path() / std::filesystem::u8path(name);
    }
    try {
        if (!reserved.empty() && entry_kind(reserved) == EntryKind::file) {
            const FileId reservation = file_id(reserved);
            if (files_internal::reserved_under(claimed, reservation))
                remove_file_if(reserved, reservation);
        }
    } catch (const FileError &) {
        return;
    }
    DeleteFileW(wide(claim).c_str());
}

void recover_aside(const NativePath &aside, std::vector<Recovered> &recovered)
{
    if (!take_if_stale(aside, true).valid())
        return;
    std::vector<NativePath> entries;
    try {
        entries = list_folder(aside);
    } catch (const FileError &) {
        return;
    }
    const NativePath folder = aside.parent_path();
    for (const NativePath &entry : entries) {
        NativePath to = folder / entry;
        bool moved = MoveFileExW(wide(aside / entry).c_str(), wide(to).c_str(), 0) != 0;
        for (int attempt = 0; !moved && taken(GetLastError()) && attempt < 100; ++attempt) {
            to = folder / files_internal::recovery_name(entry);
            moved = MoveFileExW(wide(aside / entry).c_str(), wide(to).c_str(), 0) != 0;
        }
        if (moved)
            recovered.push_back({aside / entry, to});
    }
    RemoveDirectoryW(wide(aside).c_str());
}

}  // namespace

std::vector<Recovered> tidy_leftovers(const NativePath &folder, const std::vector<NativePath> &names)
{
    std::vector<Recovered> recovered;
    for (const NativePath &name : names) {
        if (files_internal::is_claim_name(name))
            tidy_claim(folder / name);
    }
    for (const NativePath &name : names) {
        if (files_internal::is_aside_name(name))
            recover_aside(folder / name, recovered);
    }
    for (const NativePath &name : names) {
        if (is_temporary_name(name))
            remove_stale_temporary(folder / name);
    }
    return recovered;
}
