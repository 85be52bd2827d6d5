#pragma once

// What the file layer's contract table needs of the system beside the layer
// itself: a scratch folder, plain reads and writes, links, and error
// numbers by what they mean (their words are the layer's own
// files_internal::reason). No Qt, so it builds for Windows too.

#include "failures.h"
#include "files_internal.h"

#include <gtest/gtest.h>
#include <string>

// A path from UTF-8 text, in the platform's form.
NativePath u8(const std::string &text);

// Writes bytes to a new or existing file, through the C runtime.
void write_file(const NativePath &path, const std::string &bytes);

// The whole content of a file, through the file layer's reader.
std::string read_file(const NativePath &path);

// Makes a symbolic link; false (saying why) where links cannot be shown
// to behave as the platform's own do.
bool make_link(const std::string &target, const NativePath &at, bool folder);

// Makes a junction (Windows' link to a folder) at `at` to `target`; false,
// with the reason in `why` when given, where there are none (Linux) or
// they cannot be made.
bool make_junction(const NativePath &target, const NativePath &at, std::string *why = nullptr);

// Error numbers, by what they mean, on this platform.
int code_missing();       // no such file
int code_missing_path();  // a folder on the way is missing
int code_exists();        // the name is taken

// True under Wine, which runs the Windows build here.
bool under_wine();

// Whether the file system of `folder` treats names that differ only in
// letter case as one.
bool folds_case(const NativePath &folder);

// A fresh, empty folder for one test, removed afterwards.
class ContractTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    NativePath at(const std::string &relative) const { return root_ / u8(relative); }
    const NativePath &root() const { return root_; }
    // The names in the root, sorted, as UTF-8 text.
    std::vector<std::string> names() const;

private:
    NativePath root_;
};

