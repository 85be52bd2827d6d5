#include "batch.h"

#include "imgs_press.h"
#include "log.h"
#include "paths.h"
#include "pipeline.h"
#include "settings.h"
#include "walk.h"

#include <exception>

const char *const completion_banner =
    "\r\n"
    "          **********\r\n"
    "*********图片处理完毕*********\r\n"
    "          **********\r\n";

void run_batch()
{
    try {
        // Any entry of the name counts as there: a file called output_imgs is
        // never replaced, and each write into it fails with its own line.
        for (const NativePath &folder : {inputdir, outputdir}) {
            if (!entry_exists(folder)) {
                make_folder(folder);
                ImgsPress::Py_Log(QStringLiteral("已创建图片目录"));
            }
        }
        Pipeline pipeline(new_width);
        walk_tree(
            inputdir,
            [&](const NativePath &folder, const std::vector<NativePath> &names) {
                ImgsPress::printDir(folder);
                pipeline.folder_listed(folder, names);
            },
            [&](const NativePath &file) {
                pipeline.file_reached(file);
                ImgsPress::printFile(file, &pipeline);
            },
            false);
        ImgsPress::Py_Log(QString::fromUtf8(completion_banner));
    } catch (const std::exception &e) {
        ImgsPress::Py_Log(QStringLiteral("Unexpected error: ") + fold_lines(QString::fromUtf8(e.what())));
    } catch (...) {
        ImgsPress::Py_Log(QStringLiteral("Unexpected error: unknown failure"));
    }
}
