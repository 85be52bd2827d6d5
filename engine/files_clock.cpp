// The clock file times come from, on both platforms: its time now, waiting
// for it, and whether a change made to a file from now on would show in its
// identity, as coarse as the file system keeps its times. What each system
// stamps files with is the platform half's (system_file_clock_ns); a clock
// a test sets is files_test_hooks.cpp's.
//
// What it assumes: file times and the system clock count from the same
// epoch, and a file system that keeps coarse times shows no finer fraction.

#include "files.h"
#include "files_internal.h"

#include <algorithm>
#include <chrono>
#include <thread>

using files_internal::resolution_shown;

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
