#include "resize.h"

#include "flatten.h"
#include "log.h"
#include "paths.h"
#include "pipeline.h"
#include "settings.h"

#include <exception>

namespace {

// Where results of a file go in the output folder: under its own name, and
// a PNG's, laid on white, under its stem and ".jpg".
NativePath output_of(const NativePath &img_path, const NativePath &folder)
{
    return folder / img_path.filename();
}

// A scaled PNG becomes a JPEG on white in the output folder. The scaled PNG
// itself is only written when the JPEG cannot be, so that what a failure
// leaves behind is the same as if it had been written and then converted.
void scale_png(const NativePath &img_path, const NativePath &png_output, const Rendered &picture,
               Renderer &renderer)
{
    const NativePath jpg_output = with_extension(png_output, ".jpg");
    const QString sized = QStringLiteral("图片尺寸修改为：") + QString::number(picture.plan.width);
    if (picture.plan.too_tall) {
        commit_result(png_output, picture, picture.result(), true, renderer);
        log_line(sized);
    }
    try {
        commit_result(jpg_output, picture, picture.result({"cannot convert ", png_output, " to JPEG"}), true,
                      renderer);
    } catch (const std::exception &) {
        // A JPEG that fails to be written leaves the scaled PNG behind; one
        // too tall to be a JPEG already has.
        if (!picture.plan.too_tall) {
            commit_result(png_output, picture,
                          renderer.render_again(img_path, picture.info, picture.plan.width, picture.plan.height,
                                                Encoding::png_fast),
                          true, renderer);
            log_line(sized);
        }
        throw;
    }
    log_line(sized);
    log_line(QStringLiteral("图片格式修改为：jpg"));
    // A scaled PNG of the same name, left by an earlier batch, would have
    // been replaced and converted as well: it goes.
    if (entry_exists(png_output) && entry_kind(png_output) != EntryKind::folder)
        remove_file(png_output);
}

}  // namespace

void resize_picture(const NativePath &img_path, const BatchSettings &settings, Renderer *renderer)
{
    Renderer &source = renderer ? *renderer : render_here();
    const PictureExtension kind = picture_extension(split_extension(img_path).extension);
    if (kind == PictureExtension::other)
        return;
    const bool png = kind == PictureExtension::png;
    try {
        const int target = settings.width;
        Rendered picture;
        try {
            picture = source.render(img_path, target, png);
        } catch (const FileError &e) {
            if (e.vanished())
                return;  // gone since the walk saw it
            throw;
        }
        const NativePath output = output_of(img_path, settings.outputdir);

        if (picture.info.width != target) {
            // The picture is decoded and scaled before anything is said of it.
            picture.result();
            log_line(QStringLiteral("输出目录：") + display_path(output));
            if (png) {
                scale_png(img_path, output, picture, source);
            } else {
                commit_result(output, picture, picture.result({"cannot write ", output}), true, source);
                log_line(QStringLiteral("图片尺寸修改为：") + QString::number(target));
            }
        } else if (png) {
            log_line(QStringLiteral("图片尺寸正确，正在修改图片格式"));
            flatten_rendered(img_path, picture, settings.outputdir, &source);
        } else {
            commit_result(output, picture, picture.result({"cannot write ", output}), true, source);
            log_line(QStringLiteral("图片尺寸正确，未修改"));
        }
    } catch (const std::exception &e) {
        print_error(QString::fromUtf8(e.what()));
    }
}

std::optional<NativePath> result_written_to(const Rendered &picture, int target, const NativePath &output_folder)
{
    if (picture.failed() || picture.plan.too_tall)
        return std::nullopt;
    const PictureExtension kind = picture_extension(split_extension(picture.named).extension);
    const NativePath output = output_of(picture.named, output_folder);
    switch (kind) {
    case PictureExtension::jpg:
        return output;
    case PictureExtension::png:
        if (picture.info.width != target)
            return with_extension(output, ".jpg");
        return std::nullopt;
    default:
        return std::nullopt;
    }
}
