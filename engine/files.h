#pragma once

// The one layer through which the engine touches the file system.
//
// - A path is the platform's native path (bytes on Linux, UTF-16 on Windows)
//   from the folder listing to the system call. It is turned into text only
//   to be shown, by shown().
// - Every failure throws FileError: "cannot <verb> <path>: <reason>", where
//   the reason is the system's own, taken at the call that failed.
// - A path longer than the system allows in one call is reached through the
//   folders above it, one handle at a time.
// - Writes never go through a link and never leave half a file under a real
//   name; a rename that must not replace never copies.
//
// Nothing here knows about pictures or Qt, so it builds on its own. Where
// each part lives: files_internal.h lists the files of the layer, each
// platform's cut the same way; what tests set in this layer is in
// test_hooks.h.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using NativePath = std::filesystem::path;

// A failed file operation. what() is one line of UTF-8.
class FileError : public std::runtime_error
{
public:
    // code: the system's error number, or 0 when the failure is not the system's.
    FileError(const std::string &message, int code) : std::runtime_error(message), code_(code) {}
    // True when the path did not exist: the only failure worth no message.
    bool vanished() const;
    // True when the system ran out of room for it: disk space, quota, or
    // files open at once.
    bool out_of_room() const;

private:
    int code_;
};

// A path as text for log lines, in UTF-8. Names that are valid UTF-8 show as
// they are; every undecodable byte and control character shows as \xNN, and
// a backslash that would otherwise read as the start of such an escape shows
// as \\, so two different paths never show alike.
std::string shown(const NativePath &path);

// What stands at a path.
enum class EntryKind
{
    missing,  // nothing, or a link to nothing
    folder,
    file,     // a regular file
    other,    // a FIFO, socket, device and the like
};

// What the path leads to, following links; `through_link`, when given, tells
// whether the entry itself is a link. Throws for any failure other than the
// path not existing.
EntryKind entry_kind(const NativePath &path, bool *through_link = nullptr);

// Whether any entry of that name exists, a link to nothing included.
bool entry_exists(const NativePath &path);

// Tells one version of a file from another: a rewrite changes the change
// time, which nobody can set back.
struct FileId
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    // False where the file system numbers a file afresh each time it comes
    // back into memory (FAT and exFAT under Linux, most FUSE file systems):
    // there, the same file may show another inode later, and the other
    // fields tell versions apart.
    bool inode_lasts = true;

    bool operator==(const FileId &o) const
    {
        return device == o.device && (inode == o.inode || !inode_lasts || !o.inode_lasts) && size == o.size
            && modified_ns == o.modified_ns && changed_ns == o.changed_ns;
    }
    bool operator!=(const FileId &o) const { return !(*this == o); }
};

// The identity of the file at path now, following links.
FileId file_id(const NativePath &path);

// True when any change made to the file from now on would show in its
// FileId: its times lie far enough in the past that the file system's clock,
// as coarse as those times show it to be (FAT keeps two seconds, exFAT ten
// milliseconds, some ext4 whole seconds), has moved on, with `margin` to
// spare for a clock that runs a tick behind the one read here. A file
// changed within the last tick could change again unseen.
bool changes_would_show(const FileId &id, std::int64_t now_ns, std::int64_t margin_ns);

// The first time at which changes_would_show() is true for `id`.
std::int64_t changes_show_from(const FileId &id, std::int64_t margin_ns);

// A regular file open for reading. Opening never blocks: a FIFO or device
// under a picture's name is refused, not waited on.
class InputFile
{
public:
    // Throws FileError; vanished() when nothing is at path.
    explicit InputFile(const NativePath &path);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    const NativePath &path() const { return path_; }
    // The identity of the open file now.
    FileId id() const;
    // Reads up to size bytes at offset; returns how many were read (0 at the end).
    std::size_t read_at(std::uint64_t offset, char *buffer, std::size_t size) const;
    // A hash of its whole content as it reads now. Given to remove_file_if,
    // it proves that an entry holds the very bytes that were read where the
    // file system's identity cannot: FAT and exFAT under Linux number files
    // afresh, and may keep a file's times through a write in place.
    std::uint64_t content_hash() const;

private:
    NativePath path_;
    std::intptr_t handle_;  // a descriptor on Linux, a HANDLE on Windows
};

// Identifies a real folder, wherever links make it appear.
struct FolderId
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool inode_lasts = true;  // see FileId

    // The same folder, both looked at now.
    bool operator==(const FolderId &o) const { return device == o.device && inode == o.inode; }
    // Whether this look may be at the folder looked at `earlier`. Where
    // inode numbers do not last, a folder that left memory meanwhile is only
    // known to be on the same file system; such file systems (FAT, exFAT)
    // have no links to swap a folder for.
    bool may_be(const FolderId &earlier) const
    {
        return device == earlier.device && (inode == earlier.inode || !inode_lasts || !earlier.inode_lasts);
    }
};

// The identity of the folder at path now, following links.
FolderId folder_id(const NativePath &folder);

// An open folder: the folder itself, wherever its path leads later.
class Folder
{
public:
    // Opens the folder at path; a link as the last component is followed
    // only with follow_link. Throws FileError.
    explicit Folder(const NativePath &path, bool follow_link = true);
    // Opens the folder at path only if it is still the folder `expected`;
    // otherwise throws FileError "cannot enter <path>: it is no longer the
    // folder it was".
    Folder(const NativePath &path, const FolderId &expected);
    ~Folder();
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    const NativePath &path() const { return path_; }
    FolderId id() const { return id_; }
    // True when this folder is `root` or lies below it, as it stands now,
    // through ".." or through any other mount that shows it (a bind mount of
    // a folder inside `root`). Throws FileError "cannot tell where <path>
    // lies: <why>" where the system does not say (Linux: no /proc, or a
    // chroot whose root is no mount point, so that mountinfo leaves out the
    // mount that holds it, and another mount of that file system may show
    // this folder): a guard never takes that for "no".
    bool within(const FolderId &root) const;
    // True when its path, looked up afresh, still leads to this folder.
    bool still_at_path() const;
    // Its entries, in the order the system lists them.
    std::vector<NativePath> list() const;

private:
    friend class FolderPin;
    NativePath path_;
    FolderId id_;
    std::intptr_t handle_;  // a descriptor on Linux, a HANDLE on Windows
};

// While it lives, every operation of this layer on the calling thread that
// names an entry directly inside the folder's path goes through the open
// folder, not through the path above it: a folder swapped for a link (or
// moved away and replaced) meanwhile leads nowhere. On Windows the open
// folder cannot be renamed or deleted by anyone while it is open, which
// keeps its path leading to it. The folder must outlive the pin.
class FolderPin
{
public:
    explicit FolderPin(const Folder &folder);
    ~FolderPin();
    FolderPin(const FolderPin &) = delete;
    FolderPin &operator=(const FolderPin &) = delete;

private:
    const Folder &folder_;
};

// Writes bytes as the file at path: to a temporary in the same folder (on
// Linux without a name, where the file system allows it), synced, then
// given its name in one step. With replace, whatever entry has that name is
// replaced, a link by the new file (its target is untouched); without, an
// existing entry of any kind makes it fail and stays, and the folder is
// synced too. The file gets the mode a new file gets under the umask. The
// temporary's states, and what a kill leaves: files_own.cpp.
// The same as WrittenFile(path, data, size).name(replace), defined below.
void commit_file(const NativePath &path, const void *data, std::size_t size, bool replace);

// commit_file in two halves, which may run on two threads at two times: the
// bytes written to a temporary in the folder of the path and synced (made,
// written, synced), and later that temporary given its name (named, folder
// synced). Whatever stands under the name is looked at only then. So a
// result can reach the disk ahead of its turn while its name is still given
// in turn.
class WrittenFile
{
public:
    // Writes and syncs. Throws FileError "cannot write <path>: <reason>".
    WrittenFile(const NativePath &path, const void *data, std::size_t size);
    // A temporary never named goes (one without a name was never seen).
    ~WrittenFile();
    WrittenFile(const WrittenFile &) = delete;
    WrittenFile &operator=(const WrittenFile &) = delete;

    // The path it was written for: its folder is the one it can be named in.
    const NativePath &path() const { return path_; }
    // Until name() has been called.
    bool unnamed() const { return temporary_ != nullptr; }
    // Gives it its name as commit_file does, on the calling thread (through
    // the folders pinned there), and lets go of it, named or not. Throws
    // FileError as commit_file does.
    void name(bool replace);
    // The same under the name `as` instead of path(), which must be in the
    // same folder, where the temporary is: anywhere else throws FileError
    // and leaves it unnamed.
    void name(const NativePath &as, bool replace);

private:
    struct Temporary;  // the platform's
    // Throws FileError when name() has been called already.
    void expect_unnamed() const;
    NativePath path_;
    std::unique_ptr<Temporary> temporary_;
};

inline void commit_file(const NativePath &path, const void *data, std::size_t size, bool replace)
{
    WrittenFile(path, data, size).name(replace);
}

inline void WrittenFile::name(const NativePath &as, bool replace)
{
    expect_unnamed();
    if (as.parent_path() != path_.parent_path())
        throw FileError("cannot write " + shown(as) + ": it was written in another folder, " + shown(path_.parent_path()),
                        0);
    path_ = as;
    name(replace);
}

// Renames an entry within one folder, never replacing an existing entry and
// never copying. Where the file system has hard links but no such rename
// (sshfs), the old name is removed only once what stands there is seen to be
// the file now under the new one: a file that another program put under the
// old name meanwhile stays. Where the file system folds case, a name taken in another
// case is taken, and the error names the entry that holds it.
void rename_new(const NativePath &from, const NativePath &to);

// The entry that holds this name now: path itself, or, where the file
// system folds case, the entry whose name it matched ("q.JPG" for "Q.jpg").
// Throws FileError (vanished()) when nothing holds it.
NativePath existing_entry(const NativePath &path);

// Deletes a file entry (a link as a link).
void remove_file(const NativePath &path);

// What remove_file_if found.
struct Removal
{
    enum Outcome
    {
        removed,  // the file that was read is gone
        gone,     // nothing stood there any more
        changed,  // another file stands there: it was left as it is
    } outcome = removed;
    // Where the other file stands afterwards, when changed: path itself, or
    // a recovery name beside it when its name was taken once more while it
    // was being looked at.
    NativePath kept_at;
};

// Deletes the file at path only if it is still the very file that was read
// (`read`: same device, inode, size and times); a link to that file, through
// which it was read, is deleted as a link (Linux). With `content` (not 0: a
// hash of the file as it was read, InputFile::content_hash), the entry must
// hold those very bytes too (Linux; on Windows the handle the deletion holds
// shuts everyone else out, and the identity is the file's own). The look and the deletion
// leave no gap between them: on Linux the entry is first moved aside into a
// folder of ours beside it (under its own name, so that a batch killed
// meanwhile leaves it where the next batch finds it and puts it back) and
// looked at there, and put back if it is another file; on Windows it is
// opened without sharing, looked at and deleted through that handle. A
// deletion that fails puts the file back first: the error names where it
// stands.
Removal remove_file_if(const NativePath &path, const FileId &read, std::uint64_t content = 0);

// Creates one folder level. A folder that another program (or another
// batch) made meanwhile is no failure: false then, and so is a link (on
// Windows a symbolic link or a junction) that leads to a folder, as a
// user's imgs may lead to a folder on another disk: the walk follows such a
// root, and the batch writes through such an output folder once it has
// checked where it leads. Any other entry under the name (a file, a link to
// a file or to nothing) is a failure, and stays as it is.
bool make_folder(const NativePath &path);

// Deletes a folder with everything inside it. Links are removed as links:
// nothing outside the folder is touched. A link given as path is removed itself.
void remove_tree(const NativePath &path);

// Whether a name is one this layer gives entries of its own: a temporary
// file, a folder that holds an entry set aside while it is looked at, or a
// claim on a name being reserved. None is ever a user's picture.
bool is_own_name(const NativePath &name);

// An entry that a killed batch had set aside, and where it stands now.
struct Recovered
{
    NativePath set_aside;  // where it was found
    NativePath now_at;     // under its own name again, or a recovery name beside it
};

// Tidies what a killed batch left in a folder among `names` (its entries,
// as listed): an entry it had set aside goes back under its own name, or,
// when that is taken, under a recovery name; an empty reservation it had
// made under a name (where the file system can only reserve names, as FAT
// can) is deleted, and only when its claim proves it was ours; its
// temporaries are deleted. What a live batch holds is left to it. Gives
// the entries that came back. Failures are not thrown: what cannot be
// tidied now is tried again by the next batch.
std::vector<Recovered> tidy_leftovers(const NativePath &folder, const std::vector<NativePath> &names);

// The names among `names` (a folder's entries, as listed) that another
// batch still at work holds as its reservation, where names can only be
// reserved (FAT and exFAT): an empty file of its own under a picture's
// name, about to be renamed over. None is a user's picture: the walk passes
// them over, as it would have listed the folder just before that batch's
// rename where a rename is one step. (Windows makes no reservations, and
// tells none.)
std::vector<NativePath> live_reservations(const NativePath &folder, const std::vector<NativePath> &names);

// Makes sure this process can open `count` more files at once than it has
// open now, raising its own limit as far as the system lets it where that
// is needed (Linux; Windows sets no such limit). Throws FileError with the
// system's reason when it cannot: a batch that would run out of them
// part-way, where libraries it uses abort, is not started.
void ensure_free_handles(int count);

// The time, in nanoseconds since 1970, on the clock file times come from.
std::int64_t file_clock_ns();

// Waits until file_clock_ns() has reached `ns`.
void wait_for_file_clock(std::int64_t ns);
