#pragma once

#include "files.h"

#include <functional>
#include <vector>

// Breadth-first walk from root, as BFS_Dir does it, with each folder (open)
// and its entry names (in listing order) handed to on_folder after they are
// queued. Links to folders are entered only when the real folder lies inside
// root, and each real folder only once; a link that leads out gets an error
// line. An entry that cannot be looked at gets an error line; one that no
// longer exists is passed over.
//
// Everything below root is reached through the folders the walk opened and
// checked, never through their paths again: while an entry is looked at and
// while on_file runs, its folder is pinned (see FolderPin), and a folder
// that is no longer the one that was listed (swapped for a link meanwhile,
// say) gets an error line and its entries are passed over.
//
// Entries under this program's own names are never visited; what a killed
// batch left among them is tidied first (see tidy_leftovers), with an error
// line for each entry it had set aside, which is then visited under the
// name it came back under.
//
// Returns every folder and file visited when keep_visited is set, else
// nothing. Throws when a folder cannot be opened or listed, or when a
// callback throws.
std::vector<NativePath> walk_tree(
    const NativePath &root,
    const std::function<void(const Folder &folder, const std::vector<NativePath> &names)> &on_folder,
    const std::function<void(const NativePath &file)> &on_file, bool keep_visited);
