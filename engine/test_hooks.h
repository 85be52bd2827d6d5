#pragma once

// What only tests and the benchmarks use: hooks that hold a thread at a
// named point, simulated file systems and clocks, and a few questions about
// the engine's state that the program itself never asks. The program never
// includes this header. With nothing set here, the program's own path pays
// one cheap check at most for each seam.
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

// The points of the file layer at which the step hook is called.
enum class Step
{
    file_synced,       // commit_file: the bytes are on disk (path: the target)
    before_naming,     // commit_file: just before the file gets its name
    named,             // commit_file: the file has its name
    folder_synced,     // commit_file: the folder's entry for it is on disk
    before_subfolder,  // remove_tree: just before a subfolder is opened
    before_removing,   // remove_file_if: the file was looked at and is about
                       // to be moved aside (Linux) or opened (Windows)
    moved_aside,       // remove_file_if, Linux: the entry is aside, not yet looked at
    temporary_named,   // commit_file, Linux: an unnamed file got a temporary
                       // name, which it leaves for the target's next
    name_reserved,     // rename without replacing where names can only be
                       // reserved (FAT): the empty reservation stands under
                       // the new name (path: the new name), nothing renamed yet
    linked,            // rename without replacing through a hard link: the new
                       // name is linked, the old one not yet removed (path:
                       // the old name)
    before_making_folder,  // make_folder: just before the folder is created
    old_name_aside,    // rename through a hard link: the old name is in a
                       // folder of ours, not yet looked at (path: the old name)
};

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

// From now on, counts how long threads that commit files wait for the disk.
void count_sync_waits_for_benchmark();

// How long they have waited since then, in all.
std::int64_t sync_wait_ns_for_benchmark();

// ---------------------------------------------------------------- the walk (walk.cpp)

// Calls `hook` with each file's path just before the walk hands it on, its
// folder not yet entered again.
void set_before_file_hook_for_testing(std::function<void(const NativePath &)> hook);

// ---------------------------------------------------------------- the second thread (prefetch.cpp, pipeline.cpp)

// Calls `hook` on the prefetcher's second thread, with no lock held, once it
// has taken a file to prepare and before it opens it; the thread stays
// inside that picture (busy, so a Pause waits) until the hook returns. Set
// it only while no Prefetcher exists.
void set_prefetch_picture_hook_for_testing(std::function<void(Prefetcher &prefetcher, const NativePath &file)> hook);

// Calls `hook` on either thread once a file's folder has been entered again,
// checked to be the folder the walk listed and pinned, just before the file
// is opened through it. Set it only while no Prefetcher exists.
void set_prefetch_folder_checked_hook_for_testing(std::function<void(const NativePath &file)> hook);

// Calls `hook` on the batch's thread just before a picture is rendered once
// more with the second thread paused (for a failure's own message), with
// the prefetcher that should be paused then.
void set_paused_render_hook_for_testing(std::function<void(Prefetcher &prefetcher, const NativePath &file)> hook);

// Whether a Pause of this prefetcher has been asked for and not ended yet.
bool pause_requested_for_testing(Prefetcher &prefetcher);

// Whether a result for this file, as planned, is waiting to be taken.
bool has_prepared_for_testing(Prefetcher &prefetcher, const NativePath &path);
bool has_prepared_for_testing(Pipeline &pipeline, const NativePath &path);

// ---------------------------------------------------------------- pictures (picture.cpp, resample.cpp)

// Encodes as a batch encodes a JPEG (baseline, optimised Huffman tables, no
// metadata); quality 0 means the encoder's default. Throws PictureError.
QByteArray encode_jpeg_for_testing(const vips::VImage &image, int quality);

// Whether resample_lanczos3 takes our own passes for this image and size.
bool resample_uses_own_passes_for_testing(const vips::VImage &image, int width, int height);
