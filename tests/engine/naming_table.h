#pragma once

// The table of pictures that want one name in the output folder, defined in
// output_names_test.cpp and run there on the file system at hand and on
// simulated FAT, and by file_systems_test.cpp on the stick images.

#include "files.h"

#include <functional>
#include <string>
#include <vector>

struct NamingPicture
{
    std::string path;  // under imgs, '/' between names; UTF-8, or bytes as they are
    int group;         // pictures that want one name
    int group_where_case_folds;
    // What its "输出目录：" line shows, by its turn among its group's
    // pictures in the walk: first, second and so on; "-" for a turn it
    // cannot have; "" for an error line instead, that no name fits.
    std::vector<std::string> names;
};

struct NamingRow
{
    const char *label;
    std::vector<NamingPicture> pictures;
    bool beyond_ascii = false;  // names FAT through fusefat refuses
    bool bytes = false;         // names that are not UTF-8
    bool again = false;         // a second batch over the first's output, with new pictures
    // Two names that differ only in case, as this row's names do: the
    // file system folds them to one or it does not.
    const char *upper = "QUORVEL-CASE";
    const char *lower = "quorvel-case";
};

// What the file system a row runs on can hold.
struct NamingPlace
{
    // Names beyond ASCII are refused there (FAT through fusefat).
    bool ascii_names_only = false;
    // Names that are not UTF-8 can be made there (Linux's own file systems).
    bool any_bytes = false;
    // Makes the pictures just written old enough for the lanes to prepare.
    std::function<void(const std::vector<NativePath> &pictures)> settle;
};

// The rows, and whether a place can hold one.
const std::vector<NamingRow> &naming_rows();
bool holds(const NamingPlace &place, const NamingRow &row);

// Runs a row in the working folders of the current settings (made anew
// for it) at 1, 2 and 8 lanes. Each batch's log gives each picture
// the name its row expects, by the order the batch reached the pictures
// that want one name; every result stands under that name, at the width,
// holding its own picture, and nothing else is in the output folder; the
// three lane counts give the same log and the same bytes.
void expect_each_picture_keeps_its_result(const NamingRow &row, const NamingPlace &place);
