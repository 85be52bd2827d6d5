// Handles and identities on Windows: owned handles, paths of any length in
// the form the wide API takes, what a handle says of a file and the
// identity (FileId, FolderId) made of it, and the system's own words for a
// failure. Everything else in the Windows half reaches the file system
// through what is here.
//
// What it assumes of its system:
// - GetFileInformationByHandle gives a volume serial number and a file index
//   that identify a file while it exists, and FILE_BASIC_INFO its last
//   write and change times in 100 ns ticks since 1601;
// - FormatMessageW gives the system's words for an error code.

#include "files_internal.h"

using namespace files_internal;

namespace {

std::string utf8(const std::wstring &text)
{
    return shown(NativePath(text));
}

// Nanoseconds since 1970, as file_clock_ns() gives them, from 100 ns ticks
// since 1601 (which in nanoseconds would not fit).
constexpr std::int64_t ticks_1601_to_1970 = 116444736000000000LL;

std::int64_t ticks(const LARGE_INTEGER &t)
{
    return (std::int64_t(t.QuadPart) - ticks_1601_to_1970) * 100;
}

}  // namespace

namespace files_internal {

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

bool taken(DWORD code)
{
    return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}

std::wstring wide(const NativePath &path)
{
    const std::wstring &p = path.native();
    const std::u16string form = files_internal::long_path_form(std::u16string(p.begin(), p.end()));
    return std::wstring(form.begin(), form.end());
}

Handle open_to_look(const NativePath &path)
{
    return Handle(CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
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

bool delete_by_handle(HANDLE h)
{
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

std::string reason(int code)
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

}  // namespace files_internal

bool FileError::vanished() const
{
    return gone(DWORD(code_));
}

bool FileError::out_of_room() const
{
    return code_ == ERROR_DISK_FULL || code_ == ERROR_HANDLE_DISK_FULL || code_ == ERROR_TOO_MANY_OPEN_FILES;
}

FileId file_id(const NativePath &path)
{
    Handle h = open_to_look(path);
    if (!h.valid())
        fail("look at", path, GetLastError());
    return id_of_handle(h.get(), path);
}

FolderId folder_id(const NativePath &folder)
{
    const FileId id = file_id(folder);
    return {id.device, id.inode, id.inode_lasts};
}

void ensure_free_handles(int)
{
    // Windows sets a process no limit on open handles below its memory.
}
