#pragma once

#include "rendering.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Renders the pictures a batch will come to next on a second thread, while
// the batch works on the current one. It only reads: the batch still checks,
// writes, renames and logs every file itself and in order, and takes a
// prepared result only for the very version of a file that was read.
class Prefetcher
{
public:
    // A picture whose decoder holds more than this at once is never rendered
    // ahead, so that two such pictures are never in memory together.
    static constexpr qint64 memory_budget = 256LL * 1024 * 1024;

    // Starts the second thread; target is the width of this batch.
    explicit Prefetcher(int target);
    // Stops the thread and drops whatever was prepared.
    ~Prefetcher();
    Prefetcher(const Prefetcher &) = delete;
    Prefetcher &operator=(const Prefetcher &) = delete;

    // The entries of a folder the walk has just listed, in listing order;
    // the folder is entered again only while it is still the folder `id`.
    void plan(const NativePath &folder, const FolderId &id, const std::vector<NativePath> &names);

    // The batch has come to this file (as the walk gave it): what comes
    // before it will not be asked for again.
    void reached(const NativePath &path);

    // Waits until the second thread is done with the file the batch has
    // reached, rendering files further ahead here in the meantime.
    void settle();

    // A result prepared for exactly this version of a file, if there is one.
    std::optional<Rendered> take(const FileId &id);

    // Whether a result for this file, as planned, is waiting.
    bool has_prepared(const NativePath &path);

    // Whether a Pause has been asked for and not ended yet.
    bool pause_requested();

    // For tests: called on the second thread, with no lock held, once it has
    // taken a file to prepare and before it opens it; the thread stays
    // inside that picture (busy, so a Pause waits) until the hook returns.
    // Set it only while no Prefetcher exists; an empty one removes it.
    static void set_picture_hook(std::function<void(Prefetcher &prefetcher, const NativePath &file)> hook);

    // For tests: called on either thread once the file's folder has been
    // entered again, checked to be the folder the walk listed and pinned,
    // just before the file is opened through it. Set it only while no
    // Prefetcher exists; an empty one removes it.
    static void set_folder_checked_hook(std::function<void(const NativePath &file)> hook);

    // Keeps the second thread away from pictures while it lives; it waits
    // for the picture the thread is on.
    class Pause
    {
    public:
        explicit Pause(Prefetcher &prefetcher);
        ~Pause();
        Pause(const Pause &) = delete;
        Pause &operator=(const Pause &) = delete;

    private:
        Prefetcher &prefetcher_;
    };

private:
    struct State;
    std::unique_ptr<State> state_;
};
