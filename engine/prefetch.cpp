#include "prefetch.h"

#include "paths.h"

#include <QThread>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vips/vips.h>

namespace {

struct Planned
{
    std::uint64_t sequence = 0;
    NativePath path;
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

}  // namespace

struct Prefetcher::State
{
    int target = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Planned> pending;  // not started, in walk order
    // Every planned file the batch has not passed yet: path -> sequence.
    std::unordered_map<NativePath::string_type, std::uint64_t> sequence_of;
    std::deque<Prepared> ready;
    std::size_t in_flight = 0;          // being rendered, by either thread
    bool thread_busy = false;
    std::uint64_t thread_sequence = 0;  // what the thread renders while busy
    std::uint64_t current = 0;          // the planned file the batch has reached
    bool reached_any = false;
    std::uint64_t next_sequence = 0;
    int pauses = 0;
    bool stopping = false;
    std::unique_ptr<QThread> thread;

    bool passed(std::uint64_t sequence) const { return reached_any && sequence < current; }

    // The next file to prepare, taken from the queue; call with the lock held.
    std::optional<Planned> claim()
    {
        if (pending.empty() || in_flight + ready.size() >= max_ahead)
            return std::nullopt;
        Planned next = std::move(pending.front());
        pending.pop_front();
        ++in_flight;
        return next;
    }

    // Renders a claimed file with the lock released, and files the result.
    void prepare(std::unique_lock<std::mutex> &lock, const Planned &file)
    {
        lock.unlock();
        std::optional<Rendered> rendered = render_ahead(file.path, target, memory_budget);
        lock.lock();
        --in_flight;
        if (rendered && !passed(file.sequence))
            ready.push_back({file.sequence, file.path, std::move(*rendered)});
        else if (passed(file.sequence))
            sequence_of.erase(file.path.native());
        changed.notify_all();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            std::optional<Planned> file;
            changed.wait(lock, [&] { return stopping || (pauses == 0 && (file = claim())); });
            if (stopping)
                break;
            thread_busy = true;
            thread_sequence = file->sequence;
            prepare(lock, *file);
            thread_busy = false;
            changed.notify_all();
        }
        lock.unlock();
        vips_thread_shutdown();
    }
};

Prefetcher::Prefetcher(int target) : state_(std::make_unique<State>())
{
    state_->target = target;
    start_vips();
    // A QThread rather than a bare thread: Qt objects are used on it, and Qt
    // only cleans up after threads it started itself.
    state_->thread.reset(QThread::create([state = state_.get()] { state->run(); }));
    state_->thread->start();
}

Prefetcher::~Prefetcher()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->thread->wait();
}

void Prefetcher::plan(const NativePath &folder, const std::vector<NativePath> &names)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const NativePath &name : names) {
        if (!worth_preparing(name))
            continue;
        NativePath entry = folder / name;
        const std::uint64_t sequence = state_->next_sequence++;
        state_->sequence_of[entry.native()] = sequence;
        state_->pending.push_back({sequence, std::move(entry)});
    }
    state_->changed.notify_all();
}

void Prefetcher::reached(const NativePath &path)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    State &s = *state_;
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
    std::unique_lock<std::mutex> lock(state_->mutex);
    State &s = *state_;
    while (s.reached_any && s.thread_busy && s.thread_sequence == s.current) {
        // Rather than wait idle, take the next file ahead here.
        if (std::optional<Planned> file = s.claim())
            s.prepare(lock, *file);
        else
            s.changed.wait(lock);
    }
}

std::optional<Rendered> Prefetcher::take(const FileId &id)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto &ready = state_->ready;
    for (auto it = ready.begin(); it != ready.end(); ++it) {
        if (it->rendered.id == id) {
            Rendered rendered = std::move(it->rendered);
            state_->sequence_of.erase(it->rendered_path.native());
            ready.erase(it);
            state_->changed.notify_all();
            return rendered;
        }
    }
    return std::nullopt;
}

bool Prefetcher::has_prepared(const NativePath &path)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const Prepared &p : state_->ready) {
        if (p.rendered_path == path)
            return true;
    }
    return false;
}

Prefetcher::Pause::Pause(Prefetcher &prefetcher) : prefetcher_(prefetcher)
{
    std::unique_lock<std::mutex> lock(prefetcher_.state_->mutex);
    State &s = *prefetcher_.state_;
    ++s.pauses;
    s.changed.wait(lock, [&] { return !s.thread_busy; });
}

Prefetcher::Pause::~Pause()
{
    {
        std::lock_guard<std::mutex> lock(prefetcher_.state_->mutex);
        --prefetcher_.state_->pauses;
    }
    prefetcher_.state_->changed.notify_all();
}
