#include "prefetch.h"

#include "paths.h"
#include "result_plan.h"
#include "test_hooks.h"
#include "thread_annotations.h"

#include <QThread>
#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <unordered_map>
#include <vips/vips.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace {

// A folder as the walk listed it.
struct PlannedFolder
{
    NativePath path;
    FolderId id;
};

struct Planned
{
    std::uint64_t sequence = 0;
    NativePath path;
    std::shared_ptr<const PlannedFolder> folder;
};

struct Prepared
{
    std::uint64_t sequence = 0;
    NativePath rendered_path;  // as planned
    Rendered rendered;
};

// Only names the resize step handles are worth preparing; the content check
// renames nothing into or out of these.
bool worth_preparing(const NativePath &path)
{
    return picture_extension(split_extension(path).extension) != PictureExtension::other;
}

// See set_prefetch_picture_hook_for_testing; set only while no prefetcher runs.
std::function<void(Prefetcher &, const NativePath &)> picture_hook;
// See set_prefetch_folder_checked_hook_for_testing; likewise.
std::function<void(const NativePath &)> folder_checked_hook;
// See set_render_lanes_for_testing.
std::atomic<int> lanes_for_testing{0};

int machine_cores()
{
#ifdef _WIN32
    // A process may run on more than one processor group (past 64
    // processors); its affinity mask then shows the first group only.
    USHORT groups = 0;
    if (!GetProcessGroupAffinity(GetCurrentProcess(), &groups, nullptr) && groups > 1)
        return int(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return int(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    int cores = 0;
    for (; process != 0; process &= process - 1)
        ++cores;
    return cores;
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return QThread::idealThreadCount();
#endif
}

}  // namespace

int render_lanes()
{
    if (const int lanes = lanes_for_testing.load())
        return lanes;
    return (std::max)(2, machine_cores());
}

void set_render_lanes_for_testing(int lanes)
{
    lanes_for_testing = lanes;
}

struct Prefetcher::State
{
    Prefetcher *owner = nullptr;
    int target = 0;
    const Folder *output = nullptr;  // where results are written ahead, if anywhere
    // Results prepared or being prepared beyond the batch's file: enough to
    // keep every lane busy while the batch takes them in walk order, few
    // enough that little is wasted if the batch ends early.
    std::size_t max_ahead = 4;
    Mutex mutex;
    CondVar changed;
    std::deque<Planned> pending GUARDED_BY(mutex);  // not started, in walk order
    // Every planned file the batch has not passed yet: path -> sequence.
    std::unordered_map<NativePath::string_type, std::uint64_t> sequence_of GUARDED_BY(mutex);
    std::deque<Prepared> ready GUARDED_BY(mutex);
    std::size_t in_flight GUARDED_BY(mutex) = 0;  // being rendered by a lane
    // What each lane ahead renders while busy (its sequence), and how many
    // are busy.
    std::vector<std::optional<std::uint64_t>> lane_on GUARDED_BY(mutex);
    int busy_lanes GUARDED_BY(mutex) = 0;
    qint64 budget = memory_budget;
    qint64 budget_held GUARDED_BY(mutex) = 0;  // by pictures being rendered ahead
    qint64 budget_peak GUARDED_BY(mutex) = 0;  // the most held at once
    std::uint64_t current GUARDED_BY(mutex) = 0;  // the planned file the batch has reached
    bool reached_any GUARDED_BY(mutex) = false;
    std::uint64_t next_sequence GUARDED_BY(mutex) = 0;
    int pauses GUARDED_BY(mutex) = 0;
    bool stopping GUARDED_BY(mutex) = false;
    std::vector<std::unique_ptr<QThread>> threads;

    bool passed(std::uint64_t sequence) const REQUIRES(mutex) { return reached_any && sequence < current; }

    bool lane_is_on(std::uint64_t sequence) const REQUIRES(mutex)
    {
        return std::any_of(lane_on.begin(), lane_on.end(),
                           [sequence](const std::optional<std::uint64_t> &on) { return on == sequence; });
    }

    // The next file to prepare, taken from the queue, while fewer than
    // max_ahead are prepared or being prepared.
    std::optional<Planned> claim() REQUIRES(mutex)
    {
        if (pending.empty() || in_flight + ready.size() >= max_ahead)
            return std::nullopt;
        Planned next = std::move(pending.front());
        pending.pop_front();
        ++in_flight;
        return next;
    }

    // Takes `bytes` of the memory budget for a picture about to be rendered
    // ahead: at once when they fit beside what the other lanes hold, after
    // they let go of enough otherwise. False (nothing taken) for a picture
    // that could never fit, and while a pause is asked for or the lanes
    // stop: the batch renders it itself then.
    bool take_budget(qint64 bytes)
    {
        if (bytes == 0)
            return true;
        MutexLock lock(mutex);
        if (bytes > budget)
            return false;
        while (!stopping && pauses == 0 && budget_held + bytes > budget)
            changed.wait(mutex);
        if (stopping || pauses > 0)
            return false;
        budget_held += bytes;
        budget_peak = (std::max)(budget_peak, budget_held);
        return true;
    }

    // Renders a claimed file with the lock released, and files the result.
    // The test hook sees the file first.
    void prepare(const Planned &file) REQUIRES(mutex)
    {
        mutex.unlock();
        if (picture_hook)
            picture_hook(*owner, file.path);
        std::optional<Rendered> rendered;
        qint64 held = 0;
        try {
            // Read through the folder the walk checked, never through a path
            // that may lead elsewhere by now.
            const Folder folder(file.folder->path, file.folder->id);
            const FolderPin pin(folder);
            if (folder_checked_hook)
                folder_checked_hook(file.path);
            rendered = render_ahead(file.path, target, [&](qint64 bytes) {
                if (!take_budget(bytes))
                    return false;
                held = bytes;
                return true;
            });
        } catch (const FileError &) {
        }
        if (rendered)
            write_ahead(*rendered);
        mutex.lock();
        budget_held -= held;
        --in_flight;
        if (rendered && !passed(file.sequence))
            ready.push_back({file.sequence, file.path, std::move(*rendered)});
        else if (passed(file.sequence))
            sequence_of.erase(file.path.native());
        changed.notify_all();
    }

    // Writes and syncs a result into the output folder, planned as the
    // batch plans it (plan_result), under no name, through the output
    // folder the batch checked, so that the batch's thread only names it, as
    // its turn decides. One that cannot be written is left to the batch,
    // which says why in its turn.
    void write_ahead(Rendered &rendered) const
    {
        if (!output || rendered.failed())
            return;
        const ResultPlan plan = plan_result(rendered.named, rendered.info, rendered.plan, target, output->path());
        if (!plan.ahead)
            return;
        try {
            const FolderPin pin(*output);
            rendered.written = std::make_shared<WrittenFile>(plan.jpeg(plan.path), rendered.bytes.constData(),
                                                             std::size_t(rendered.bytes.size()));
            rendered.written_for = plan;
        } catch (const FileError &) {
        }
    }

    void run(std::size_t lane)
    {
        {
            MutexLock lock(mutex);
            for (;;) {
                std::optional<Planned> file;
                while (!stopping && !(pauses == 0 && (file = claim())))
                    changed.wait(mutex);
                if (stopping)
                    break;
                lane_on[lane] = file->sequence;
                ++busy_lanes;
                prepare(*file);
                lane_on[lane].reset();
                --busy_lanes;
                changed.notify_all();
            }
        }
        vips_thread_shutdown();
    }
};

Prefetcher::Prefetcher(int target, int threads, qint64 budget, const Folder *output)
    : state_(std::make_unique<State>())
{
    State &s = *state_;
    s.owner = this;
    s.target = target;
    s.output = output;
    s.budget = budget;
    threads = (std::max)(1, threads);
    // Two results a lane: one being rendered, one waiting for the batch.
    s.max_ahead = 2 * std::size_t(threads);
    {
        MutexLock lock(s.mutex);
        s.lane_on.resize(std::size_t(threads));
    }
    start_vips();
    // QThreads rather than bare threads: Qt objects are used on them, and Qt
    // only cleans up after threads it started itself.
    for (int lane = 0; lane < threads; ++lane) {
        s.threads.emplace_back(QThread::create([state = &s, lane] { state->run(std::size_t(lane)); }));
        s.threads.back()->start();
    }
}

Prefetcher::~Prefetcher()
{
    State &s = *state_;
    {
        MutexLock lock(s.mutex);
        s.stopping = true;
    }
    s.changed.notify_all();
    for (const std::unique_ptr<QThread> &thread : s.threads)
        thread->wait();
}

void Prefetcher::plan(const NativePath &folder, const FolderId &id, const std::vector<NativePath> &names)
{
    const auto listed = std::make_shared<const PlannedFolder>(PlannedFolder{folder, id});
    State &s = *state_;
    MutexLock lock(s.mutex);
    for (const NativePath &name : names) {
        if (!worth_preparing(name))
            continue;
        NativePath entry = folder / name;
        const std::uint64_t sequence = s.next_sequence++;
        s.sequence_of[entry.native()] = sequence;
        s.pending.push_back({sequence, std::move(entry), listed});
    }
    s.changed.notify_all();
}

void Prefetcher::reached(const NativePath &path)
{
    State &s = *state_;
    MutexLock lock(s.mutex);
    const auto found = s.sequence_of.find(path.native());
    if (found == s.sequence_of.end())
        return;  // not a picture the lanes would prepare
    s.current = found->second;
    s.reached_any = true;
    s.sequence_of.erase(found);
    // Everything up to this file is the batch's own from now on.
    while (!s.pending.empty() && s.pending.front().sequence <= s.current) {
        s.sequence_of.erase(s.pending.front().path.native());
        s.pending.pop_front();
    }
    // Lanes finish in any order: results anywhere in the list may be passed.
    for (auto it = s.ready.begin(); it != s.ready.end();) {
        if (it->sequence < s.current) {
            s.sequence_of.erase(it->rendered_path.native());
            it = s.ready.erase(it);
        } else {
            ++it;
        }
    }
    s.changed.notify_all();
}

void Prefetcher::settle()
{
    State &s = *state_;
    MutexLock lock(s.mutex);
    // Never a picture ahead meanwhile: a batch busy rendering one would keep
    // every lane waiting for it to take the results it has come to.
    while (s.reached_any && s.lane_is_on(s.current))
        s.changed.wait(s.mutex);
}

std::optional<Rendered> Prefetcher::take(const FileId &id)
{
    State &s = *state_;
    MutexLock lock(s.mutex);
    for (auto it = s.ready.begin(); it != s.ready.end(); ++it) {
        if (it->rendered.id == id) {
            Rendered rendered = std::move(it->rendered);
            s.sequence_of.erase(it->rendered_path.native());
            s.ready.erase(it);
            s.changed.notify_all();
            return rendered;
        }
    }
    return std::nullopt;
}

bool Prefetcher::give_back_room()
{
    State &s = *state_;
    MutexLock lock(s.mutex);
    bool any = false;
    for (Prepared &prepared : s.ready) {
        any = any || prepared.rendered.written;
        prepared.rendered.written.reset();
    }
    return any;
}

Prefetcher::Pause::Pause(Prefetcher &prefetcher) : prefetcher_(prefetcher)
{
    State &s = *prefetcher_.state_;
    MutexLock lock(s.mutex);
    ++s.pauses;
    // A lane waiting for the budget gives up its picture now.
    s.changed.notify_all();
    while (s.busy_lanes > 0)
        s.changed.wait(s.mutex);
}

Prefetcher::Pause::~Pause()
{
    State &s = *prefetcher_.state_;
    {
        MutexLock lock(s.mutex);
        --s.pauses;
    }
    s.changed.notify_all();
}

struct PrefetcherProbe
{
    static bool pause_requested(Prefetcher &prefetcher)
    {
        Prefetcher::State &s = *prefetcher.state_;
        MutexLock lock(s.mutex);
        return s.pauses > 0;
    }

    static qint64 budget_peak(Prefetcher &prefetcher)
    {
        Prefetcher::State &s = *prefetcher.state_;
        MutexLock lock(s.mutex);
        return s.budget_peak;
    }

    static bool has_prepared(Prefetcher &prefetcher, const NativePath &path)
    {
        Prefetcher::State &s = *prefetcher.state_;
        MutexLock lock(s.mutex);
        for (const Prepared &p : s.ready) {
            if (p.rendered_path == path)
                return true;
        }
        return false;
    }
};

void set_prefetch_picture_hook_for_testing(std::function<void(Prefetcher &, const NativePath &)> hook)
{
    picture_hook = std::move(hook);
}

void set_prefetch_folder_checked_hook_for_testing(std::function<void(const NativePath &)> hook)
{
    folder_checked_hook = std::move(hook);
}

bool pause_requested_for_testing(Prefetcher &prefetcher)
{
    return PrefetcherProbe::pause_requested(prefetcher);
}

std::int64_t memory_held_at_most_for_testing(Prefetcher &prefetcher)
{
    return PrefetcherProbe::budget_peak(prefetcher);
}

bool has_prepared_for_testing(Prefetcher &prefetcher, const NativePath &path)
{
    return PrefetcherProbe::has_prepared(prefetcher, path);
}
