#pragma once

#include "files.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

// A file's access and modification times, exactly as the file system keeps
// them, to be put back after a rewrite (as cp -p or touch -r do).
struct FileTimes
{
#ifdef _WIN32
    FILETIME accessed{}, modified{};
#else
    struct timespec accessed{}, modified{};
#endif
    bool operator==(const FileTimes &o) const
    {
#ifdef _WIN32
        return CompareFileTime(&modified, &o.modified) == 0;
#else
        return modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
#endif
    }
};

// Throws std::runtime_error when the times cannot be read.
inline FileTimes file_times(const NativePath &path)
{
    FileTimes times;
#ifdef _WIN32
    const HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    const bool read = h != INVALID_HANDLE_VALUE && GetFileTime(h, nullptr, &times.accessed, &times.modified);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
#else
    struct stat st;
    const bool read = ::stat(path.c_str(), &st) == 0;
    times.accessed = st.st_atim;
    times.modified = st.st_mtim;
#endif
    if (!read)
        throw std::runtime_error("cannot read the times of " + shown(path));
    return times;
}

// Throws std::runtime_error when the times cannot be set.
inline void set_file_times(const NativePath &path, const FileTimes &times)
{
#ifdef _WIN32
    const HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    const bool set = h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, &times.accessed, &times.modified);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
#else
    const struct timespec both[2] = {times.accessed, times.modified};
    const bool set = ::utimensat(AT_FDCWD, path.c_str(), both, 0) == 0;
#endif
    if (!set)
        throw std::runtime_error("cannot set the times of " + shown(path));
}
