/*
 * Creates or empties the two working folders, input first, and reports through log and error
 * lines. An exception over the input folder ends the command before the output folder is touched,
 * and nothing already done is undone.
 */
#include "folders.h"

#include "log.h"
#include "paths.h"
#include "settings.h"

#include <exception>

void create_working_folders()
{
    try {
        if (!entry_exists(inputdir) && make_folder(inputdir)) {
            log_line(QStringLiteral("已创建图片输入目录（imgs）"));
        }
        if (!entry_exists(outputdir) && make_folder(outputdir)) {
            log_line(QStringLiteral("已创建图片输出目录（output_imgs）"));
        } else {
            // Depends on the output folder alone, so it also follows a run that has just created
            // the input folder.
            log_line(QStringLiteral("目录状态正常-请将需要处理的图片放置在 imgs 文件夹"));
        }
    } catch (const std::exception &e) {
        print_error(QString::fromUtf8(e.what()));
    }
}

namespace {

// Deletes and creates again one working folder; false (with an error line)
// when the name is there but is not a folder, which is never deleted.
bool empty_folder(const NativePath &folder)
{
    if (entry_kind(folder) != EntryKind::folder) {
        print_error(message({"cannot empty ", folder, ": it is not a folder, so it is left as it is"}));
        return false;
    }
    // If this throws, make_folder is skipped and the caller's catch prints the reason.
    remove_tree(folder);
    make_folder(folder);
    return true;
}

}  // namespace

void clear_working_folders()
{
    try {
        // A missing input folder is passed over silently; a missing output folder gets a log line.
        if (entry_exists(inputdir) && empty_folder(inputdir))
            log_line(QStringLiteral("已清空图片输入目录"));
        if (entry_exists(outputdir)) {
            if (empty_folder(outputdir))
                log_line(QStringLiteral("已清空图片输出目录"));
        } else {
            log_line(QStringLiteral("目录不存在"));
        }
    } catch (const std::exception &e) {
        print_error(QString::fromUtf8(e.what()));
    }
}
