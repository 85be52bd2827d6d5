#pragma once

// What only tests and the benchmarks use: hooks that hold a thread at a
// named point, simulated file systems and clocks, the lane count and a
// stand-in for more cores, and a few questions about the engine's state that
// the program itself never asks. The window never includes this header; the
// engine's files that hold a seam do, and with nothing set here, the
// program's own path pays one flag test for each seam it passes.
//
// Every hook is process-wide: set it while nothing else runs that may call
// it, and remove it (an empty function) before the test ends.

#include "files.h"

#include <cstdint>
#include <functional>

class Pipeline;
class Prefetcher;
class QByteArray;
namespace vips {
class VImage;
}

// ---------------------------------------------------------------- the file layer

// The points of the file layer at which the step hook is called, each with
// its name (the enum's, as text) in the one list below.
#define QUORVEL_FILE_STEPS(STEP)                                                      \
    STEP(file_synced)       /* commit_file: the bytes are on disk (path: the target) */ \
    STEP(before_naming)     /* commit_file: just before the file gets its name */       \
    STEP(named)             /* commit_file: the file has its name */                    \
    STEP(folder_synced)     /* commit_file: the folder's entry for it is on disk */     \
    STEP(before_subfolder)  /* remove_tree: just before a subfolder is opened */        \
    /* remove_file_if: the file was looked at and is about to be moved aside          \
       (Linux) or opened (Windows) */                                                   \
    STEP(before_removing)                                                               \
    /* remove_file_if, Linux: the entry is aside, not yet looked at */                  \
    STEP(moved_aside)                                                                   \
    /* commit_file, Linux: an unnamed file got a temporary name, which it leaves        \
       for the target's next */                                                         \
    STEP(temporary_named)                                                               \
    /* rename without replacing where names can only be reserved (FAT): the empty      \
       reservation stands under the new name (path: the new name), nothing renamed      \
       yet */                                                                           \
    STEP(name_reserved)                                                                 \
    /* rename without replacing through a hard link: the new name is linked, the       \
       old one not yet removed (path: the old name) */                                  \
    STEP(linked)                                                                        \
    STEP(before_making_folder)  /* make_folder: just before the folder is created */    \
    /* rename through a hard link: the old name is in a folder of ours, not yet         \
       looked at (path: the old name) */                                                \
    STEP(old_name_aside)                                                                \
    /* rename without replacing where names can only be reserved (FAT): the new name    \
       is another live batch's reservation, which this one is about to wait for         \
       (path: the new name) */                                                          \
    STEP(reservation_awaited)                                                           \
    /* rename without replacing where names can only be reserved (FAT): the empty      \
       reservation stands under the new name, and its claim names the name only, not    \
       yet the entry as made (path: the new name) */                                    \
    STEP(reservation_made)                                                              \
    /* rename without replacing, Linux: the new name was found taken, and is about     \
       to be looked at for another live batch's reservation (path: the new name) */     \
    STEP(name_taken)

enum class Step
{
#define QUORVEL_STEP_VALUE(name) name,
    QUORVEL_FILE_STEPS(QUORVEL_STEP_VALUE)
#undef QUORVEL_STEP_VALUE
};

// Every step, in the order above.
inline constexpr Step all_steps[] = {
#define QUORVEL_STEP_VALUE(name) Step::name,
    QUORVEL_FILE_STEPS(QUORVEL_STEP_VALUE)
#undef QUORVEL_STEP_VALUE
};

// A step's name as the list above spells it ("file_synced").
constexpr const char *step_name(Step step)
{
    constexpr const char *names[] = {
#define QUORVEL_STEP_NAME(name) #name,
        QUORVEL_FILE_STEPS(QUORVEL_STEP_NAME)
#undef QUORVEL_STEP_NAME
    };
    return names[int(step)];
}

// Calls `hook` at each step above with the path concerned. What it throws
// ends the operation there.
void set_step_hook_for_testing(std::function<void(Step, const NativePath &)> hook);

// What a file system lacks, as FAT and exFAT through FUSE (or sshfs) lack
// it. Each switch makes the file layer take the very way it takes on such a
// file system, so that way can be tested on any other.
struct FileSystemQuirks
{
    bool no_unnamed_files = false;     // no O_TMPFILE: commits go through named temporaries
    bool no_noreplace_rename = false;  // no renameat2(RENAME_NOREPLACE)
    bool no_hard_links = false;        // no link()
    bool coarse_clock = false;         // times kept to two seconds, as FAT does
    bool fleeting_inodes = false;      // a file numbered afresh at each look, as FAT under Linux
    // A file's second name, made by link(), shows another inode number than
    // its first, as sshfs shows it.
    bool links_numbered_apart = false;
};

// Makes the file layer behave as on a file system with these quirks; `{}`
// is the file system at hand again.
void simulate_file_system_for_testing(const FileSystemQuirks &quirks);

// Makes InputFile::read_at fail, with the system's error `code` (errno on
// Linux, a Win32 error code on Windows), for the file whose name is `name`
// from byte `offset` on: a read before it ends there, the next one fails,
// as a disk that gives up part-way through a file. A code of 0 reads all
// files again.
void fail_reads_for_testing(const NativePath &name, std::uint64_t offset, int code);

// Sets the clock file times come from, as the file layer sees it, to `ns`
// and keeps it there until it is set again (0: the system's clock again).
// Files changed while it stands show that time in their identity (FileId),
// and waiting for the clock (wait_for_file_clock) moves it on at once; a
// test thereby decides what lies within one tick of the clock, however slow
// the machine.
void set_simulated_clock_for_testing(std::int64_t ns);

// From now on, counts how long threads that commit files wait for the disk:
// every thread, and the calling one on its own.
void count_sync_waits_for_benchmark();

// How long they have waited since then, in all.
std::int64_t sync_wait_ns_for_benchmark();

// How long the thread that asked for the count has waited of that.
std::int64_t sync_wait_ns_of_counting_thread_for_benchmark();

// ---------------------------------------------------------------- the walk (walk.cpp)

// Calls `hook` with each file's path just before the walk hands it on, its
// folder not yet entered again.
void set_before_file_hook_for_testing(std::function<void(const NativePath &)> hook);

// ---------------------------------------------------------------- the lanes ahead (prefetch.cpp, pipeline.cpp, rendering.cpp)

// Calls `hook` on a lane of the prefetcher, with no lock held, once it has
// taken a file to prepare and before it opens it; the lane stays inside
// that picture (busy, so a Pause waits) until the hook returns. Set it only
// while no Prefetcher exists.
void set_prefetch_picture_hook_for_testing(std::function<void(Prefetcher &prefetcher, const NativePath &file)> hook);

// Calls `hook` on either thread once a file's folder has been entered again,
// checked to be the folder the walk listed and pinned, just before the file
// is opened through it. Set it only while no Prefetcher exists.
void set_prefetch_folder_checked_hook_for_testing(std::function<void(const NativePath &file)> hook);

// Calls `hook` on the batch's thread just before a picture is rendered once
// more with every lane paused (for a failure's own message), with the
// prefetcher that should be paused then.
void set_paused_render_hook_for_testing(std::function<void(Prefetcher &prefetcher, const NativePath &file)> hook);

// Whether a Pause of this prefetcher has been asked for and not ended yet.
bool pause_requested_for_testing(Prefetcher &prefetcher);

// The most of the memory budget its lanes have held at once.
std::int64_t memory_held_at_most_for_testing(Prefetcher &prefetcher);

// Whether a result for this file, as planned, is waiting to be taken.
bool has_prepared_for_testing(Prefetcher &prefetcher, const NativePath &path);
bool has_prepared_for_testing(Pipeline &pipeline, const NativePath &path);

// How many lanes a batch renders on: `lanes` (1: the batch's thread alone,
// nothing ahead), or 0 for as many as the process's cores (render_lanes()).
void set_render_lanes_for_testing(int lanes);

// Calls `hook` on whichever thread renders a picture's pixels, once the
// file is open and its header read, just before the pixels are decoded.
// Set it only while nothing renders.
void set_render_hook_for_testing(std::function<void(const NativePath &file)> hook);

// Every render of a picture's pixels also waits `ms` milliseconds without
// using the processor, on whichever thread it runs: a stand-in for cores
// this machine does not have. 0: no wait.
void set_idle_render_ms_for_testing(int ms);

// How many results the batch took from the lanes ahead of it, since the
// process started.
std::int64_t prepared_results_taken_for_testing();

// From now on, counts the renders of pictures, on every thread.
void count_renders_for_benchmark();

// How many there were since then.
std::int64_t renders_for_benchmark();

// The processor time the calling thread spent inside those renders.
std::int64_t render_cpu_ns_on_this_thread_for_benchmark();

// The processor time the calling thread has used. libvips decodes and
// encodes on threads of its own, so a thread that renders a picture shows
// little of that picture's time here.
std::int64_t thread_cpu_ns_for_benchmark();

// ---------------------------------------------------------------- pictures (picture.cpp, resample.cpp)

// Encodes as a batch encodes a JPEG (baseline, optimised Huffman tables, no
// metadata); quality 0 means the encoder's default. Throws PictureError.
QByteArray encode_jpeg_for_testing(const vips::VImage &image, int quality);

// Whether resample_lanczos3 takes our own passes for this image and size.
bool resample_uses_own_passes_for_testing(const vips::VImage &image, int width, int height);
