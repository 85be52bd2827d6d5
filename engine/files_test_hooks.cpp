// The file layer's test seams (test_hooks.h): the step hook, the simulated
// file systems, reads made to fail, and the benchmark's count of waits for
// the disk; the simulated clock is files_clock.cpp's. Each is behind one
// flag that the program's path tests (files_internal.h); nothing here runs
// unless a test or the benchmark set it. Assumes nothing of the system.

#include "files_internal.h"
#include "test_hooks.h"

#include <mutex>
#include <thread>
#include <utility>

namespace files_internal {

std::atomic<bool> step_hooked{false};
std::atomic<bool> identities_simulated{false};
std::atomic<bool> reads_failing{false};

}  // namespace files_internal

namespace {

std::function<void(Step, const NativePath &)> step_hook;

std::mutex quirks_mutex;
FileSystemQuirks quirks;

// Whether identities need more than the system gives, the simulated
// clock aside (files_clock.cpp says so of that).
void note_simulation()
{
    files_internal::identities_simulated = quirks.coarse_clock || quirks.fleeting_inodes;
}

// What fail_reads_for_testing set.
std::mutex failing_mutex;
NativePath failing_name;
std::uint64_t failing_from = 0;
int failing_code = 0;

std::atomic<bool> counting_sync_waits{false};
std::atomic<std::int64_t> sync_wait_ns{0};
// The thread that asked for the count, and its own waits.
std::atomic<std::thread::id> counting_thread{};
std::atomic<std::int64_t> counting_thread_wait_ns{0};

}  // namespace

void set_step_hook_for_testing(std::function<void(Step, const NativePath &)> hook)
{
    step_hook = std::move(hook);
    files_internal::step_hooked = bool(step_hook);
}

void simulate_file_system_for_testing(const FileSystemQuirks &simulated)
{
    std::lock_guard<std::mutex> lock(quirks_mutex);
    quirks = simulated;
    note_simulation();
}

void fail_reads_for_testing(const NativePath &name, std::uint64_t offset, int code)
{
    std::lock_guard<std::mutex> lock(failing_mutex);
    failing_name = name;
    failing_from = offset;
    failing_code = code;
    files_internal::reads_failing = code != 0;
}

void count_sync_waits_for_benchmark()
{
    counting_thread = std::this_thread::get_id();
    counting_sync_waits = true;
}

std::int64_t sync_wait_ns_for_benchmark()
{
    return sync_wait_ns;
}

std::int64_t sync_wait_ns_of_counting_thread_for_benchmark()
{
    return counting_thread_wait_ns;
}

namespace files_internal {

void call_step_hook(Step at, const NativePath &path)
{
    if (step_hook)
        step_hook(at, path);
}

int read_failure(const NativePath &path, std::uint64_t offset, std::size_t &size)
{
    std::lock_guard<std::mutex> lock(failing_mutex);
    if (failing_code == 0 || path.filename() != failing_name)
        return 0;
    if (offset >= failing_from)
        return failing_code;
    if (size > failing_from - offset)
        size = std::size_t(failing_from - offset);
    return 0;
}

const FileSystemQuirks &simulated()
{
    return quirks;
}

FileId simulated_identity(FileId id)
{
    id.modified_ns = simulated_time(id.modified_ns);
    id.changed_ns = simulated_time(id.changed_ns);
    if (quirks.coarse_clock) {
        id.modified_ns -= id.modified_ns % 2000000000;
        id.changed_ns -= id.changed_ns % 2000000000;
    }
    if (quirks.fleeting_inodes) {
        static std::atomic<std::uint64_t> looks{0};
        id.inode += ++looks << 32;
        id.inode_lasts = false;
    }
    return id;
}

SyncWait::SyncWait() : counted_(counting_sync_waits.load(std::memory_order_relaxed))
{
    if (counted_)
        start_ = std::chrono::steady_clock::now();
}

SyncWait::~SyncWait()
{
    if (!counted_)
        return;
    const std::int64_t waited
        = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    sync_wait_ns += waited;
    if (std::this_thread::get_id() == counting_thread.load(std::memory_order_relaxed))
        counting_thread_wait_ns += waited;
}

}  // namespace files_internal
