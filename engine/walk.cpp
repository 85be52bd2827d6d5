#include "walk.h"

#include "log.h"
#include "paths.h"
#include "test_hooks.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <utility>

namespace {

// See set_before_file_hook_for_testing.
std::function<void(const NativePath &)> before_file_hook;

// A folder the walk opened, checked and listed, whose entries wait in the
// queue.
struct Listed
{
    NativePath path;
    FolderId id;
    bool lost = false;  // it could not be entered again: its entries are passed over
};

struct Queued
{
    // Plain strings in the queue: a folder of 100,000 files waits here
    // whole, and a path object would hold each of its components again.
    NativePath::string_type path;
    std::shared_ptr<Listed> folder;  // the folder it was listed in; none for the root
};

// The folder whose entries are being handled: open and pinned, and entered
// again only when the walk moves on to another folder's entries.
class Entered
{
public:
    // Pins the folder; false when it is not the folder that was listed any
    // more (an error line says so, once) or is gone.
    bool enter(const std::shared_ptr<Listed> &listed)
    {
        // Still pinned from the entry before; but a folder that was moved
        // away meanwhile is not followed, even where it is.
        if (listed == listed_ && (!pin_ || folder_->still_at_path()))
            return pin_ != nullptr;
        pin_.reset();
        folder_.reset();
        listed_ = listed;
        if (listed->lost)
            return false;
        // Entered again through its path, and only if that leads to the
        // very folder that was listed.
        try {
            folder_ = std::make_unique<Folder>(listed->path, listed->id);
        } catch (const FileError &e) {
            listed->lost = true;
            if (!e.vanished())
                print_error(QString::fromUtf8(e.what()));
            return false;
        }
        pin_ = std::make_unique<FolderPin>(*folder_);
        return true;
    }

private:
    std::shared_ptr<Listed> listed_;
    std::unique_ptr<Folder> folder_;
    std::unique_ptr<FolderPin> pin_;
};

// Tidies what a killed batch left in a folder (see tidy_leftovers), says
// where each entry it had set aside went, and gives the other names, but
// for the reservations of another batch still at work (live_reservations).
std::vector<NativePath> without_leftovers(const Folder &folder, std::vector<NativePath> names)
{
    if (std::none_of(names.begin(), names.end(), [](const NativePath &name) { return is_own_name(name); }))
        return names;
    std::vector<NativePath> held;
    {
        const FolderPin pin(folder);
        for (const Recovered &entry : tidy_leftovers(folder.path(), names)) {
            const NativePath own = folder.path() / entry.set_aside.filename();
            if (entry.now_at == own)
                print_error(message({"a batch that was stopped had set ", own, " aside as ", entry.set_aside,
                                     "; it is back under its name"}));
            else
                print_error(message({"a batch that was stopped had set ", own, " aside as ", entry.set_aside,
                                     "; its name is taken, so it is kept as ", entry.now_at}));
        }
        // What came back is listed with the rest, what went is not.
        names = folder.list();
        held = live_reservations(folder.path(), names);
    }
    std::vector<NativePath> kept;
    kept.reserve(names.size());
    for (NativePath &name : names) {
        if (!is_own_name(name) && std::find(held.begin(), held.end(), name) == held.end())
            kept.push_back(std::move(name));
    }
    return kept;
}

}  // namespace

void set_before_file_hook_for_testing(std::function<void(const NativePath &)> hook)
{
    before_file_hook = std::move(hook);
}

std::vector<NativePath> walk_tree(
    const NativePath &root,
    const std::function<void(const Folder &, const std::vector<NativePath> &)> &on_folder,
    const std::function<void(const NativePath &)> &on_file, bool keep_visited)
{
    std::vector<NativePath> visited;
    std::set<std::pair<std::uint64_t, std::uint64_t>> entered;
    FolderId root_id;
    Entered current;
    std::deque<Queued> queue;
    queue.push_back({root.native(), nullptr});
    while (!queue.empty()) {
        const NativePath path(std::move(queue.front().path));
        const std::shared_ptr<Listed> parent = std::move(queue.front().folder);
        queue.pop_front();
        if (parent && before_file_hook)
            before_file_hook(path);
        if (parent && !current.enter(parent))
            continue;

        EntryKind kind = EntryKind::missing;
        bool link = false;
        std::unique_ptr<Folder> folder;
        try {
            kind = entry_kind(path, &link);
            if (kind == EntryKind::folder) {
                // Opened where it was found: a folder swapped for a link since
                // it was looked at is not followed.
                folder = std::make_unique<Folder>(path, link || !parent);
                if (!parent)
                    root_id = folder->id();
                // Links are followed, but only to folders inside the walk, so
                // the batch never works on files elsewhere; and a real folder
                // is entered once, so a link loop cannot make the walk endless.
                if (link && !folder->within(root_id)) {
                    print_error(message({"cannot enter ", path, ": the link leads out of ", root}));
                    continue;
                }
                if (!entered.insert({folder->id().device, folder->id().inode}).second)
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
                names = without_leftovers(*folder, folder->list());
            } catch (const FileError &e) {
                if (e.vanished())
                    continue;
                throw;
            }
            if (keep_visited)
                visited.push_back(path);
            const auto listed = std::make_shared<Listed>(Listed{path, folder->id()});
            for (const NativePath &name : names)
                queue.push_back({(path / name).native(), listed});
            if (on_folder)
                on_folder(*folder, names);
        } else if (kind == EntryKind::file) {
            if (keep_visited)
                visited.push_back(path);
            if (on_file)
                on_file(path);
        }
    }
    return visited;
}
