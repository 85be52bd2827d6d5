#include "rendering.h"

#include "content_check.h"
#include "paths.h"
#include "test_hooks.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace {

// See set_idle_render_ms_for_testing.
std::atomic<int> idle_render_ms{0};
// See set_render_hook_for_testing; set only while nothing renders.
std::function<void(const NativePath &)> render_hook;

// See count_renders_for_benchmark.
std::atomic<bool> counting_renders{false};
std::atomic<std::int64_t> renders_counted{0};
thread_local std::int64_t render_cpu_ns_here = 0;

std::int64_t thread_cpu_ns()
{
#ifdef _WIN32
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user))
        return 0;
    const auto ticks = [](const FILETIME &t) {
        return (std::int64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) * 100;
    };
    return ticks(kernel) + ticks(user);
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
#endif
}

// Renders the pixels of a picture; every render of this file goes through
// here, on whichever thread it runs.
QByteArray render_pixels(PictureFile &file, const PictureInfo &info, int width, int height, Encoding encoding)
{
    if (render_hook)
        render_hook(file.path());
    if (const int idle = idle_render_ms.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(std::chrono::milliseconds(idle));
    if (!counting_renders.load(std::memory_order_relaxed))
        return render_picture(file, info, width, height, encoding);
    ++renders_counted;
    struct Clock
    {
        std::int64_t start = thread_cpu_ns();
        ~Clock() { render_cpu_ns_here += thread_cpu_ns() - start; }
    } clock;
    return render_picture(file, info, width, height, encoding);
}

}  // namespace

void set_render_hook_for_testing(std::function<void(const NativePath &)> hook)
{
    render_hook = std::move(hook);
}

void set_idle_render_ms_for_testing(int ms)
{
    idle_render_ms = ms;
}

void count_renders_for_benchmark()
{
    counting_renders = true;
}

std::int64_t renders_for_benchmark()
{
    return renders_counted;
}

std::int64_t render_cpu_ns_on_this_thread_for_benchmark()
{
    return render_cpu_ns_here;
}

std::int64_t thread_cpu_ns_for_benchmark()
{
    return thread_cpu_ns();
}

Rendered render_now(const NativePath &path, int target, bool png)
{
    const std::int64_t opened_at = file_clock_ns();
    const InputFile input(path);
    Rendered rendered;
    rendered.id = input.id();
    rendered.named = path;
    rendered.settled = changes_would_show(rendered.id, opened_at, change_time_margin().count());
    if (!rendered.id.inode_lasts)
        rendered.content = input.content_hash();
    PictureFile file(input);
    rendered.info = read_picture_info(file);
    rendered.plan = plan_render(path, rendered.info, target == own_width ? rendered.info.width : target, png);
    try {
        rendered.bytes = render_pixels(file, rendered.info, rendered.plan.width, rendered.plan.height,
                                       rendered.plan.encoding);
    } catch (const PictureError &e) {
        rendered.failure = QString::fromUtf8(e.what());
    }
    return rendered;
}

QByteArray render_again(const NativePath &path, const PictureInfo &info, int width, int height, Encoding encoding)
{
    const InputFile input(path);
    PictureFile file(input);
    return render_pixels(file, info, width, height, encoding);
}

const QByteArray &Rendered::result(std::initializer_list<MessagePiece> refused_as) const
{
    if (failed())
        throw PictureError(failure.toUtf8().toStdString());
    if (plan.too_tall && refused_as.size() > 0)
        throw PictureError(
            (message(refused_as) + QStringLiteral(": ") + too_tall_reason(plan.width, plan.height)).toUtf8().toStdString());
    return bytes;
}

std::chrono::nanoseconds change_time_margin()
{
    // One tick of the kernel's file clock is a few milliseconds.
    return std::chrono::milliseconds(50);
}

std::optional<Rendered> render_ahead(const NativePath &path, int target,
                                     const std::function<bool(qint64 bytes)> &admit)
{
    try {
        const std::int64_t opened_at = file_clock_ns();
        const InputFile input(path);
        Rendered rendered;
        rendered.id = input.id();
        rendered.settled = changes_would_show(rendered.id, opened_at, change_time_margin().count());
        PictureFile file(input);
        if (!rendered.settled)
            return std::nullopt;
        if (!rendered.id.inode_lasts)
            rendered.content = input.content_hash();
        try {
            rendered.info = read_picture_info(file);
        } catch (const PictureError &e) {
            rendered.failure = QString::fromUtf8(e.what());
            return rendered;
        }
        if (!admit(rendered.info.whole_picture_bytes))
            return std::nullopt;
        // The name the content check will give it decides how it is handled.
        // This thread runs ahead of the check, so the check's answer cannot
        // be carried here: it is foreseen from the same bytes (this version
        // of the file, through this handle). What libvips' loader found
        // (info.jpeg) is another oracle, which need not name the file as the
        // check does.
        rendered.named = foreseen_checked_path(input);
        const PictureExtension kind = picture_extension(split_extension(rendered.named).extension);
        if (kind == PictureExtension::other)
            return std::nullopt;
        const bool png = kind == PictureExtension::png;
        rendered.plan = plan_render(path, rendered.info, target, png);
        try {
            rendered.bytes = render_pixels(file, rendered.info, rendered.plan.width, rendered.plan.height,
                                           rendered.plan.encoding);
        } catch (const PictureError &e) {
            rendered.failure = QString::fromUtf8(e.what());
        }
        if (input.id() != rendered.id)
            return std::nullopt;
        return rendered;
    } catch (const std::exception &) {
        // The batch does it itself and reports what goes wrong.
        return std::nullopt;
    }
}
