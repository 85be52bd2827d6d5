#include "folders.h"

#include "fs_path.h"
#include "paths.h"

#include <system_error>

namespace fs = std::filesystem;

namespace {

QString reason(const std::error_code &ec)
{
    return QString::fromLocal8Bit(ec.message().c_str());
}

}  // namespace

void create_folder(const QString &path)
{
    std::error_code ec;
    if (!fs::create_directory(to_fs_path(path), ec) && !ec)
        ec = std::make_error_code(std::errc::file_exists);
    if (ec)
        fail(QStringLiteral("cannot create folder %1: %2").arg(display_path(path), reason(ec)));
}

void delete_folder(const QString &path)
{
    std::error_code ec;
    fs::remove_all(to_fs_path(path), ec);
    if (ec)
        fail(QStringLiteral("cannot delete folder %1: %2").arg(display_path(path), reason(ec)));
}
