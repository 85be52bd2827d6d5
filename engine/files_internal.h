#pragma once

// What the two platform halves of the file layer share, and the pieces of
// it that tests look at directly. Not for the rest of the engine.

#include "files.h"

#include <chrono>
#include <string>

namespace files_internal {

// The system's own words for one of its error numbers (errno on Linux, a
// Win32 error code on Windows), as every failure of this layer gives them.
std::string reason(int code);

// Calls the test hook, if one is set.
void step(Step at, const NativePath &path);

// What tests make this layer take the file system to lack.
const FileSystemQuirks &simulated();

// Adds the time from its making to its end to what commit_sync_wait_ns()
// gives: put around each wait for the disk.
struct WaitClock
{
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~WaitClock();
};

// An identity as the file system keeps it: with a simulated coarse clock,
// its times cut to two seconds; with simulated fleeting inodes, another
// number at each look.
FileId as_kept(FileId id);

// A short name for a file being written, recognisable as ours and never
// taken for a picture: ".quorvel-" + six letters or digits + ".tmp".
NativePath::string_type temporary_name();

// The name of a folder of ours that holds an entry, under its own name,
// while remove_file_if looks at it: ".quorvel-" + six letters or digits +
// ".aside". Never taken for a stale temporary: the entry may be another
// program's, and a killed batch leaves it there to be put back.
NativePath::string_type aside_name();
bool is_aside_name(const NativePath &name);

// The name of a claim: a file of ours whose bytes name the entry that is
// being reserved beside it (".quorvel-" + six letters or digits + ".claim").
NativePath::string_type claim_name();
bool is_claim_name(const NativePath &name);

// Whether an empty file was made as the reservation that a claim names: by
// the file system's clock, no earlier than the claim was written and at
// most a few seconds later. A user's empty file under that name is older
// than the claim (the name was free when the claim was written) or made
// after the batch that claimed it was gone.
bool reserved_under(const FileId &claim, const FileId &entry);

// The time now on the clock the kernel stamps file times with (the
// platform half's own).
std::int64_t system_file_clock_ns();

// A name for another program's file that cannot go back under its own name:
// "recovered-" + six letters or digits + its extension.
NativePath::string_type recovery_name(const NativePath &name);

// Log text of a name given as bytes (Linux) or as UTF-16 units (Windows);
// see shown() in files.h. Both are built everywhere so both can be tested.
std::string shown_bytes(const std::string &bytes);
std::string shown_utf16(const std::u16string &units);

// A Windows path as the wide API takes it at any length: an absolute path
// of 248 units or more gets the "\\?\" prefix (UNC paths "\\?\UNC\"), which
// lifts the 260-character limit, with every '/' made '\\', since the
// system no longer converts them after that prefix. Shorter, relative and
// already prefixed paths are returned as they are.
std::u16string long_path_form(const std::u16string &path);

}  // namespace files_internal
