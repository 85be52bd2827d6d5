#pragma once

#include "rendering.h"

#include <memory>
#include <optional>
#include <vector>

// The lanes a batch renders on: as many as the cores this process may run
// on (its affinity), never fewer than two, each a thread of its own. The
// batch's thread renders only what no lane has; its own work on a picture
// is small beside a render, and it mostly waits. A test or the benchmark
// may set another count (test_hooks.h); with one, the batch's thread
// renders everything and no lane is started.
int render_lanes();

// Renders the pictures a batch will come to next on threads of their own
// (the lanes ahead), while the batch works on the current one. It reads,
// and writes results for the output folder under no name: the batch still
// checks, names, renames and logs every file itself and in walk order, and
// takes a prepared result only for the very version of a file that was
// read.
class Prefetcher
{
public:
    // What the pictures being rendered ahead may hold of their whole
    // picture at once, all lanes together (see whole_picture_bytes in
    // picture.h): a picture that needs more is never rendered ahead, so
    // that the batch renders it alone, and one that does not fit beside
    // those the other lanes hold waits until it does.
    static constexpr qint64 memory_budget = 256LL * 1024 * 1024;

    // Starts `threads` lanes ahead (at least one); target is the width of
    // this batch. Tests may give a smaller budget. With the batch's output
    // folder (open and checked; it must outlive the prefetcher), a result
    // that goes there (ResultPlan::ahead in result_plan.h) is also written and
    // synced ahead, through that folder, under no name (Rendered::written);
    // one that cannot be is left for the batch to write.
    explicit Prefetcher(int target, int threads = 1, qint64 budget = memory_budget, const Folder *output = nullptr);
    // Stops the lanes and drops whatever was prepared.
    ~Prefetcher();
    Prefetcher(const Prefetcher &) = delete;
    Prefetcher &operator=(const Prefetcher &) = delete;

    // The entries of a folder the walk has just listed, in listing order;
    // the folder is entered again only while it is still the folder `id`.
    void plan(const NativePath &folder, const FolderId &id, const std::vector<NativePath> &names);

    // The batch has come to this file (as the walk gave it): what comes
    // before it will not be asked for again.
    void reached(const NativePath &path);

    // Waits until no lane is on the file the batch has reached.
    void settle();

    // A result prepared for exactly this version of a file, if there is one.
    std::optional<Rendered> take(const FileId &id);

    // Drops what the results prepared so far have written ahead (they keep
    // their bytes), so that the disk space and the files open that it held
    // are free again; false when there was none. To be called while the
    // lanes are held (Pause), or they write more meanwhile.
    bool give_back_room();

    // Keeps every lane away from pictures while it lives; it waits for the
    // pictures the lanes are on.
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
