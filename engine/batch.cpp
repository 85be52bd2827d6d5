#include "batch.h"

#include "content_check.h"
#include "log.h"
#include "output_names.h"
#include "paths.h"
#include "pipeline.h"
#include "resize.h"
#include "settings.h"
#include "walk.h"

#include <exception>
#include <memory>

const char *const completion_banner =
    "\r\n"
    "          **********\r\n"
    "*********图片处理完毕*********\r\n"
    "          **********\r\n";

// Files a batch may hold open at once beyond its folders' depth: the output
// folder, a picture on each thread and what it is written to, libvips' and
// GLib's own, the type database, with room to spare.
constexpr int batch_handles = 32;

void log_folder(const NativePath &folder)
{
    log_line(QStringLiteral("处理目录: ") + display_path(folder));
}

void process_file(const NativePath &path, const BatchSettings &settings, Renderer *renderer, OutputNames *names)
{
    log_line(QStringLiteral("文件目录: ") + display_path(path));
    NativePath checked;
    try {
        checked = check_content(path);
    } catch (const FileError &e) {
        // Gone since the walk saw it: nothing to report.
        if (e.vanished())
            return;
        throw;
    }
    resize_picture(checked, settings, renderer, names);
}

void run_batch()
{
    try {
        // Before anything is touched, and before libvips and GLib need any:
        // out of descriptors, GLib ends the process with no word to the log.
        ensure_free_handles(batch_handles);
        // The width and the folders of this batch, whatever the window is
        // set to while it runs.
        const BatchSettings settings = BatchSettings::current();
        const NativePath &input_folder = settings.inputdir;
        const NativePath &output_folder = settings.outputdir;
        // Any entry of the name counts as there: a file called output_imgs is
        // never replaced, and each write into it fails with its own line.
        // A folder that another batch made meanwhile is there all the same.
        for (const NativePath &folder : {input_folder, output_folder}) {
            if (!entry_exists(folder) && make_folder(folder))
                log_line(QStringLiteral("已创建图片目录"));
        }
        // Results are written through the output folder as it is now, pinned
        // for the whole batch; one that leads into the input folder would
        // have the results overwrite the pictures they come from.
        std::unique_ptr<Folder> output;
        std::unique_ptr<FolderPin> output_pin;
        if (entry_kind(output_folder) == EntryKind::folder) {
            output = std::make_unique<Folder>(output_folder);
            const FolderId input = folder_id(input_folder);
            // However it leads there: a link, a bind mount of a folder
            // inside, a junction.
            if (output->id() == input || output->within(input))
                fail({"cannot write into ", output_folder, ": it leads into ", input_folder,
                      ", where the results would overwrite the pictures"});
            output_pin = std::make_unique<FolderPin>(*output);
            tidy_leftovers(output_folder, output->list());
        }
        // The lanes write results ahead through the output folder checked
        // above, which outlives them; the batch gives them their names.
        OutputNames results(output.get());
        Pipeline pipeline(settings.width, output.get());
        walk_tree(
            input_folder,
            [&](const Folder &folder, const std::vector<NativePath> &names) {
                log_folder(folder.path());
                pipeline.folder_listed(folder, names);
            },
            [&](const NativePath &file) {
                pipeline.file_reached(file);
                process_file(file, settings, &pipeline, &results);
            },
            false);
        log_line(QString::fromUtf8(completion_banner));
    } catch (const std::exception &e) {
        log_line(QStringLiteral("Unexpected error: ") + fold_lines(QString::fromUtf8(e.what())));
    } catch (...) {
        log_line(QStringLiteral("Unexpected error: unknown failure"));
    }
}
