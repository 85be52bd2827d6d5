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
// Nothing here knows about pictures or Qt, so it builds on its own.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

    bool operator==(const FileId &o) const
    {
        return device == o.device && inode == o.inode && size == o.size
            && modified_ns == o.modified_ns && changed_ns == o.changed_ns;
    }
    bool operator!=(const FileId &o) const { return !(*this == o); }
};

// The identity of the file at path now, following links.
FileId file_id(const NativePath &path);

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
    // A POSIX descriptor (on Windows, a C runtime one) for libraries that
    // read by descriptor. It stays ours; they duplicate it.
    int descriptor() const { return fd_; }
    // The identity of the open file now.
    FileId id() const;
    // Reads up to size bytes at offset; returns how many were read (0 at the end).
    std::size_t read_at(std::uint64_t offset, char *buffer, std::size_t size) const;
    // Sets the descriptor's own position back to the start, for a library
    // that reads from wherever the descriptor stands.
    void rewind() const;

private:
    NativePath path_;
    int fd_ = -1;
};

// The entries of a folder in the order the system lists them, "." and ".."
// left out. Throws when the folder cannot be listed.
std::vector<NativePath> list_folder(const NativePath &folder);

// Identifies a real folder, wherever links make it appear.
struct FolderId
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderId &o) const { return device == o.device && inode == o.inode; }
};

FolderId folder_id(const NativePath &folder);

// True when the real folder that path leads to is the folder `root` or lies
// below it, whatever links lead there.
bool folder_within(const NativePath &path, const FolderId &root);

// Writes bytes as the file at path: to a short temporary name in the same
// folder, synced, then given its name in one step. With replace, whatever
// entry has that name is replaced, a link by the new file (its target is
// untouched); without, an existing entry of any kind makes it fail and stays.
// The file gets the mode a new file gets under the umask.
void commit_file(const NativePath &path, const void *data, std::size_t size, bool replace);

// Renames an entry within one folder, never replacing an existing entry and
// never copying.
void rename_new(const NativePath &from, const NativePath &to);

// Deletes a file entry (a link as a link).
void remove_file(const NativePath &path);

// Creates one folder level.
void make_folder(const NativePath &path);

// Deletes a folder with everything inside it. Links are removed as links:
// nothing outside the folder is touched. A link given as path is removed itself.
void remove_tree(const NativePath &path);

// For tests: called in commit_file with the target path after the bytes are
// written and synced, just before the file gets its name.
void set_commit_hook(std::function<void(const NativePath &)> hook);

// For tests: commit through a named temporary file even where the system
// offers unnamed ones, as it must on file systems without them.
void use_named_temporaries(bool named);
