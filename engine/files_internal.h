#pragma once

// What the two platform halves of the file layer share, and the pieces of
// it that tests look at directly. Not for the rest of the engine.

#include "files.h"

#include <string>

namespace files_internal {

// Calls the commit hook, if one is set.
void run_commit_hook(const NativePath &path);

// Whether commits must go through a named temporary file.
bool named_temporaries_only();

// A short name for a file being written, recognisable as ours and never
// taken for a picture: ".quorvel-" + six letters or digits + ".tmp".
NativePath::string_type temporary_name();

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
