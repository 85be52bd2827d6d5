#pragma once

#include "files.h"

#include <QString>
#include <functional>
#include <vector>

class Renderer;

// The engine's operations, grouped under one name. Never instantiated.
// Each is a thin call into the module that does the work (log.h,
// content_check.h, paths.h, resize.h, flatten.h, walk.h, batch.h); nothing
// in the engine calls them, and the window calls those modules directly:
// the engine tests call them. Paths are native (see files.h). Operations that
// may fail throw std::runtime_error with a one-line message that names the
// file; see each one for what it catches itself.
class ImgsPress
{
public:
    ImgsPress() = delete;

    // A walk callback; its result is ignored.
    using Callback = std::function<bool(const NativePath &)>;

    // Writes "---- " + text + "----\r\n" and a line end to standard output.
    static void Py_Log(const QString &text);

    // Checks a file's real type by content and repairs a swapped .png/.jpg
    // extension. Returns the path the file stands under afterwards. Throws
    // when the file cannot be read or the rename fails.
    static NativePath is_imgs(const NativePath &img_path);

    // True when both texts are equal once lower-cased.
    static bool astrcmp(const QString &str1, const QString &str2);

    // Scales a .jpg/.png file to the target width into the output folder, or
    // re-encodes / converts it when the width already matches. Pictures come
    // from `renderer`, rendered here unless one is given. Never throws.
    static void resize_image(const NativePath &img_path, Renderer *renderer = nullptr);

    // Lays a PNG on white and writes it as stem + ".jpg" beside it, then
    // deletes the PNG. Never throws.
    static void change_img_type(const NativePath &img_path);

    // Breadth-first walk from dirPath in listing order. Returns every folder
    // and file visited, in visiting order.
    static std::vector<NativePath> BFS_Dir(const NativePath &dirPath, const Callback &dirCallback = {},
                                           const Callback &fileCallback = {});

    // The batch's folder callback: logs the folder.
    static bool printDir(const NativePath &path);

    // The batch's file callback: logs the file, checks its content, resizes
    // it (with pictures from `renderer`, if given).
    static bool printFile(const NativePath &path, Renderer *renderer = nullptr);
};
