#pragma once

#include "files.h"

#include <functional>
#include <vector>

// Breadth-first walk from root, as BFS_Dir does it, with each folder's entry
// names (in listing order) handed to on_folder after they are queued. Links
// to folders are entered only when the real folder lies inside root, and
// each real folder only once; a link that leads out gets an error line. An
// entry that cannot be looked at gets an error line; one that no longer
// exists is passed over. Returns every folder and file visited when
// keep_visited is set, else nothing. Throws when a folder cannot be listed,
// or when a callback throws.
std::vector<NativePath> walk_tree(
    const NativePath &root,
    const std::function<void(const NativePath &folder, const std::vector<NativePath> &names)> &on_folder,
    const std::function<void(const NativePath &file)> &on_file, bool keep_visited);
