// Changing entries on Windows: renames that never replace and never copy,
// deleting an entry, new folders, and emptying a folder without ever
// following a link.
//
// What it assumes of its system:
// - MoveFileExW without MOVEFILE_REPLACE_EXISTING refuses a taken name,
//   whatever stands there, and without MOVEFILE_COPY_ALLOWED never copies;
// - NTFS folds letter case: FindFirstFileExW finds the entry that holds a
//   name in another case.

#include "files_internal.h"

using namespace files_internal;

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

bool make_folder(const NativePath &path)
{
    step(Step::before_making_folder, path);
    if (CreateDirectoryW(wide(path).c_str(), nullptr))
        return true;
    const DWORD code = GetLastError();
    // A folder, or a link or junction that leads to one, made by someone
    // else meanwhile: there (files.h).
    try {
        if (taken(code) && entry_kind(path) == EntryKind::folder)
            return false;
    } catch (const FileError &) {
    }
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
