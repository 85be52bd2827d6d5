#include "prefetch.h"

#include "paths.h"
#include "test_hooks.h"
#include "thread_annotations.h"

#include <QThread>
#include <deque>
#include <string>
#include <unordered_map>
#include <vips/vips.h>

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

// Results prepared or being prepared beyond the batch's file: enough to keep
// both cores busy, few enough that little is wasted if the batch ends early.
constexpr std::size_t max_ahead = 4;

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

}  // namespace

struct Prefetcher::State
{
    Prefetcher *owner = nullptr;
    int target = 0;
    Mutex mutex;
    CondVar changed;
    std::deque<Planned> pending GUARDED_BY(mutex);  // not started, in walk order
    // Every planned file the batch has not passed yet: path -> sequence.
    std::unordered_map<NativePath::string_type, std::uint64_t> sequence_of GUARDED_BY(mutex);
    std::deque<Prepared> ready GUARDED_BY(mutex);
    std::size_t in_flight GUARDED_BY(mutex) = 0;          // being rendered, by either thread
    bool thread_busy GUARDED_BY(mutex) = false;
    std::uint64_t thread_sequence GUARDED_BY(mutex) = 0;  // what the thread renders while busy
    std::uint64_t current GUARDED_BY(mutex) = 0;          // the planned file the batch has reached
    bool reached_any GUARDED_BY(mutex) = false;
    std::uint64_t next_sequence GUARDED_BY(mutex) = 0;
    int pauses GUARDED_BY(mutex) = 0;
    bool stopping GUARDED_BY(mutex) = false;
    std::unique_ptr<QThread> thread;

    bool passed(std::uint64_t sequence) const REQUIRES(mutex) { return reached_any && sequence < current; }

    // The next file to prepare, taken from the queue, while fewer than
    // `ahead` are prepared or being prepared.
    std::optional<Planned> claim() REQUIRES(mutex)
    {
        if (pending.empty() || in_flight + ready.size() >= max_ahead)
            return std::nullopt;
        Planned next = std::move(pending.front());
        pending.pop_front();
        ++in_flight;
        return next;
    }

    // Renders a claimed file with the lock released, and files the result.
    // On the second thread, the test hook sees the file first.
    void prepare(const Planned &file, bool on_thread) REQUIRES(mutex)
    {
        mutex.unlock();
        if (on_thread && picture_hook)
            picture_hook(*owner, file.path);
        std::optional<Rendered> rendered;
        try {
            // Read through the folder the walk checked, never through a path
            // that may lead elsewhere by now.
            const Folder folder(file.folder->path, file.folder->id);
            const FolderPin pin(folder);
            if (folder_checked_hook)
                folder_checked_hook(file.path);
            rendered = render_ahead(file.path, target, memory_budget);
        } catch (const FileError &) {
        }
        mutex.lock();
        --in_flight;
        if (rendered && !passed(file.sequence))
            ready.push_back({file.sequence, file.path, std::move(*rendered)});
        else if (passed(file.sequence))
            sequence_of.erase(file.path.native());
        changed.notify_all();
    }

    void run()
    {
        {
            MutexLock lock(mutex);
            for (;;) {
                std::optional<Planned> file;
                while (!stopping && !(pauses == 0 && (file = claim())))
                    changed.wait(mutex);
                if (stopping)
                    break;
                thread_busy = true;
                thread_sequence = file->sequence;
                prepare(*file, true);
                thread_busy = false;
                changed.notify_all();
            }
        }
        vips_thread_shutdown();
    }
};

Prefetcher::Prefetcher(int target) : state_(std::make_unique<State>())
{
    state_->owner = this;
    state_->target = target;
    start_vips();
    // A QThread rather than a bare thread: Qt objects are used on it, and Qt
    // only cleans up after threads it started itself.
    state_->thread.reset(QThread::create([state = state_.get()] { state->run(); }));
    state_->thread->start();
}

Prefetcher::~Prefetcher()
{
    State &s = *state_;
    {
        MutexLock lock(s.mutex);
        s.stopping = true;
    }
    s.changed.notify_all();
    s.thread->wait();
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
        return;  // not a picture the thread would prepare
    s.current = found->second;
    s.reached_any = true;
    s.sequence_of.erase(found);
    // Everything up to this file is the batch's own from now on.
    while (!s.pending.empty() && s.pending.front().sequence <= s.current) {
        s.sequence_of.erase(s.pending.front().path.native());
        s.pending.pop_front();
    }
    while (!s.ready.empty() && s.ready.front().sequence < s.current) {
        s.sequence_of.erase(s.ready.front().rendered_path.native());
        s.ready.pop_front();
    }
    s.changed.notify_all();
}

void Prefetcher::settle()
{
    State &s = *state_;
    MutexLock lock(s.mutex);
    while (s.reached_any && s.thread_busy && s.thread_sequence == s.current) {
        // Rather than wait idle, take the next file ahead here.
        if (std::optional<Planned> file = s.claim())
            s.prepare(*file, false);
        else
            s.changed.wait(s.mutex);
    }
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

Prefetcher::Pause::Pause(Prefetcher &prefetcher) : prefetcher_(prefetcher)
{
    State &s = *prefetcher_.state_;
    MutexLock lock(s.mutex);
    ++s.pauses;
    while (s.thread_busy)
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

bool has_prepared_for_testing(Prefetcher &prefetcher, const NativePath &path)
{
    return PrefetcherProbe::has_prepared(prefetcher, path);
}
