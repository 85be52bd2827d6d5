// quorvel_bench <workdir> [width]
//
// Runs the same batch as the "处理图片" button, without the window:
// init_settings(workdir), optional target width, run_batch().
// The engine's log lines go to stdout; one timing line goes to stderr:
//   quorvel_bench: wall_s=<s> peak_rss_mb=<MB> sync_wait_s=<s>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QString>

#include "settings.h"
#include "batch.h"
#include "test_hooks.h"

static void usage()
{
    std::fprintf(stderr, "usage: quorvel_bench <workdir> [width]\n");
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        usage();
        return 2;
    }

    QCoreApplication app(argc, argv);

    init_settings(NativePath(argv[1]));

    if (argc == 3) {
        char *end = nullptr;
        long w = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || w <= 0 || w > 100000) {
            std::fprintf(stderr, "quorvel_bench: bad width '%s'\n", argv[2]);
            return 2;
        }
        new_width = static_cast<int>(w);
    }

    count_sync_waits_for_benchmark();
    const auto t0 = std::chrono::steady_clock::now();
    run_batch();
    const auto t1 = std::chrono::steady_clock::now();

    std::cout.flush();
    std::fflush(stdout);

    const double wall = std::chrono::duration<double>(t1 - t0).count();
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const double peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux

    // The time the committing thread waited for the disk.
    std::fprintf(stderr, "quorvel_bench: wall_s=%.3f peak_rss_mb=%.1f sync_wait_s=%.3f\n", wall, peak_mb,
                 double(sync_wait_ns_for_benchmark()) / 1e9);
    return 0;
}
