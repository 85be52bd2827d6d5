#include "batch.h"

#include "folders.h"
#include "imgs_press.h"
#include "log.h"
#include "prefetch.h"
#include "settings.h"

#include <QFileInfo>
#include <exception>

const char *const completion_banner =
    "\r\n"
    "          **********\r\n"
    "*********图片处理完毕*********\r\n"
    "          **********\r\n";

void run_batch()
{
    try {
        for (const QString &folder : {inputdir, outputdir}) {
            if (!QFileInfo(folder).isDir()) {
                create_folder(folder);
                ImgsPress::Py_Log(QStringLiteral("已创建图片目录"));
            }
        }
        Prefetcher prefetch(new_width);
        ImgsPress::BFS_Dir(
            inputdir,
            [&](const QString &folder) {
                ImgsPress::printDir(folder);
                prefetch.plan_folder(folder);
                return true;
            },
            [&](const QString &file) {
                prefetch.now_at(file);
                return ImgsPress::printFile(file);
            });
        ImgsPress::Py_Log(QString::fromUtf8(completion_banner));
    } catch (const std::exception &e) {
        ImgsPress::Py_Log(QStringLiteral("Unexpected error: ") + fold_lines(QString::fromUtf8(e.what())));
    } catch (...) {
        ImgsPress::Py_Log(QStringLiteral("Unexpected error: unknown failure"));
    }
}
