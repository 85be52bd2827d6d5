// The clock file times come from, on both platforms: what each system
// stamps files with, its time now, waiting for it, and whether a change
// made to a file from now on would show in its identity, as coarse as the
// file system keeps its times; and the clock a test sets in its place
// (test_hooks.h), which file identities then show.
//
// What it assumes: file times and the system clock count from the same
// epoch; the kernel stamps files from CLOCK_REALTIME_COARSE (Linux), from
// GetSystemTimeAsFileTime's clock (Windows); and a file system that keeps
// coarse times shows no finer fraction.

#include "files.h"
#include "files_internal.h"
#include "test_hooks.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <ctime>
#endif

using files_internal::resolution_shown;

std::int64_t files_internal::system_file_clock_ns()
{
#ifdef _WIN32
    // 100 ns ticks since 1601.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::int64_t ticks_since_1601 = (std::int64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks_since_1601 - 116444736000000000LL) * 100;
#else
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
#endif
}

namespace {

std::int64_t system_now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The simulated clock: each time a test set it, the system's file clock
// then and the time it was set to. Empty: the system's clock.
struct ClockSetting
{
    std::int64_t system_ns;
    std::int64_t simulated_ns;
};
std::mutex clock_mutex;
std::vector<ClockSetting> clock_settings;

// Sets the simulated clock from the next tick of the system's file clock
// on, so that it covers only what changes from now on: a file changed
// before is stamped in an earlier tick. Returns once a tick of the coarsest
// clock a kernel stamps files with (Windows: 15.6 ms) has passed as well,
// so that a file changed from then on is not stamped before the setting.
// Called with clock_mutex held.
void push_clock_setting(std::int64_t ns)
{
    const std::int64_t before = system_now_ns();
    std::int64_t now;
    while ((now = files_internal::system_file_clock_ns()) <= before)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    clock_settings.push_back({now, ns});
    files_internal::clock_simulated = true;
    while (system_now_ns() < now + 20000000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

namespace files_internal {

std::atomic<bool> clock_simulated{false};

std::int64_t simulated_time(std::int64_t system_ns)
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    for (auto it = clock_settings.rbegin(); it != clock_settings.rend(); ++it) {
        if (system_ns >= it->system_ns)
            return it->simulated_ns;
    }
    return system_ns;
}

std::int64_t simulated_clock_ns()
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    return clock_settings.empty() ? system_now_ns() : clock_settings.back().simulated_ns;
}

bool advance_simulated_clock(std::int64_t ns)
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    if (clock_settings.empty())
        return false;
    if (clock_settings.back().simulated_ns < ns)
        push_clock_setting(ns);
    return true;
}

}  // namespace files_internal

void set_simulated_clock_for_testing(std::int64_t ns)
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    if (ns == 0) {
        clock_settings.clear();
        files_internal::clock_simulated = false;
        return;
    }
    push_clock_setting(ns);
}

// The time resolution a timestamp shows: a file system that keeps whole
// seconds (or FAT's two) never shows a fraction, one that keeps hundredths
// shows nothing finer, and so on. A fine clock that happens to land on a
// round value is only taken for a coarse one, which costs nothing but time.
std::int64_t files_internal::resolution_shown(std::int64_t ns)
{
    std::int64_t fraction = ns % 1000000000;
    if (fraction < 0)
        fraction += 1000000000;
    if (fraction == 0)
        return 2000000000;
    std::int64_t resolution = 1;
    while (resolution < 100000000 && fraction % (resolution * 10) == 0)
        resolution *= 10;
    return resolution;
}

std::int64_t file_clock_ns()
{
    if (files_internal::clock_simulated.load(std::memory_order_relaxed))
        return files_internal::simulated_clock_ns();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void wait_for_file_clock(std::int64_t ns)
{
    // Simulated time passes at once.
    if (files_internal::clock_simulated.load(std::memory_order_relaxed) && files_internal::advance_simulated_clock(ns))
        return;
    for (std::int64_t now; (now = file_clock_ns()) < ns;)
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::int64_t>(ns - now, 100000000)));
}

bool changes_would_show(const FileId &id, std::int64_t now_ns, std::int64_t margin_ns)
{
    // Each time on its own: FAT through Linux keeps the modification time to
    // two seconds but shows its creation time, to the hundredth, as the
    // change time.
    return now_ns - id.modified_ns > resolution_shown(id.modified_ns) + margin_ns
        && now_ns - id.changed_ns > resolution_shown(id.changed_ns) + margin_ns;
}

std::int64_t changes_show_from(const FileId &id, std::int64_t margin_ns)
{
    return std::max(id.modified_ns + resolution_shown(id.modified_ns), id.changed_ns + resolution_shown(id.changed_ns))
        + margin_ns + 1;
}
