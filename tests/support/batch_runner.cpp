// Runs one batch in the given working directory, as the window's button does:
//   batch_runner <workdir> [--named-temporaries] [--like-fat] [--links-only]
//                [--coarse-clock] [--kill-at <step>] [--hold-at <step>]
//                [--rename-over <file>] [--lanes <n>] [--result-bytes <n>]
//                [--kill-when-lanes-wait]
// With --named-temporaries, every file is written through a named temporary,
// as on file systems without unnamed files (NTFS and exFAT through FUSE);
// --like-fat lacks the no-replace rename and hard links too, and
// --links-only lacks the no-replace rename but has hard links (sshfs);
// --coarse-clock keeps times to two seconds, as FAT does.
// --kill-at ends the process at once (SIGKILL) the first time (or, as
// <step>:<n>, the n-th time) the file layer reaches that step (its name in
// test_hooks.h), as a kill at that point would;
// --hold-at stops there instead (the first time), says "held at <step>"
// on standard output and goes on once its standard input ends, so that a
// test can act while this batch is at that step;
// --rename-over renames the given file over the PNG about to be deleted,
// as a sync client might, just before that; --lanes renders on n lanes
// rather than one per core; --result-bytes gives the results waiting for
// the batch that much memory; --kill-when-lanes-wait holds the lane on the
// first picture a lane starts until every other lane waits for room (or
// has nothing left), then kills the process there; the batch hands on its
// first file only once that lane is held.
#include "batch.h"
#include "settings.h"
#include "prefetch.h"
#include "test_hooks.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <iterator>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Ends the process at once, as a kill does: nothing of it runs any more.
[[noreturn]] void killed()
{
    std::fflush(stdout);
#ifdef _WIN32
    // An exit code QProcess takes for a crash, as for its own kill().
    TerminateProcess(GetCurrentProcess(), 0xC000013A);
#else
    std::raise(SIGKILL);
#endif
    std::abort();
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    FileSystemQuirks quirks;
    std::string kill_at, hold_at, rename_over;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--named-temporaries") == 0) {
            quirks.no_unnamed_files = true;
        } else if (std::strcmp(argv[i], "--like-fat") == 0) {
            quirks.no_unnamed_files = quirks.no_noreplace_rename = quirks.no_hard_links = true;
        } else if (std::strcmp(argv[i], "--links-only") == 0) {
            quirks.no_unnamed_files = quirks.no_noreplace_rename = quirks.links_numbered_apart = true;
        } else if (std::strcmp(argv[i], "--coarse-clock") == 0) {
            quirks.coarse_clock = true;
        } else if (std::strcmp(argv[i], "--kill-at") == 0 && i + 1 < argc) {
            kill_at = argv[++i];
        } else if (std::strcmp(argv[i], "--hold-at") == 0 && i + 1 < argc) {
            hold_at = argv[++i];
        } else if (std::strcmp(argv[i], "--rename-over") == 0 && i + 1 < argc) {
            rename_over = argv[++i];
        } else if (std::strcmp(argv[i], "--lanes") == 0 && i + 1 < argc) {
            set_render_lanes_for_testing(std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--result-bytes") == 0 && i + 1 < argc) {
            set_prefetch_result_bytes_for_testing(std::atoll(argv[++i]));
        } else if (std::strcmp(argv[i], "--kill-when-lanes-wait") == 0) {
            // The batch hands on its first file only once a lane is inside
            // its first picture, so that it does not render that one itself.
            static std::atomic<bool> lane_held{false};
            set_prefetch_picture_hook_for_testing([first = std::make_shared<std::atomic<bool>>(true)](
                                                      Prefetcher &prefetcher, const NativePath &) {
                if (!first->exchange(false))
                    return;
                lane_held = true;
                if (wait_for_idle_lanes_for_testing(prefetcher, prefetcher.lanes() - 1, 600000))
                    killed();
            });
            set_before_file_hook_for_testing([first = std::make_shared<bool>(true)](const NativePath &) {
                for (int waited = 0; *first && !lane_held && waited < 60000; ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                *first = false;
            });
        } else {
            return 2;
        }
    }
    simulate_file_system_for_testing(quirks);
    int times = 1;
    if (const std::size_t colon = kill_at.find(':'); colon != std::string::npos) {
        times = std::atoi(kill_at.c_str() + colon + 1);
        kill_at.resize(colon);
    }
    for (const std::string &named : {kill_at, hold_at}) {
        if (!named.empty()
            && std::none_of(std::begin(all_steps), std::end(all_steps), [&](Step step) { return step_name(step) == named; })) {
            std::fprintf(stderr, "batch_runner: no step is called %s\n", named.c_str());
            return 2;
        }
    }
    if (!kill_at.empty() || !hold_at.empty() || !rename_over.empty()) {
        set_step_hook_for_testing([kill_at, hold_at, rename_over, times, held = false](Step step, const NativePath &path) mutable {
            if (step_name(step) == hold_at && !held) {
                held = true;
                std::printf("held at %s\n", hold_at.c_str());
                std::fflush(stdout);
                while (std::fgetc(stdin) != EOF) {
                }
            }
            if (step == Step::before_removing && !rename_over.empty()) {
                std::error_code ignored;
                std::filesystem::rename(std::filesystem::u8path(rename_over), path, ignored);
            }
            if (step_name(step) == kill_at && --times == 0)
                killed();
        });
    }
    init_settings(NativePath(argv[1]));
    run_batch();
    return 0;
}
