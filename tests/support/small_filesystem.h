#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

// A small tmpfs mounted on an existing folder for its scope, where a test
// needs a disk that fills up. Mounting takes root; elsewhere it is not there.
class SmallFilesystem
{
public:
    SmallFilesystem(const QString &folder, const char *size) : folder_(QFile::encodeName(folder))
    {
        const QByteArray options = QByteArray("size=") + size;
        mounted_ = ::geteuid() == 0
            && ::mount("tmpfs", folder_.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallFilesystem()
    {
        if (mounted_)
            ::umount(folder_.constData());
    }
    SmallFilesystem(const SmallFilesystem &) = delete;
    SmallFilesystem &operator=(const SmallFilesystem &) = delete;

    bool mounted() const { return mounted_; }

private:
    QByteArray folder_;
    bool mounted_ = false;
};

// Mounts a small tmpfs on `folder` for the rest of the test, or skips it.
#define REQUIRE_SMALL_FILESYSTEM(var, folder, size)      \
    SmallFilesystem var(folder, size);                   \
    if (!var.mounted())                                  \
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)"
