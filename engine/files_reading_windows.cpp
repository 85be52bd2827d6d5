// Looking and reading on Windows: what stands at a path (entry_kind,
// entry_exists), files open for reading (InputFile), folders listed,
// entered and pinned (list_folder, Folder, FolderPin), and whether a folder
// lies within another.
//
// What it assumes of its system:
// - a handle opened with backup semantics reaches a folder, and one opened
//   with FILE_FLAG_OPEN_REPARSE_POINT reaches a link itself;
// - GetFileType tells a disk file from a pipe or device;
// - GetFinalPathNameByHandleW gives the real path of an open folder, links
//   and junctions resolved, so that climbing it shows where the folder lies.

#include "files_internal.h"

using namespace files_internal;

namespace {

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
    if (const int code = files_internal::failing_read(path_, offset, size))
        fail("read", path_, DWORD(code));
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

// The one loop that hashes a file is files_own.cpp's.
std::uint64_t InputFile::content_hash() const
{
    return files_internal::content_hash(
        [this](std::uint64_t offset, char *buffer, std::size_t size) { return read_at(offset, buffer, size); });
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
