// Changing entries on Linux: renames that never replace and never copy
// (rename_new, through rename_noreplace and its ways, files_own_linux.cpp),
// deleting an entry, new folders, and emptying a folder without ever
// following a link.
//
// What it assumes of its system:
// - a file system that folds letter case may match a name in another case,
//   which existing_entry() finds by listing the folder;
// - unlinkat() removes a link as a link, and openat() with O_NOFOLLOW
//   refuses one.

#include "files_internal.h"

#include <dirent.h>
#include <vector>

using namespace files_internal;

NativePath existing_entry(const NativePath &path)
{
    struct stat holder;
    const int code = stat_any(path, holder, false);
    if (code != 0)
        fail("look at", path, code);
    const NativePath folder = path.parent_path();
    const std::string name = path.filename().native();
    const std::vector<NativePath> names = list_folder(folder.empty() ? NativePath(".") : folder);
    const auto folded = [](std::string text) {
        for (char &c : text) {
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        }
        return text;
    };
    std::vector<NativePath> same_letters;
    for (const NativePath &entry : names) {
        if (entry.native() == name)
            return path;
        if (folded(entry.native()) == folded(name))
            same_letters.push_back(entry);
    }
    // Not listed under that name: the file system matched another spelling,
    // by letter case, or by a folding of its own (found by identity, where
    // the file system keeps one).
    if (same_letters.size() == 1)
        return folder / same_letters.front();
    for (const NativePath &entry : names) {
        struct stat st;
        if (stat_any(folder / entry, st, false) == 0 && same_entry(st, holder))
            return folder / entry;
    }
    return path;
}

namespace {

// The message for a name that is taken: the system's own words, or, where
// the file system took another spelling for it, the entry that holds it.
[[noreturn]] void fail_taken(const std::string &what, const NativePath &name, int code)
{
    if (code == EEXIST) {
        NativePath holder = name;
        try {
            holder = existing_entry(name);
        } catch (const FileError &) {
        }
        if (holder != name)
            throw FileError(what + ": the name is taken by " + shown(holder), code);
    }
    fail(what, code);
}

}  // namespace

void rename_new(const NativePath &from, const NativePath &to)
{
    // Each name in its folder's own handle: a slower way may make entries
    // of ours beside either.
    Located source, target;
    int code = 0;
    if (!locate(from, source, true) || !locate(to, target, true))
        code = errno;
    else
        code = rename_noreplace(source.at(), source.name.c_str(), target.at(), target.name.c_str(), false);
    if (code != 0)
        fail_taken("cannot rename " + shown(from) + " to " + shown(to), to, code);
}

void remove_file(const NativePath &path)
{
    const Located located = locate_or_fail("delete", path);
    if (::unlinkat(located.at(), located.name.c_str(), 0) != 0)
        fail("delete", path, errno);
}

bool make_folder(const NativePath &path)
{
    const Located located = locate_or_fail("create folder", path);
    step(Step::before_making_folder, path);
    if (::mkdirat(located.at(), located.name.c_str(), 0777) == 0)
        return true;
    const int code = errno;
    struct stat st;
    // A folder, or a link that leads to one, made by someone else
    // meanwhile: there (files.h).
    if (code == EEXIST && ::fstatat(located.at(), located.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
        return false;
    fail("create folder", path, code);
}

namespace {

// Deletes every entry of an open folder that is not a real folder (links
// included, as links) and gives the name of one real folder left in it.
// Returns false when nothing is left.
bool clear_files(int folder, const NativePath &shown_as, std::string &subfolder)
{
    // Opened afresh: the folder may be cleared again (see Folder::list).
    const int fd = retry_open(folder, ".", O_RDONLY | O_DIRECTORY);
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        fail("delete folder", shown_as, errno);
    }
    ::rewinddir(dir);
    std::vector<std::string> files;
    bool found = false;
    int code = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            code = errno;
            break;
        }
        const char *n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        struct stat st;
        if (::fstatat(folder, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            code = errno;
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            files.emplace_back(n);
        } else if (!found) {
            subfolder = n;
            found = true;
        }
    }
    ::closedir(dir);
    if (code != 0)
        fail("delete folder", shown_as, code);
    for (const std::string &name : files) {
        if (::unlinkat(folder, name.c_str(), 0) != 0 && !gone(errno))
            fail("delete", shown_as / name, errno);
    }
    return found;
}

}  // namespace

void remove_tree(const NativePath &path)
{
    const Located top = locate_or_fail("delete folder", path);
    struct stat st;
    if (::fstatat(top.at(), top.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        fail("delete folder", path, errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(top.at(), top.name.c_str(), 0) != 0)
            fail("delete folder", path, errno);
        return;
    }
    // Depth first with one open folder at a time, climbing back through
    // "..", so that neither depth nor path length sets a limit. Each folder
    // is opened without following a link: one swapped in after the listing
    // is not entered.
    Fd folder(retry_open(top.at(), top.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (folder.get() < 0)
        fail("delete folder", path, errno);
    NativePath current = path;
    std::vector<std::string> below;  // names from path down to the current folder
    for (;;) {
        std::string name;
        if (clear_files(folder.get(), current, name)) {
            step(Step::before_subfolder, current / name);
            Fd child(retry_open(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            if (child.get() < 0) {
                // Swapped for a link or a file since it was listed: the
                // folder is cleared again, which removes that entry as it is.
                if (errno == ELOOP || errno == ENOTDIR || gone(errno))
                    continue;
                fail("delete folder", current / name, errno);
            }
            folder = std::move(child);
            current /= name;
            below.push_back(name);
            continue;
        }
        if (below.empty())
            break;
        Fd parent(retry_open(folder.get(), "..", O_RDONLY | O_DIRECTORY));
        if (parent.get() < 0)
            fail("delete folder", current, errno);
        if (::unlinkat(parent.get(), below.back().c_str(), AT_REMOVEDIR) != 0)
            fail("delete folder", current, errno);
        folder = std::move(parent);
        below.pop_back();
        current = current.parent_path();
    }
    folder.reset();
    if (::unlinkat(top.at(), top.name.c_str(), AT_REMOVEDIR) != 0)
        fail("delete folder", path, errno);
}
