#include "prefetch.h"

#include "paths.h"
#include "result_plan.h"
#include "test_hooks.h"
#include "thread_annotations.h"

#include <QThread>
#include <algorithm>
#include <chrono>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vips/vips.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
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
    bool looked_at = false;  // its cost is known, and it waits in a queue by cost
    PictureCost cost;
};

// Costliest first, then in walk order.
struct Costlier
{
    bool operator()(const std::pair<double, std::uint64_t> &a, const std::pair<double, std::uint64_t> &b) const
    {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
};
using CostQueue = std::set<std::pair<double, std::uint64_t>, Costlier>;

struct Prepared
{
    std::uint64_t sequence = 0;
    NativePath rendered_path;  // as planned
    Rendered rendered;
    std::uint64_t written_bytes = 0;  // on the disk, while rendered.written holds them
    bool to_write = false;            // waits for a writer (Prefetcher::State::writes)
    bool writing = false;             // a writer writes it now
};

// Threads that write results ahead and wait for the disk to have them, so
// that no lane waits for it: one for every four lanes, at most four.
int writers_for(int lanes)
{
    return std::clamp((lanes + 3) / 4, 1, 4);
}

// Headers a lane reads in one go, before it starts a picture.
constexpr std::size_t looks_at_once = 8;

// Pictures a lane looks through, at most, for one whose whole picture fits.
constexpr int tried_at_most = 64;

// Files a lane holds open while it renders, beyond its result: its
// thread's own (Qt's event dispatcher), the picture's folder and the
// picture.
constexpr std::int64_t handles_of_a_lane = 3;

// As many as the batch makes sure it can open before it starts: what its own
// thread opens while the lanes run.
constexpr std::int64_t handles_of_the_batch = 32;

std::uint64_t physical_memory()
{
#ifdef _WIN32
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status))
        return status.ullTotalPhys;
    return 0;
#else
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 0;
#endif
}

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
// See set_prefetch_result_bytes_for_testing.
std::atomic<std::int64_t> result_bytes_for_testing{0};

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

struct Prefetcher::State : WholePictureGate
{
    Prefetcher *owner = nullptr;
    int target = 0;
    const Folder *output = nullptr;  // where results are written ahead, if anywhere
    PrefetchLimits limits;
    // Of limits.handles, what results written ahead may hold (one each).
    std::optional<std::int64_t> result_handles;
    Mutex mutex;
    CondVar changed;
    // Listed, not started, the batch not there yet: by sequence (walk order).
    std::map<std::uint64_t, Planned> pending GUARDED_BY(mutex);
    // Of those, the ones whose headers no lane has read yet, in walk order
    // (and some passed or started since, skipped when met).
    std::deque<std::uint64_t> unlooked GUARDED_BY(mutex);
    // The others, by cost: decoded a strip at a time, or whole.
    CostQueue strip_queue GUARDED_BY(mutex);
    CostQueue whole_queue GUARDED_BY(mutex);
    // Every planned file the batch has not passed yet: path -> sequence.
    std::unordered_map<NativePath::string_type, std::uint64_t> sequence_of GUARDED_BY(mutex);
    std::deque<Prepared> ready GUARDED_BY(mutex);
    qint64 ready_bytes GUARDED_BY(mutex) = 0;          // what `ready` holds in memory
    std::size_t ready_most GUARDED_BY(mutex) = 0;      // the most results waiting at once
    std::int64_t handles_held GUARDED_BY(mutex) = 0;   // by results written ahead
    std::uint64_t disk_held GUARDED_BY(mutex) = 0;     // likewise
    std::size_t in_flight GUARDED_BY(mutex) = 0;  // being rendered by a lane
    // What each lane ahead renders while busy (its sequence), and how many
    // are busy (reading headers counts), or waiting for work.
    std::vector<std::optional<std::uint64_t>> lane_on GUARDED_BY(mutex);
    int busy_lanes GUARDED_BY(mutex) = 0;
    int idle_lanes GUARDED_BY(mutex) = 0;
    // Results waiting for a writer, by sequence: the batch's next first.
    std::set<std::uint64_t> writes GUARDED_BY(mutex);
    int busy_writers GUARDED_BY(mutex) = 0;
    int looks_under_way GUARDED_BY(mutex) = 0;  // lanes reading headers
    // Writes ahead begun since room was last given back: one that failed
    // for want of room held some while it was under way.
    std::uint64_t writes_begun GUARDED_BY(mutex) = 0;
    qint64 budget_held GUARDED_BY(mutex) = 0;  // of whole pictures, lanes and batch
    qint64 budget_peak GUARDED_BY(mutex) = 0;  // the most held at once
    qint64 batch_waits_for GUARDED_BY(mutex) = 0;  // whole-picture bytes the batch's thread waits for
    std::uint64_t current GUARDED_BY(mutex) = 0;  // the planned file the batch has reached
    bool reached_any GUARDED_BY(mutex) = false;
    std::uint64_t next_sequence GUARDED_BY(mutex) = 0;
    int pauses GUARDED_BY(mutex) = 0;
    bool stopping GUARDED_BY(mutex) = false;
    std::vector<std::unique_ptr<QThread>> threads;  // the lanes
    std::vector<std::unique_ptr<QThread>> writers;
    // The batch's thread, whose renders take from the same budget.
    WholePictureGate *gate_before = nullptr;
    std::thread::id made_on;

    bool passed(std::uint64_t sequence) const REQUIRES(mutex) { return reached_any && sequence < current; }

    bool lane_is_on(std::uint64_t sequence) const REQUIRES(mutex)
    {
        return std::any_of(lane_on.begin(), lane_on.end(),
                           [sequence](const std::optional<std::uint64_t> &on) { return on == sequence; });
    }

    // Whether a whole picture of `bytes` fits beside what is held now.
    bool whole_fits(qint64 bytes) const REQUIRES(mutex)
    {
        return bytes == 0 || (batch_waits_for == 0 && budget_held + bytes <= limits.whole_picture_bytes);
    }

    void unqueue(const Planned &planned) REQUIRES(mutex)
    {
        if (!planned.looked_at)
            return;
        (planned.cost.whole_picture_bytes > 0 ? whole_queue : strip_queue)
            .erase({planned.cost.work, planned.sequence});
    }

    // A result leaves the window: what it held is free again.
    void let_go(const Prepared &prepared) REQUIRES(mutex)
    {
        ready_bytes -= prepared.rendered.bytes.size();
        if (prepared.rendered.written) {
            --handles_held;
            disk_held -= prepared.written_bytes;
        }
    }

    // Whether a lane would find something to do now.
    bool work_left() const REQUIRES(mutex)
    {
        if (looks_under_way > 0)
            return true;
        for (const std::uint64_t sequence : unlooked) {
            const auto found = pending.find(sequence);
            if (found != pending.end() && !found->second.looked_at)
                return true;
        }
        return pick().has_value();
    }

    // Headers to read: up to looks_at_once planned files no lane has
    // looked at, in walk order.
    std::vector<Planned> claim_looks() REQUIRES(mutex)
    {
        std::vector<Planned> looks;
        while (!unlooked.empty() && looks.size() < looks_at_once) {
            const auto found = pending.find(unlooked.front());
            unlooked.pop_front();
            if (found != pending.end() && !found->second.looked_at)
                looks.push_back(found->second);
        }
        return looks;
    }

    // The picture a lane would start now (its cost and sequence): the
    // costliest whose whole picture fits, while the results waiting hold
    // less than three quarters of their budget; then, up to the whole
    // budget, the first in walk order. Results far ahead wait until the
    // batch comes to them: had they the whole budget, every lane would wait
    // beside them while the batch's thread rendered the pictures before
    // them itself, one at a time.
    std::optional<std::pair<double, std::uint64_t>> pick() const REQUIRES(mutex)
    {
        if (ready_bytes >= limits.result_bytes)
            return std::nullopt;
        int tried = 0;
        if (ready_bytes >= limits.result_bytes - limits.result_bytes / 4) {
            for (auto it = pending.begin(); it != pending.end() && tried < tried_at_most; ++it, ++tried) {
                if (it->second.looked_at && whole_fits(it->second.cost.whole_picture_bytes))
                    return std::make_pair(it->second.cost.work, it->first);
            }
            return std::nullopt;
        }
        std::optional<std::pair<double, std::uint64_t>> best;
        if (!strip_queue.empty())
            best = *strip_queue.begin();
        for (auto it = whole_queue.begin(); it != whole_queue.end() && tried < tried_at_most; ++it, ++tried) {
            const Planned &planned = pending.at(it->second);
            if (!whole_fits(planned.cost.whole_picture_bytes))
                continue;
            if (!best || Costlier()(*it, *best))
                best = *it;
            break;
        }
        return best;
    }

    // Takes the picture pick() gives. Its whole picture is set aside in the
    // budget as its header gave it.
    std::optional<Planned> claim() REQUIRES(mutex)
    {
        // Headers still to be read may show a costlier picture: none is
        // started before they are known.
        if (looks_under_way > 0)
            return std::nullopt;
        const std::optional<std::pair<double, std::uint64_t>> best = pick();
        if (!best)
            return std::nullopt;
        const auto found = pending.find(best->second);
        Planned next = std::move(found->second);
        unqueue(next);
        pending.erase(found);
        budget_held += next.cost.whole_picture_bytes;
        budget_peak = (std::max)(budget_peak, budget_held);
        ++in_flight;
        return next;
    }

    // Reads the headers of claimed files with the lock released, and files
    // their costs.
    void look_at(std::vector<Planned> &looks) REQUIRES(mutex)
    {
        mutex.unlock();
        std::unique_ptr<Folder> folder;
        std::shared_ptr<const PlannedFolder> entered;
        for (Planned &planned : looks) {
            try {
                // Read through the folder the walk checked, as a render does.
                if (planned.folder != entered) {
                    folder.reset();
                    entered = planned.folder;
                    folder = std::make_unique<Folder>(entered->path, entered->id);
                }
                const FolderPin pin(*folder);
                planned.cost = read_picture_cost(InputFile(planned.path));
            } catch (const FileError &) {
                // Left to the render, which fails alike or finds it changed.
            }
        }
        folder.reset();
        mutex.lock();
        for (Planned &planned : looks) {
            const auto found = pending.find(planned.sequence);
            if (found == pending.end() || found->second.looked_at)
                continue;
            Planned &entry = found->second;
            entry.cost = planned.cost;
            if (entry.cost.whole_picture_bytes > limits.whole_picture_bytes) {
                // Never rendered ahead: the batch renders it alone.
                pending.erase(found);
                continue;
            }
            entry.looked_at = true;
            (entry.cost.whole_picture_bytes > 0 ? whole_queue : strip_queue)
                .insert({entry.cost.work, entry.sequence});
        }
    }

    // Takes `bytes` of the memory budget for a picture about to be rendered
    // ahead, for which `reserved` were set aside when it was claimed: at
    // once when they fit beside what the others hold, after they let go of
    // enough otherwise. False (nothing held) for a picture that could never
    // fit, and while the batch's thread waits for the budget, a pause is
    // asked for or the lanes stop: the batch renders it itself then.
    bool take_budget(qint64 &reserved, qint64 bytes)
    {
        MutexLock lock(mutex);
        budget_held -= reserved;
        reserved = 0;
        changed.notify_all();
        if (bytes == 0)
            return true;
        if (bytes > limits.whole_picture_bytes)
            return false;
        while (!stopping && pauses == 0 && batch_waits_for == 0 && budget_held + bytes > limits.whole_picture_bytes)
            changed.wait(mutex);
        if (stopping || pauses > 0 || batch_waits_for > 0)
            return false;
        budget_held += bytes;
        budget_peak = (std::max)(budget_peak, budget_held);
        reserved = bytes;
        return true;
    }

    // The batch's thread renders a whole picture: it waits until it fits
    // beside what the lanes hold, or, larger than the budget, until they
    // hold none; no lane takes more meanwhile.
    void take(qint64 bytes) override
    {
        MutexLock lock(mutex);
        batch_waits_for += bytes;
        changed.notify_all();
        while (!(budget_held + bytes <= limits.whole_picture_bytes
                 || (bytes > limits.whole_picture_bytes && budget_held == 0)))
            changed.wait(mutex);
        batch_waits_for -= bytes;
        budget_held += bytes;
        budget_peak = (std::max)(budget_peak, budget_held);
    }

    void give(qint64 bytes) override
    {
        MutexLock lock(mutex);
        budget_held -= bytes;
        changed.notify_all();
    }

    // Renders a claimed file with the lock released, and files the result.
    // The test hook sees the file first.
    void prepare(const Planned &file) REQUIRES(mutex)
    {
        mutex.unlock();
        if (picture_hook)
            picture_hook(*owner, file.path);
        std::optional<Rendered> rendered;
        qint64 held = file.cost.whole_picture_bytes;
        try {
            // Read through the folder the walk checked, never through a path
            // that may lead elsewhere by now.
            const Folder folder(file.folder->path, file.folder->id);
            const FolderPin pin(folder);
            if (folder_checked_hook)
                folder_checked_hook(file.path);
            rendered = render_ahead(file.path, target, [&](qint64 bytes) { return take_budget(held, bytes); });
        } catch (const FileError &) {
        }
        mutex.lock();
        budget_held -= held;
        --in_flight;
        if (rendered && !passed(file.sequence)) {
            const bool to_write = output != nullptr;
            ready.push_back({file.sequence, file.path, std::move(*rendered), 0, to_write, false});
            ready_bytes += ready.back().rendered.bytes.size();
            ready_most = (std::max)(ready_most, ready.size());
            if (to_write)
                writes.insert(file.sequence);
        } else if (passed(file.sequence)) {
            sequence_of.erase(file.path.native());
        }
        changed.notify_all();
    }

    // Sets aside a file and `bytes` of the disk for a result to be written
    // ahead, if both fit the limits.
    bool room_to_write(std::uint64_t bytes) REQUIRES(mutex)
    {
        if ((result_handles && handles_held >= *result_handles)
            || (limits.disk_bytes && disk_held + bytes > *limits.disk_bytes))
            return false;
        ++handles_held;
        disk_held += bytes;
        return true;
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

    std::deque<Prepared>::iterator find_ready(std::uint64_t sequence) REQUIRES(mutex)
    {
        return std::find_if(ready.begin(), ready.end(),
                            [sequence](const Prepared &prepared) { return prepared.sequence == sequence; });
    }

    // A writer: writes the results waiting for it, the batch's next first,
    // with the lock released; a result the batch passed meanwhile goes.
    void write_results()
    {
        {
            MutexLock lock(mutex);
            for (;;) {
                while (!stopping && (pauses > 0 || writes.empty()))
                    changed.wait(mutex);
                if (stopping)
                    break;
                const std::uint64_t sequence = *writes.begin();
                writes.erase(writes.begin());
                const auto found = find_ready(sequence);
                if (found == ready.end() || !found->to_write)
                    continue;
                found->to_write = false;
                const std::uint64_t bytes = std::uint64_t(found->rendered.bytes.size());
                if (!room_to_write(bytes))
                    continue;
                found->writing = true;
                ++busy_writers;
                ++writes_begun;
                // The bytes are shared, not copied; `written` is set on the
                // copy and moved back.
                Rendered copy = found->rendered;
                mutex.unlock();
                write_ahead(copy);
                mutex.lock();
                const auto now = find_ready(sequence);
                if (copy.written && now != ready.end()) {
                    now->rendered.written = std::move(copy.written);
                    now->rendered.written_for = copy.written_for;
                    now->written_bytes = bytes;
                } else {
                    --handles_held;
                    disk_held -= bytes;
                }
                if (now != ready.end()) {
                    now->writing = false;
                    if (passed(sequence)) {
                        sequence_of.erase(now->rendered_path.native());
                        let_go(*now);
                        ready.erase(now);
                    }
                }
                --busy_writers;
                changed.notify_all();
            }
        }
    }

    void run(std::size_t lane)
    {
        {
            MutexLock lock(mutex);
            for (;;) {
                std::vector<Planned> looks;
                std::optional<Planned> file;
                ++idle_lanes;
                changed.notify_all();
                while (!stopping && !(pauses == 0 && (!(looks = claim_looks()).empty() || (file = claim()))))
                    changed.wait(mutex);
                --idle_lanes;
                if (stopping)
                    break;
                ++busy_lanes;
                if (!looks.empty()) {
                    ++looks_under_way;
                    look_at(looks);
                    --looks_under_way;
                } else {
                    lane_on[lane] = file->sequence;
                    prepare(*file);
                    lane_on[lane].reset();
                }
                --busy_lanes;
                changed.notify_all();
            }
        }
        vips_thread_shutdown();
    }
};

PrefetchLimits Prefetcher::machine_limits(const Folder *output)
{
    PrefetchLimits limits;
    const qint64 memory = qint64(physical_memory());
    limits.whole_picture_bytes = (std::max)(memory_budget, memory / 16);
    limits.result_bytes = std::clamp<qint64>(memory / 512, 16LL << 20, 64LL << 20);
    if (const std::int64_t bytes = result_bytes_for_testing.load())
        limits.result_bytes = bytes;
    if (const std::optional<std::int64_t> free = free_handles())
        limits.handles = (std::max<std::int64_t>)(0, *free - handles_of_the_batch);
    if (output) {
        if (const std::optional<std::uint64_t> room = output->free_space())
            limits.disk_bytes = *room / 2;
    }
    return limits;
}

Prefetcher::Prefetcher(int target, int threads, qint64 budget, const Folder *output)
    : Prefetcher(target, threads,
                 [&] {
                     PrefetchLimits limits = machine_limits(output);
                     limits.whole_picture_bytes = budget;
                     return limits;
                 }(),
                 output)
{
}

Prefetcher::Prefetcher(int target, int threads, const PrefetchLimits &limits, const Folder *output)
    : state_(std::make_unique<State>())
{
    State &s = *state_;
    s.owner = this;
    s.target = target;
    s.output = output;
    s.limits = limits;
    threads = (std::max)(1, threads);
    int writers = output ? writers_for(threads) : 0;
    if (limits.handles) {
        // As many lanes and writers as the files they open let start (a
        // writer's thread has one of its own), and what is left for results
        // written ahead.
        threads = int(std::clamp<std::int64_t>((*limits.handles - writers) / handles_of_a_lane, 0, threads));
        if (threads < 1)
            writers = 0;
        s.result_handles = (std::max<std::int64_t>)(0, *limits.handles - writers - threads * handles_of_a_lane);
    }
    {
        MutexLock lock(s.mutex);
        s.lane_on.resize(std::size_t(threads));
    }
    start_vips();
    s.made_on = std::this_thread::get_id();
    s.gate_before = set_whole_picture_gate(&s);
    // QThreads rather than bare threads: Qt objects are used on them, and Qt
    // only cleans up after threads it started itself.
    for (int lane = 0; lane < threads; ++lane) {
        s.threads.emplace_back(QThread::create([state = &s, lane] { state->run(std::size_t(lane)); }));
        s.threads.back()->start();
    }
    for (int writer = 0; writer < writers; ++writer) {
        s.writers.emplace_back(QThread::create([state = &s] { state->write_results(); }));
        s.writers.back()->start();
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
    for (const std::unique_ptr<QThread> &thread : s.writers)
        thread->wait();
    if (std::this_thread::get_id() == s.made_on)
        set_whole_picture_gate(s.gate_before);
}

int Prefetcher::lanes() const
{
    return int(state_->threads.size());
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
        s.pending.emplace(sequence, Planned{sequence, std::move(entry), listed, false, {}});
        s.unlooked.push_back(sequence);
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
    while (!s.pending.empty() && s.pending.begin()->first <= s.current) {
        s.unqueue(s.pending.begin()->second);
        s.sequence_of.erase(s.pending.begin()->second.path.native());
        s.pending.erase(s.pending.begin());
    }
    while (!s.unlooked.empty() && s.unlooked.front() <= s.current)
        s.unlooked.pop_front();
    // Lanes finish in any order: results anywhere in the list may be passed.
    for (auto it = s.ready.begin(); it != s.ready.end();) {
        if (it->sequence < s.current && !it->writing) {  // a writer drops it once done
            s.sequence_of.erase(it->rendered_path.native());
            s.let_go(*it);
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
    // One a writer is on is taken once it is written (the batch would only
    // write it again).
    while (std::any_of(s.ready.begin(), s.ready.end(),
                       [&](const Prepared &prepared) { return prepared.writing && prepared.rendered.id == id; }))
        s.changed.wait(s.mutex);
    for (auto it = s.ready.begin(); it != s.ready.end(); ++it) {
        if (it->rendered.id == id) {
            s.let_go(*it);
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
    // A write ahead under way when the batch's own failed may have taken
    // the room it lacked; it has ended since (the lanes are held).
    bool any = s.writes_begun > 0;
    s.writes_begun = 0;
    for (Prepared &prepared : s.ready) {
        if (!prepared.rendered.written)
            continue;
        any = true;
        --s.handles_held;
        s.disk_held -= prepared.written_bytes;
        prepared.written_bytes = 0;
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
    while (s.busy_lanes > 0 || s.busy_writers > 0)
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

    static std::size_t results_waiting_at_most(Prefetcher &prefetcher)
    {
        Prefetcher::State &s = *prefetcher.state_;
        MutexLock lock(s.mutex);
        return s.ready_most;
    }

    static bool wait_for_idle_lanes(Prefetcher &prefetcher, int lanes, int ms)
    {
        Prefetcher::State &s = *prefetcher.state_;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        MutexLock lock(s.mutex);
        while (s.idle_lanes < lanes || s.work_left() || !s.writes.empty() || s.busy_writers > 0) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            s.changed.wait_for(s.mutex, std::chrono::milliseconds(10));
        }
        return true;
    }

    static bool batch_waits(Prefetcher &prefetcher)
    {
        Prefetcher::State &s = *prefetcher.state_;
        MutexLock lock(s.mutex);
        return s.batch_waits_for > 0;
    }

    static bool has_prepared(Prefetcher &prefetcher, const NativePath &path)
    {
        Prefetcher::State &s = *prefetcher.state_;
        MutexLock lock(s.mutex);
        for (const Prepared &p : s.ready) {
            if (p.rendered_path == path && !p.to_write && !p.writing)
                return true;
        }
        return false;
    }
};

void set_prefetch_result_bytes_for_testing(std::int64_t bytes)
{
    result_bytes_for_testing = bytes;
}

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

std::size_t results_waiting_at_most_for_testing(Prefetcher &prefetcher)
{
    return PrefetcherProbe::results_waiting_at_most(prefetcher);
}

bool wait_for_idle_lanes_for_testing(Prefetcher &prefetcher, int lanes, int ms)
{
    return PrefetcherProbe::wait_for_idle_lanes(prefetcher, lanes, ms);
}

bool batch_waits_for_budget_for_testing(Prefetcher &prefetcher)
{
    return PrefetcherProbe::batch_waits(prefetcher);
}

bool has_prepared_for_testing(Prefetcher &prefetcher, const NativePath &path)
{
    return PrefetcherProbe::has_prepared(prefetcher, path);
}
