#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

// A small tmpfs mounted on an existing folder for its scope, where a test
// needs a disk that fills up. Mounting takes root; elsewhere (and on
// Windows, which has no tmpfs) it is not there.
class SmallFilesystem
{
public:
    SmallFilesystem(const QString &folder, const char *size) : folder_(QFile::encodeName(folder))
    {
#ifdef __linux__
        const QByteArray options = QByteArray("size=") + size;
        mounted_ = ::geteuid() == 0
            && ::mount("tmpfs", folder_.constData(), "tmpfs", 0, options.constData()) == 0;
#else
        (void)size;
#endif
    }
    ~SmallFilesystem()
    {
#ifdef __linux__
        if (mounted_)
            ::umount(folder_.constData());
#endif
    }
    SmallFilesystem(const SmallFilesystem &) = delete;
    SmallFilesystem &operator=(const SmallFilesystem &) = delete;

    bool mounted() const { return mounted_; }
    // Bytes still free on it.
    qint64 free_bytes() const
    {
#ifdef __linux__
        struct statvfs fs;
        if (::statvfs(folder_.constData(), &fs) == 0)
            return qint64(fs.f_bavail) * qint64(fs.f_frsize);
#endif
        return 0;
    }

private:
    QByteArray folder_;
    bool mounted_ = false;
};

// Mounts a small tmpfs on `folder` for the rest of the test, or skips it.
#define REQUIRE_SMALL_FILESYSTEM(var, folder, size)      \
    SmallFilesystem var(folder, size);                   \
    if (!var.mounted())                                  \
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root, on Linux)"
