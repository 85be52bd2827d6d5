#pragma once

#include "rendering.h"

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
    friend struct PrefetcherProbe;  // answers the questions of test_hooks.h
    struct State;
    std::unique_ptr<State> state_;
};
