#include "imgs_press.h"
#include "log.h"
#include "paths.h"
#include "picture.h"
#include "settings.h"

#include <QFile>
#include <QFileInfo>
#include <exception>

namespace {

// A scaled PNG becomes a JPEG on white in the output folder. The scaled PNG
// itself is only written when the JPEG cannot be, so that what a failure
// leaves behind is the same as if it had been written and then converted.
void scale_png(const QString &img_path, const PictureInfo &info, const QString &png_output,
               const RenderPlan &plan)
{
    const QString jpg_output = split_extension(png_output).stem + QStringLiteral(".jpg");
    const QByteArray jpeg = render_picture(img_path, info, plan.width, plan.height, plan.encoding);
    ImgsPress::Py_Log(QStringLiteral("图片尺寸修改为：") + QString::number(plan.width));
    try {
        commit_file(jpg_output, jpeg, true);
    } catch (const std::exception &) {
        try {
            commit_file(png_output, render_picture(img_path, info, plan.width, plan.height, Encoding::png_fast), true);
        } catch (const std::exception &) {
            // The JPEG's failure below is the one to report.
        }
        throw;
    }
    ImgsPress::Py_Log(QStringLiteral("图片格式修改为：jpg"));
    // A scaled PNG of the same name, left by an earlier batch, is replaced and
    // converted as well: it goes.
    if (QFileInfo(png_output).isFile()) {
        QFile stale(png_output);
        if (!stale.remove())
            fail(QStringLiteral("cannot delete %1: %2").arg(display_path(png_output), stale.errorString()));
    }
}

}  // namespace

bool ImgsPress::astrcmp(const QString &str1, const QString &str2)
{
    return str1.toLower() == str2.toLower();
}

void ImgsPress::resize_image(const QString &img_path)
{
    const SplitPath parts = split_extension(img_path);
    const bool png = astrcmp(parts.extension, QStringLiteral(".png"));
    if (!png && !astrcmp(parts.extension, QStringLiteral(".jpg")))
        return;
    try {
        const PictureInfo info = read_picture_info(img_path);
        const int target = new_width;
        const RenderPlan plan = plan_render(img_path, info, target, png);
        const QString output = join_path(outputdir, file_name(img_path));

        if (info.width != target) {
            Py_Log(QStringLiteral("输出目录：") + display_path(output));
            if (png) {
                scale_png(img_path, info, output, plan);
            } else {
                commit_file(output, render_picture(img_path, info, plan.width, plan.height, plan.encoding), true);
                Py_Log(QStringLiteral("图片尺寸修改为：") + QString::number(target));
            }
        } else if (png) {
            Py_Log(QStringLiteral("图片尺寸正确，正在修改图片格式"));
            change_img_type(img_path);
        } else {
            commit_file(output, render_picture(img_path, info, plan.width, plan.height, plan.encoding), true);
            Py_Log(QStringLiteral("图片尺寸正确，未修改"));
        }
    } catch (const std::exception &e) {
        print_error(QString::fromUtf8(e.what()));
    }
}
