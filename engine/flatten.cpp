#include "flatten.h"

#include "log.h"
#include "paths.h"
#include "pipeline.h"

#include <exception>

namespace {

// The picture read from a version of the file that its identity proves. A
// file changed within the last tick of its file system's clock could have
// changed again unseen (rewritten at the same size on a clock of whole
// seconds, or FAT's two): deleting it would lose what was never read. Such
// a file is read again once that tick has passed.
Rendered settled(const NativePath &png_path, const Rendered &picture)
{
    Rendered again = picture;
    for (int attempt = 0; !again.settled; ++attempt) {
        if (attempt == 3)
            fail({"cannot convert ", png_path, ": it keeps changing, so it is kept"});
        wait_for_file_clock(changes_show_from(file_id(png_path), change_time_margin().count()));
        again = render_now(png_path, own_width, true);
        if (again.info.width != picture.info.width || again.info.height != picture.info.height)
            fail({"cannot convert ", png_path, ": it changed while it was being converted, so it is kept"});
    }
    return again;
}

}  // namespace

void flatten_rendered(const NativePath &png_path, const Rendered &read, const NativePath &outputdir,
                      Renderer *renderer)
{
    try {
        const Rendered picture = settled(png_path, read);
        const QByteArray &jpeg = picture.result({"cannot convert ", png_path, " to JPEG"});
        const NativePath jpg_path = with_extension(png_path, ".jpg");
        // Results in the output folder replace those of an earlier batch; in
        // any other folder a JPEG of that name is the user's own picture.
        const bool replace = png_path.parent_path() == outputdir;
        if (!replace && entry_exists(jpg_path))
            fail({"cannot convert ", png_path, ": ", existing_entry(jpg_path),
                  " already exists; both are kept as they are"});
        // Committed (and on disk) before the PNG goes; never over a file
        // that appears under the name meanwhile. Nothing converted where it
        // lies is written ahead (ResultPlan::ahead).
        commit_bytes(jpg_path, jpeg, replace, renderer ? *renderer : render_here());
        log_line(QStringLiteral("图片格式修改为：jpg"));
        // Only the very file that was read goes: a newer picture that another
        // program put under its name meanwhile stays for the next batch.
        const Removal removal = remove_file_if(png_path, picture.id, picture.content);
        if (removal.outcome == Removal::changed && removal.kept_at == png_path)
            fail({"cannot delete ", png_path, ": it changed while it was being converted, so it is kept"});
        if (removal.outcome == Removal::changed)
            fail({"cannot delete ", png_path, ": it changed while it was being converted; the new file is kept as ",
                  removal.kept_at});
    } catch (const std::exception &e) {
        print_error(QString::fromUtf8(e.what()));
    }
}

void convert_png_in_place(const NativePath &img_path, const NativePath &outputdir)
{
    Rendered picture;
    try {
        picture = render_now(img_path, own_width, true);
    } catch (const std::exception &e) {
        print_error(QString::fromUtf8(e.what()));
        return;
    }
    flatten_rendered(img_path, picture, outputdir);
}
