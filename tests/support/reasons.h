#pragma once

#include <QString>
#include <cerrno>
#include <string>

// The file layer's words for a system error (files_internal.h), declared
// here alone: that header brings <windows.h> and all it defines on Windows.
namespace files_internal {
std::string reason(int code);
}

// The failures tests provoke, in the system's own words for them, as the
// file layer reports them: they differ between Linux and Windows.
enum class Failure
{
    exists,        // a name is taken
    is_folder,     // a folder stands where a file is written
    not_a_folder,  // a file stands where a folder is expected
    missing,       // a folder on the way does not exist
};

inline QString reason(Failure failure)
{
#ifdef _WIN32
    // ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND twice,
    // without all that <windows.h> defines.
    static const int codes[] = {183, 5, 3, 3};
#else
    static const int codes[] = {EEXIST, EISDIR, ENOTDIR, ENOENT};
#endif
    return QString::fromStdString(files_internal::reason(codes[int(failure)]));
}
