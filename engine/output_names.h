#pragma once

#include "files.h"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

struct ResultPlan;

// The names one batch gives its results in the output folder, which is
// flat: two pictures of one name in two folders, or a PNG and a JPEG of one
// stem, would otherwise share one file there.
//
// A result goes under the picture's own name unless another picture of this
// batch was given that name first. It then goes under the first free name
// of the form Windows gives copies: "x (2).jpg", "x (3).jpg" and so on. A
// name is another picture's when this batch gave it, or when the file
// system takes it for one of those (a name in another letter case on FAT,
// exFAT and NTFS): whatever an earlier batch left there is replaced as
// before. Where inode numbers do not last (FAT, exFAT, FUSE), a name held
// under another spelling than the folder lists is taken for this batch's
// once it has written there: a number too many, rather than a result
// replaced. The batch's thread gives every name, in walk order, so the
// names are the same whatever the number of lanes.
class OutputNames
{
public:
    // The longest name given with a number, in the platform's units: bytes
    // on Linux, UTF-16 units on Windows. Every file system the batch writes
    // to takes names of 255 bytes, and of 255 UTF-16 units.
    static constexpr std::size_t longest_name = 255;

    // For the batch's output folder, open; it must outlive this. Without one
    // (nothing to write into), names are told apart only as given.
    explicit OutputNames(const Folder *folder = nullptr) : folder_(folder) {}

    // Gives the result planned as `plan` (into the output folder) its name
    // and returns its path, which the "输出目录：" line shows: for a PNG the
    // scaled PNG's, whose stem + ".jpg" is its JPEG's, and both names are the
    // result's. A stem made longer by its number is first shortened to fit
    // longest_name, between two characters as a reader sees them. Throws a
    // message that names the file when no such name fits (a name that is
    // not UTF-8 cannot be shortened safely).
    NativePath give(const ResultPlan &plan);

    // A file of this batch now stands under `path`, a name given here; what
    // stands there from now on is known to be this batch's.
    void written(const NativePath &path);

private:
    // Whether `path` is a name given here, or one the file system takes for
    // a file this batch wrote under another spelling.
    bool taken(const NativePath &path) const;

    const Folder *folder_;
    std::set<NativePath::string_type> given_;
    // The last number given after each picture's own name.
    std::map<NativePath::string_type, int> numbered_;
    // The names this batch wrote, and where inode numbers last, the files
    // under them by device and inode.
    std::set<NativePath::string_type> written_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> inodes_;
    // Where they do not last: the folder's names as listed the first time
    // that mattered, with every name written since; and whether that listing
    // showed this batch's names as they were given.
    mutable std::optional<std::set<NativePath::string_type>> listed_;
    mutable bool as_given_ = false;
};
