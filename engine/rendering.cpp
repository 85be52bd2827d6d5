#include "rendering.h"

#include "content_check.h"
#include "paths.h"

#include <chrono>
#include <exception>

Rendered render_now(const NativePath &path, int target, bool png)
{
    const std::int64_t opened_at = file_clock_ns();
    const InputFile input(path);
    Rendered rendered;
    rendered.id = input.id();
    rendered.settled = changes_would_show(rendered.id, opened_at, change_time_margin().count());
    if (!rendered.id.inode_lasts)
        rendered.content = input.content_hash();
    PictureFile file(input);
    rendered.info = read_picture_info(file);
    rendered.plan = plan_render(path, rendered.info, target == own_width ? rendered.info.width : target, png);
    try {
        rendered.bytes = render_picture(file, rendered.info, rendered.plan.width, rendered.plan.height,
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
    return render_picture(file, info, width, height, encoding);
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

std::optional<Rendered> render_ahead(const NativePath &path, int target, qint64 memory_budget)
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
        if (rendered.info.whole_picture_bytes > memory_budget)
            return std::nullopt;
        // The name the content check will give it decides how it is handled.
        // This thread runs ahead of the check, so the check's answer cannot
        // be carried here: the check's own question is asked instead, of the
        // same bytes (this version of the file, through this handle). What
        // libvips' loader found (info.jpeg) is another oracle, which need not
        // name the file as the check does.
        const QString type = detect_type(input);
        const QString extension = corrected_extension(type, split_extension(path).extension);
        const PictureExtension kind = picture_extension(extension);
        if (kind == PictureExtension::other)
            return std::nullopt;
        const bool png = kind == PictureExtension::png;
        rendered.plan = plan_render(path, rendered.info, target, png);
        try {
            rendered.bytes = render_picture(file, rendered.info, rendered.plan.width, rendered.plan.height,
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
