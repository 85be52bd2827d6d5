#include "fs_path.h"
#include "imgs_press.h"
#include "paths.h"

#include <QFileInfo>
#include <QSet>
#include <deque>
#include <system_error>

namespace fs = std::filesystem;


QStringList ImgsPress::BFS_Dir(const QString &dirPath, const Callback &dirCallback,
                               const Callback &fileCallback)
{
    QStringList visited;
    // Links to folders are followed, but a real folder is entered only once,
    // so a link loop cannot make the walk endless.
    QSet<QString> entered;
    std::deque<QString> queue{dirPath};
    while (!queue.empty()) {
        const QString path = queue.front();
        queue.pop_front();

        std::error_code ec;
        const fs::file_status status = fs::status(to_fs_path(path), ec);
        if (ec)
            continue;  // vanished, or a dangling link
        if (fs::is_directory(status)) {
            const QString real = QFileInfo(path).canonicalFilePath();
            if (real.isEmpty() || entered.contains(real))
                continue;
            entered.insert(real);
            visited << path;
            for (const QString &child : list_folder(path))
                queue.push_back(child);
            if (dirCallback)
                dirCallback(path);
        } else if (fs::is_regular_file(status)) {
            visited << path;
            if (fileCallback)
                fileCallback(path);
        }
    }
    return visited;
}

bool ImgsPress::printDir(const QString &path)
{
    Py_Log(QStringLiteral("处理目录: ") + display_path(path));
    return true;
}

bool ImgsPress::printFile(const QString &path)
{
    Py_Log(QStringLiteral("文件目录: ") + display_path(path));
    const QString checked = is_imgs(path);
    resize_image(checked);
    return true;
}
