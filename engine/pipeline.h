#pragma once

// How one picture goes through a batch:
//
//   walk (walk.h) ── lists a folder ──► Pipeline::folder_listed ──► Prefetcher::plan
//    │                                                                  │
//    ▼                                                     the lanes ahead of the batch
//   process_file: "文件目录: "                             (one thread each, as many as
//    │                                                     render_lanes()): open,
//    ▼                                                     header, plan, render
//   content check (may rename)                             (render_ahead in
//    │                                                     rendering.h), kept with
//    ▼                                                     the identity of what it read
//   resize step ─► Renderer::render(path, target, png) ◄── prepared? ───┘
//    │               the prepared result, if it was read from this very
//    │               version of the file and planned alike; otherwise open,
//    │               header, plan and render here (render_now). A failure is
//    │               rendered once more with every lane idle, so its
//    │               message is this file's alone.
//    ▼
//   plan_result (result_plan.h): where the result goes; the lanes plan alike
//    │
//    ▼
//   OutputNames::give: its own name, or "x (2).jpg" when another picture of
//    │                 this batch has that one (output_names.h)
//    ▼
//   "输出目录：" ─► commit_result ─► "图片尺寸修改为：" ... (resize.cpp, flatten.cpp)
//                    a result that a lane wrote and synced ahead for the
//                    same plan (WrittenFile in files.h) is only named, under
//                    the name given; anything else is written here
//                    (commit_file)
//
// Only the batch's thread logs, checks content, renames, names files and
// deletes, one file after another in walk order; the lanes read, render,
// and write results for the output folder under no name (on Linux, where
// the file system has unnamed files; elsewhere under a temporary name of
// ours). So the log and every file come out the same whatever the number
// of lanes: a lane's result is an encoded picture, perhaps already on disk,
// that the batch takes in its turn. Header, plan and pixels come from
// picture.h, which knows nothing of threads; files are written only through
// files.h.

#include "rendering.h"

#include <functional>
#include <memory>
#include <vector>

class Prefetcher;

// Where the resize step gets its pictures from.
class Renderer
{
public:
    virtual ~Renderer() = default;
    // See render_now() in rendering.h.
    virtual Rendered render(const NativePath &path, int target, bool png) = 0;
    // See render_again() in rendering.h.
    virtual QByteArray render_again(const NativePath &path, const PictureInfo &info, int width, int height,
                                    Encoding encoding) = 0;
    // Gives back the room that results written ahead hold (disk space,
    // files open at once) and runs `write` meanwhile, with the lanes held;
    // false, and nothing run, when none was held.
    virtual bool write_with_room(const std::function<void()> &write)
    {
        (void)write;
        return false;
    }
};

// Writes the result of `picture`, planned as `plan` (plan_result), as the
// file `to`: the plan's own JPEG, or the name the batch gave it instead in
// the same folder (OutputNames). Where a lane wrote this result ahead for
// the very same plan, that file is only given its name now; otherwise the
// bytes are written here (commit_file). Throws what picture.result() throws
// with `refused_as` first.
void commit_result(const NativePath &to, const Rendered &picture, const ResultPlan &plan, Renderer &renderer,
                   std::initializer_list<MessagePiece> refused_as = {});

// Writes other bytes (a picture rendered again) as the file `to`, here.
//
// Both write once more, when they find no room, after the room that results
// written ahead hold is given back (renderer), so that a result ahead never
// takes the room of the file whose turn it is.
void commit_bytes(const NativePath &to, const QByteArray &bytes, bool replace, Renderer &renderer);

// Renders everything on the calling thread, when it is asked.
Renderer &render_here();

// The batch's renderer: owns the lanes ahead, which prepare the pictures the
// walk will come to, and takes their results where it provably can. The
// lanes render at the batch's width (target); a result planned otherwise
// than render() asks is never served.
class Pipeline : public Renderer
{
public:
    // With render_lanes() lanes, each a thread of its own. With
    // the batch's output folder, open and checked (it must outlive the
    // pipeline), the lanes also write the results that go there ahead
    // (ResultPlan::ahead), leaving the batch only their names.
    explicit Pipeline(int target, const Folder *output = nullptr);
    ~Pipeline() override;

    // The walk has listed a folder; its entries come next, in this order.
    void folder_listed(const Folder &folder, const std::vector<NativePath> &names);
    // The walk hands this file to the per-file step.
    void file_reached(const NativePath &path);

    Rendered render(const NativePath &path, int target, bool png) override;
    QByteArray render_again(const NativePath &path, const PictureInfo &info, int width, int height,
                            Encoding encoding) override;
    bool write_with_room(const std::function<void()> &write) override;

private:
    friend struct PipelineProbe;  // answers the questions of test_hooks.h
    std::unique_ptr<Prefetcher> prefetcher_;
};
