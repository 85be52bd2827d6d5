#include "walk.h"

#include "log.h"
#include "paths.h"

#include <deque>
#include <set>
#include <utility>

std::vector<NativePath> walk_tree(
    const NativePath &root,
    const std::function<void(const NativePath &, const std::vector<NativePath> &)> &on_folder,
    const std::function<void(const NativePath &)> &on_file, bool keep_visited)
{
    std::vector<NativePath> visited;
    std::set<std::pair<std::uint64_t, std::uint64_t>> entered;
    FolderId root_id;
    bool root_known = false;
    // Plain strings in the queue: a folder of 100,000 files waits here whole,
    // and a path object would hold each of its components again.
    std::deque<NativePath::string_type> queue{root.native()};
    while (!queue.empty()) {
        const NativePath path(std::move(queue.front()));
        queue.pop_front();

        EntryKind kind = EntryKind::missing;
        bool link = false;
        try {
            kind = entry_kind(path, &link);
            if (kind == EntryKind::folder) {
                const FolderId id = folder_id(path);
                if (!root_known) {
                    root_id = id;
                    root_known = true;
                }
                // Links are followed, but only to folders inside the walk, so
                // the batch never works on files elsewhere; and a real folder
                // is entered once, so a link loop cannot make the walk endless.
                if (link && !folder_within(path, root_id)) {
                    print_error(message({"cannot enter ", path, ": the link leads out of ", root}));
                    continue;
                }
                if (!entered.insert({id.device, id.inode}).second)
                    continue;
            }
        } catch (const FileError &e) {
            if (!e.vanished())
                print_error(QString::fromUtf8(e.what()));
            continue;
        }

        if (kind == EntryKind::folder) {
            std::vector<NativePath> names;
            try {
                names = list_folder(path);
            } catch (const FileError &e) {
                if (e.vanished())
                    continue;
                throw;
            }
            if (keep_visited)
                visited.push_back(path);
            for (const NativePath &name : names)
                queue.push_back((path / name).native());
            if (on_folder)
                on_folder(path, names);
        } else if (kind == EntryKind::file) {
            if (keep_visited)
                visited.push_back(path);
            if (on_file)
                on_file(path);
        }
    }
    return visited;
}
