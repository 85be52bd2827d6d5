#include "rendering.h"

#include "content_check.h"
#include "imgs_press.h"
#include "paths.h"

#include <chrono>
#include <exception>

Rendered render_now(const NativePath &path, int target, bool png)
{
    PictureFile file(path);
    Rendered rendered;
    rendered.id = file.id();
    rendered.info = read_picture_info(file);
    rendered.plan = plan_render(path, rendered.info, target == own_width ? rendered.info.width : target, png);
    try {
        rendered.bytes = render_picture(file, rendered.info, rendered.plan.width, rendered.plan.height,
                                        rendered.plan.encoding);
    } catch (const std::exception &e) {
        rendered.failure = QString::fromUtf8(e.what());
    }
    return rendered;
}

QByteArray render_again(const NativePath &path, const PictureInfo &info, int width, int height, Encoding encoding)
{
    PictureFile file(path);
    return render_picture(file, info, width, height, encoding);
}

namespace {

// File times come from a clock that may run one tick (a few milliseconds)
// behind the one read here: a margin on top of the file system's own
// resolution (see changes_would_show in files.h).
constexpr std::chrono::milliseconds clock_tick_margin(50);

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::optional<Rendered> render_ahead(const NativePath &path, int target, qint64 memory_budget)
{
    try {
        const std::int64_t opened_at = now_ns();
        PictureFile file(path);
        Rendered rendered;
        rendered.id = file.id();
        if (!changes_would_show(rendered.id, opened_at,
                                std::chrono::duration_cast<std::chrono::nanoseconds>(clock_tick_margin).count()))
            return std::nullopt;
        try {
            rendered.info = read_picture_info(file);
        } catch (const PictureError &e) {
            rendered.failure = QString::fromUtf8(e.what());
            return rendered;
        }
        if (rendered.info.whole_picture_bytes > memory_budget)
            return std::nullopt;
        // The name the content check will give it decides how it is handled.
        const QString type = rendered.info.jpeg ? QStringLiteral("image/jpeg") : QStringLiteral("image/png");
        const QString extension = corrected_extension(type, split_extension(path).extension);
        const bool png = ImgsPress::astrcmp(extension, QStringLiteral(".png"));
        if (!png && !ImgsPress::astrcmp(extension, QStringLiteral(".jpg")))
            return std::nullopt;
        rendered.plan = plan_render(path, rendered.info, target, png);
        try {
            rendered.bytes = render_picture(file, rendered.info, rendered.plan.width, rendered.plan.height,
                                            rendered.plan.encoding);
        } catch (const PictureError &e) {
            rendered.failure = QString::fromUtf8(e.what());
        }
        if (file.id() != rendered.id)
            return std::nullopt;
        return rendered;
    } catch (const std::exception &) {
        // The batch does it itself and reports what goes wrong.
        return std::nullopt;
    }
}
