#pragma once

#include "rendering.h"

#include <cstdint>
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

// What the lanes of a batch may hold at once, each from a limit of the
// machine (Prefetcher::machine_limits).
struct PrefetchLimits
{
    // Memory the decoders hold for whole pictures (see whole_picture_bytes in
    // picture.h), the lanes and the batch's thread together.
    qint64 whole_picture_bytes = 0;
    // Memory the results waiting for the batch hold: while they hold this
    // much or more, no lane starts another picture. This bounds how far the
    // lanes run ahead of the batch.
    qint64 result_bytes = 0;
    // Files the lanes may hold open at once, their results written ahead
    // among them; nothing where the system sets no limit.
    std::optional<std::int64_t> handles;
    // Room on the output folder's disk that results written ahead may take;
    // nothing where it cannot be told.
    std::optional<std::uint64_t> disk_bytes;
};

// Renders the pictures a batch will come to (the lanes ahead), while the
// batch works on the current one. A lane may take any picture the walk has
// listed and the batch has not reached yet: it first reads the headers of
// those it has not seen, then starts the costliest (PictureCost in
// picture.h) whose whole picture fits beside what the others hold, so that
// no lane is left alone with a large picture at the end while the others
// idle. It reads, and writes results for the output folder under no name:
// the batch still checks, names, renames and logs every file itself and in
// walk order, and takes a prepared result only for the very version of a
// file that was read. As many lanes start as the files they may open allow
// (three each: the thread's own, a folder, a picture). Results for the
// output folder are written and synced ahead by writers, threads of their
// own that wait for the disk so that no lane does, the batch's next first;
// a result is written ahead only while its file and its bytes fit the
// limits, and is kept in memory for the batch to write otherwise.
class Prefetcher
{
public:
    // The least memory for whole pictures on any machine.
    static constexpr qint64 memory_budget = 256LL * 1024 * 1024;

    // This machine's limits for a batch that writes into `output` (or into
    // no folder): whole pictures may hold a sixteenth of the physical
    // memory, never less than memory_budget, so that a desktop renders as
    // many large progressive JPEGs at once as it has lanes while a picture
    // of more than a gigabyte decoded whole still renders alone; results
    // waiting, a 512th (16 to 64 MB); files, what the process may still
    // open less what the batch's own thread keeps for itself; the disk,
    // half the room the output folder has now.
    static PrefetchLimits machine_limits(const Folder *output);

    // Starts up to `threads` lanes ahead (at least one, fewer where the
    // files they may open allow fewer: none at all is possible); target is
    // the width of this batch. With the batch's output folder (open and
    // checked; it must outlive the prefetcher), a result that goes there
    // (ResultPlan::ahead in result_plan.h) is also written and synced ahead,
    // through that folder, under no name (Rendered::written); one that
    // cannot be is left for the batch to write. While it lives, a render on
    // the thread that made it takes its whole picture from the same budget
    // (WholePictureGate in rendering.h), waiting for the lanes to let go
    // of enough of it; one larger than the budget waits until the lanes
    // hold none, and no lane starts one meanwhile.
    Prefetcher(int target, int threads, const PrefetchLimits &limits, const Folder *output = nullptr);
    // The same, with the machine's limits but `budget` for whole pictures.
    explicit Prefetcher(int target, int threads = 1, qint64 budget = memory_budget, const Folder *output = nullptr);

    // How many lanes were started.
    int lanes() const;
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
    // are free again; false when there was none and no write ahead was
    // begun since the last call (one under way may have held room as it
    // failed). To be called while the lanes are held (Pause), or they write
    // more meanwhile.
    bool give_back_room();

    // Keeps every lane away from pictures, and every writer from results,
    // while it lives; it waits for the pictures the lanes are on and the
    // results being written.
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
