#include "pipeline.h"

#include "prefetch.h"
#include "test_hooks.h"

#include <atomic>

namespace {

// See prepared_results_taken_for_testing.
std::atomic<std::int64_t> prepared_taken{0};

// See set_paused_render_hook_for_testing.
std::function<void(Prefetcher &, const NativePath &)> paused_render_hook;

class RenderHere : public Renderer
{
public:
    Rendered render(const NativePath &path, int target, bool png) override
    {
        return render_now(path, target, png);
    }
    QByteArray render_again(const NativePath &path, const PictureInfo &info, int width, int height,
                            Encoding encoding) override
    {
        return ::render_again(path, info, width, height, encoding);
    }
};

}  // namespace

Renderer &render_here()
{
    static RenderHere renderer;
    return renderer;
}

namespace {

// Runs `write`, and once more with the room that results written ahead
// hold given back when it finds none.
void with_room(const std::function<void()> &write, Renderer &renderer)
{
    try {
        write();
    } catch (const FileError &e) {
        if (!e.out_of_room() || !renderer.write_with_room(write))
            throw;
    }
}

}  // namespace

void commit_result(const NativePath &to, const Rendered &picture, const ResultPlan &plan, Renderer &renderer,
                   std::initializer_list<MessagePiece> refused_as)
{
    const QByteArray &bytes = picture.result(refused_as);
    WrittenFile *ahead = picture.written.get();
    bool named = false;
    with_room(
        [&] {
            if (!named && ahead && ahead->unnamed() && picture.written_for == plan
                && ahead->path().parent_path() == to.parent_path()) {
                // Whatever naming it comes to, it is let go of: a write made
                // again for want of room writes the bytes anew.
                named = true;
                ahead->name(to, plan.replace());
            } else {
                commit_file(to, bytes.constData(), std::size_t(bytes.size()), plan.replace());
            }
        },
        renderer);
}

void commit_bytes(const NativePath &to, const QByteArray &bytes, bool replace, Renderer &renderer)
{
    with_room([&] { commit_file(to, bytes.constData(), std::size_t(bytes.size()), replace); }, renderer);
}

Pipeline::Pipeline(int target, const Folder *output)
{
    if (const int lanes = render_lanes(); lanes > 1)
        prefetcher_ = std::make_unique<Prefetcher>(target, lanes, Prefetcher::memory_budget, output);
}

Pipeline::~Pipeline() = default;

void Pipeline::folder_listed(const Folder &folder, const std::vector<NativePath> &names)
{
    if (prefetcher_)
        prefetcher_->plan(folder.path(), folder.id(), names);
}

void Pipeline::file_reached(const NativePath &path)
{
    if (prefetcher_)
        prefetcher_->reached(path);
}

Rendered Pipeline::render(const NativePath &path, int target, bool png)
{
    if (!prefetcher_)
        return render_now(path, target, png);
    prefetcher_->settle();
    // Prepared for this version of the file, and planned as the batch plans
    // it now: the width may differ from the batch's, and the name the lane
    // foresaw must be the one the content check gave.
    std::optional<Rendered> prepared = prefetcher_->take(file_id(path));
    const bool failed_ahead = prepared && prepared->failed();
    if (prepared && !failed_ahead && plan_render(path, prepared->info, target, png) == prepared->plan) {
        ++prepared_taken;
        return std::move(*prepared);
    }
    // libvips keeps one message buffer for the whole process, which the
    // lanes write to as well. A failure is therefore met again with every
    // lane idle, and only then reported. Failures are rare, so a batch of
    // good pictures never waits for this.
    if (!failed_ahead) {
        try {
            Rendered rendered = render_now(path, target, png);
            if (!rendered.failed())
                return rendered;
        } catch (const PictureError &) {
        }
    }
    Prefetcher::Pause alone(*prefetcher_);
    if (paused_render_hook)
        paused_render_hook(*prefetcher_, path);
    return render_now(path, target, png);
}

QByteArray Pipeline::render_again(const NativePath &path, const PictureInfo &info, int width, int height,
                                  Encoding encoding)
{
    if (!prefetcher_)
        return ::render_again(path, info, width, height, encoding);
    try {
        return ::render_again(path, info, width, height, encoding);
    } catch (const PictureError &) {
    }
    Prefetcher::Pause alone(*prefetcher_);
    if (paused_render_hook)
        paused_render_hook(*prefetcher_, path);
    return ::render_again(path, info, width, height, encoding);
}

bool Pipeline::write_with_room(const std::function<void()> &write)
{
    if (!prefetcher_)
        return false;
    Prefetcher::Pause alone(*prefetcher_);
    if (!prefetcher_->give_back_room())
        return false;
    write();
    return true;
}

struct PipelineProbe
{
    static Prefetcher &prefetcher(Pipeline &pipeline) { return *pipeline.prefetcher_; }
    static bool has_lanes(Pipeline &pipeline) { return pipeline.prefetcher_ != nullptr; }
};

void set_paused_render_hook_for_testing(std::function<void(Prefetcher &, const NativePath &)> hook)
{
    paused_render_hook = std::move(hook);
}

bool has_prepared_for_testing(Pipeline &pipeline, const NativePath &path)
{
    return PipelineProbe::has_lanes(pipeline) && has_prepared_for_testing(PipelineProbe::prefetcher(pipeline), path);
}

std::int64_t prepared_results_taken_for_testing()
{
    return prepared_taken;
}
