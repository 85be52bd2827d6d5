#pragma once

// What the Windows files of the file layer share, and which file defines it:
//
//   files_handles_windows.cpp      handles, paths of any length,
//                                  identities, the system's reasons
//   files_reading_windows.cpp      looking at entries, reading files, folders
//   files_changing_windows.cpp     renames, deletions, new folders,
//                                  emptying a folder
//   files_temporaries_windows.cpp  the layer's own entries: WrittenFile, and
//                                  what the tidying of a killed batch's
//                                  leftovers (files_temporaries.cpp) asks
//                                  of the system
//
// What the Windows half assumes of its system:
// - Names are UTF-16 and go to the wide API unchanged; a path that may be
//   longer than MAX_PATH gets the "\\?\" prefix, which lifts the limit.
// - MoveFileExW renames without replacing unless MOVEFILE_REPLACE_EXISTING
//   is given, and never copies without MOVEFILE_COPY_ALLOWED.
// - Files are opened sharing read, write and delete, as Linux lets other
//   programs do; a file that another program holds open without sharing
//   delete cannot be removed, and the system says so.
// - A folder held open without delete sharing can be neither renamed nor
//   deleted: that, not a handle to go through, keeps its path leading to it.

#include "files.h"
#include "files_internal.h"

#include <string>
#include <utility>
#include <windows.h>

namespace files_internal {

// ---------------------------------------------------------------- handles (files_handles_windows.cpp)

// Throws FileError: "<what>: <the system's reason>".
[[noreturn]] void fail(const std::string &what, DWORD code);
// Throws FileError: "cannot <verb> <path>: <the system's reason>".
[[noreturn]] void fail(const char *verb, const NativePath &path, DWORD code);

// Whether an error code says that the entry (or a folder on its way) is not there.
bool gone(DWORD code);

// Whether an error code says that the name is taken.
bool taken(DWORD code);

// The form the wide API takes for a path of any length.
std::wstring wide(const NativePath &path);

// An owned handle.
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
Handle open_to_look(const NativePath &path);

// The identity of the open file, as the file system keeps it (see as_kept).
FileId id_of_handle(HANDLE h, const NativePath &path);

// GetFileAttributesW, with the error code (0 when there is none).
DWORD attributes(const NativePath &path, DWORD &code);

// Marks an open file for deletion; it goes when its last handle closes.
bool delete_by_handle(HANDLE h);

}  // namespace files_internal
