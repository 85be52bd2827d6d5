#include "resize.h"

#include "flatten.h"
#include "log.h"
#include "output_names.h"
#include "paths.h"
#include "pipeline.h"
#include "result_plan.h"
#include "settings.h"

#include <exception>

namespace {

// A scaled PNG becomes a JPEG on white in the output folder, under the stem
// of `png_output` (the name given to it) and ".jpg". The scaled PNG itself
// is only written when the JPEG cannot be, so that what a failure leaves
// behind is the same as if it had been written and then converted.
void scale_png(const NativePath &img_path, const NativePath &png_output, const Rendered &picture,
               const ResultPlan &plan, OutputNames &names, Renderer &renderer)
{
    const NativePath jpg_output = plan.jpeg(png_output);
    const QString sized = QStringLiteral("图片尺寸修改为：") + QString::number(picture.plan.width);
    if (picture.plan.too_tall) {
        commit_bytes(png_output, picture.result(), true, renderer);
        names.written(png_output);
        log_line(sized);
    }
    try {
        commit_result(jpg_output, picture, plan, renderer, {"cannot convert ", png_output, " to JPEG"});
        names.written(jpg_output);
    } catch (const std::exception &) {
        // A JPEG that fails to be written leaves the scaled PNG behind; one
        // too tall to be a JPEG already has.
        if (!picture.plan.too_tall) {
            commit_bytes(png_output,
                         renderer.render_again(img_path, picture.info, picture.plan.width, picture.plan.height,
                                               Encoding::png_fast),
                         true, renderer);
            names.written(png_output);
            log_line(sized);
        }
        throw;
    }
    log_line(sized);
    log_line(QStringLiteral("图片格式修改为：jpg"));
    // A scaled PNG of the same name, left by an earlier batch, would have
    // been replaced and converted as well: it goes. The name is this
    // picture's own (OutputNames), so it is no other picture's of this batch.
    if (entry_exists(png_output) && entry_kind(png_output) != EntryKind::folder)
        remove_file(png_output);
}

}  // namespace

void resize_picture(const NativePath &img_path, const BatchSettings &settings, Renderer *renderer,
                    OutputNames *names)
{
    Renderer &source = renderer ? *renderer : render_here();
    // A picture on its own: no other picture has a name.
    OutputNames alone;
    OutputNames &given = names ? *names : alone;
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
        const ResultPlan plan = plan_result(img_path, picture.info, picture.plan, target, settings.outputdir);
        if (plan.into == ResultPlan::Into::beside_input) {
            log_line(QStringLiteral("图片尺寸正确，正在修改图片格式"));
            flatten_rendered(img_path, picture, settings.outputdir, &source);
            return;
        }
        // The picture is decoded (and scaled) before anything is said of
        // it, or named.
        picture.result();
        const NativePath output = given.give(plan);
        if (plan.scaled) {
            log_line(QStringLiteral("输出目录：") + display_path(output));
            if (png) {
                scale_png(img_path, output, picture, plan, given, source);
            } else {
                commit_result(output, picture, plan, source, {"cannot write ", output});
                given.written(output);
                log_line(QStringLiteral("图片尺寸修改为：") + QString::number(target));
            }
        } else {
            commit_result(output, picture, plan, source, {"cannot write ", output});
            given.written(output);
            log_line(QStringLiteral("图片尺寸正确，未修改"));
        }
    } catch (const std::exception &e) {
        print_error(QString::fromUtf8(e.what()));
    }
}
