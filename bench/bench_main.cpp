// quorvel_bench <workdir> [width] [--lanes N] [--idle-render-ms D]
//
// Runs the same batch as the "处理图片" button, without the window:
// init_settings(workdir), optional target width, run_batch().
//   --lanes N            render on N lanes (1: the batch's thread alone)
//                        rather than one per core
//   --idle-render-ms D   every render also waits D ms without using the
//                        processor: a stand-in for cores this machine lacks
// The engine's log lines go to stdout; one timing line goes to stderr:
//   quorvel_bench: wall_s=<s> cpu_s=<s> peak_rss_mb=<MB> sync_wait_s=<s>
//     lanes=<n> renders=<n> render_ms=<ms> batch_ms=<ms> ahead_sync_wait_s=<s>
// sync_wait_s is how long the batch's thread waited for the disk,
// ahead_sync_wait_s how long the lanes ahead of it did (they write and sync
// results ahead, which the batch's thread then only names).
// Per picture rendered: batch_ms, the batch thread's own time: its
// processor time (walk, content check, headers, commits, log) outside the
// renders it did itself, plus its waits for the disk; render_ms, all the
// rest of the batch's processor time (the lanes, libvips' own threads,
// where pixels are decoded, resampled and encoded, and the batch thread's
// renders). libvips is started before the clock, as a window that has run
// one batch already has it.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QString>

#include "batch.h"
#include "picture.h"
#include "prefetch.h"
#include "settings.h"
#include "test_hooks.h"

namespace {

void usage(std::FILE *to)
{
    std::fprintf(to,
                 "usage: quorvel_bench <workdir> [width] [--lanes N] [--idle-render-ms D]\n"
                 "  Runs one batch on <workdir>/imgs into <workdir>/output_imgs, as the window's\n"
                 "  button does, and prints its timing line to standard error.\n"
                 "  width               target width in pixels (default 780)\n"
                 "  --lanes N           render on N lanes, the batch's thread among them\n"
                 "                      (default: one per core the process may run on, at least 2)\n"
                 "  --idle-render-ms D  every render also waits D ms without using the processor\n");
}

// A whole number in [low, high], or -1.
long number(const char *text, long low, long high)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high)
        return -1;
    return value;
}

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *workdir = nullptr;
    long width = 0, lanes = 0, idle_ms = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strcmp(arg, "--lanes") == 0 || std::strcmp(arg, "--idle-render-ms") == 0) {
            const bool is_lanes = arg[2] == 'l';
            const long value = i + 1 < argc ? number(argv[++i], is_lanes ? 1 : 0, is_lanes ? 256 : 60000) : -1;
            if (value < 0) {
                std::fprintf(stderr, "quorvel_bench: %s needs a number (%s)\n", arg,
                             is_lanes ? "1 to 256" : "0 to 60000");
                return 2;
            }
            (is_lanes ? lanes : idle_ms) = value;
        } else if (std::strncmp(arg, "--", 2) == 0) {
            std::fprintf(stderr, "quorvel_bench: unknown option %s\n", arg);
            usage(stderr);
            return 2;
        } else if (!workdir) {
            workdir = arg;
        } else if (width == 0) {
            width = number(arg, 1, 100000);
            if (width < 0) {
                std::fprintf(stderr, "quorvel_bench: bad width '%s'\n", arg);
                return 2;
            }
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (!workdir) {
        usage(stderr);
        return 2;
    }

    QCoreApplication app(argc, argv);
    init_settings(NativePath(workdir));
    if (width > 0)
        new_width = int(width);
    set_render_lanes_for_testing(int(lanes));
    set_idle_render_ms_for_testing(int(idle_ms));

    start_vips();
    count_sync_waits_for_benchmark();
    count_renders_for_benchmark();
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    const std::int64_t batch_cpu_before = thread_cpu_ns_for_benchmark();
    const auto t0 = std::chrono::steady_clock::now();
    run_batch();
    const auto t1 = std::chrono::steady_clock::now();
    const std::int64_t batch_cpu = thread_cpu_ns_for_benchmark() - batch_cpu_before;

    std::cout.flush();
    std::fflush(stdout);

    const double wall = std::chrono::duration<double>(t1 - t0).count();
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const double peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
    const double cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    const double batch_run_cpu = cpu - seconds(before.ru_utime) - seconds(before.ru_stime);
    const std::int64_t renders = renders_for_benchmark();
    const std::int64_t sync_wait = sync_wait_ns_of_counting_thread_for_benchmark();
    const std::int64_t ahead_sync_wait = sync_wait_ns_for_benchmark() - sync_wait;
    const double per = renders > 0 ? double(renders) : 1.0;
    const std::int64_t batch_own_cpu = batch_cpu - render_cpu_ns_on_this_thread_for_benchmark();
    const double render_ns = batch_run_cpu * 1e9 - double(batch_own_cpu);
    const double batch_own_ns = double(batch_own_cpu + sync_wait);

    std::fprintf(stderr,
                 "quorvel_bench: wall_s=%.3f cpu_s=%.3f peak_rss_mb=%.1f sync_wait_s=%.3f lanes=%d renders=%lld "
                 "render_ms=%.2f batch_ms=%.2f ahead_sync_wait_s=%.3f\n",
                 wall, cpu, peak_mb, double(sync_wait) / 1e9, render_lanes(), static_cast<long long>(renders),
                 render_ns / per / 1e6, batch_own_ns / per / 1e6, double(ahead_sync_wait) / 1e9);
    return 0;
}
