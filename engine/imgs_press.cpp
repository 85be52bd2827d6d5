/*
 * Passes each static operation on to the engine function that does the work. Little is added on
 * the way: the batch settings are fetched anew at each call that needs them, and the walk's
 * callbacks are wrapped so that either may be left out.
 */
#include "imgs_press.h"

#include "batch.h"
#include "content_check.h"
#include "flatten.h"
#include "log.h"
#include "paths.h"
#include "resize.h"
#include "settings.h"
#include "walk.h"

void ImgsPress::Py_Log(const QString &text)
{
    log_line(text);
}

NativePath ImgsPress::is_imgs(const NativePath &img_path)
{
    return check_content(img_path);
}

bool ImgsPress::astrcmp(const QString &str1, const QString &str2)
{
    return same_ignoring_case(str1, str2);
}

void ImgsPress::resize_image(const NativePath &img_path, Renderer *renderer)
{
    resize_picture(img_path, BatchSettings::current(), renderer);
}

void ImgsPress::change_img_type(const NativePath &img_path)
{
    convert_png_in_place(img_path, BatchSettings::current().outputdir);
}

std::vector<NativePath> ImgsPress::BFS_Dir(const NativePath &dirPath, const Callback &dirCallback,
                                           const Callback &fileCallback)
{
    return walk_tree(
        dirPath,
        [&](const Folder &folder, const std::vector<NativePath> &) {
            // Calling an empty std::function throws std::bad_function_call, and both callbacks are
            // empty by default.
            if (dirCallback)
                dirCallback(folder.path());
        },
        [&](const NativePath &file) {
            if (fileCallback)
                fileCallback(file);
        },
        true);
}

bool ImgsPress::printDir(const NativePath &path)
{
    log_folder(path);
    // A constant, there to give the function the bool result that Callback asks for.
    return true;
}

bool ImgsPress::printFile(const NativePath &path, Renderer *renderer)
{
    process_file(path, BatchSettings::current(), renderer);
    return true;
}
