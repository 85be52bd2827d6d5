#pragma once

// File systems of their own for tests, on Linux: an image made and mounted
// (FAT and exFAT through FUSE, as sticks and cards come; ext4 with 128-byte
// inodes and btrfs on a loop device), and a folder mounted through sshfs
// from a sshd of its own on 127.0.0.1. Each needs root and its tools; where
// one cannot be had, why_not() says why, for the test to skip with. Each
// lets go of what it mounted when it goes.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

// Runs `program` with `arguments`; true when it exited with 0 within
// `timeout_ms`. `said`, when given, gets its standard output, trimmed.
bool run_tool(const QString &program, const QStringList &arguments, int timeout_ms = 30000,
              QByteArray *said = nullptr);

// An image file made afresh at `image` and mounted on `mount_point` (made
// if missing). `kind`: "vfat" (through fusefat), "exfat" (through
// exfat-fuse, which wants a block device: the image is set up on a loop
// device), "ext4-128" (ext4 with 128-byte inodes, which keeps whole
// seconds) or "btrfs", the last two loop-mounted by the kernel.
class MountedImage
{
public:
    MountedImage(const QString &kind, const QString &image, const QString &mount_point);
    ~MountedImage();
    MountedImage(const MountedImage &) = delete;
    MountedImage &operator=(const MountedImage &) = delete;

    bool mounted() const { return !mounted_.isEmpty(); }
    // Why it could not be mounted here; empty when it is.
    const QString &why_not() const { return why_not_; }
    const QString &kind() const { return kind_; }
    const QString &image() const { return image_; }
    const QString &mount_point() const { return mount_point_; }

    // What fsck, changing nothing, finds wrong with the image as it stands
    // now (FAT and exFAT: fsck.vfat -n, fsck.exfat -n): empty when it finds
    // it clean, fsck's own words otherwise. Look only while nothing writes
    // to it. While it is mounted, clusters that fusefat has let go of but
    // not yet marked free (it marks them once unmounted: one or two, after
    // any deletion) are no damage.
    QString damage() const;

    // Unmounts it and waits (ten seconds at most) for its FUSE driver to
    // end, having written all it held; false when it is still busy or the
    // driver did not end, and the image stays as it was left.
    bool unmount();

    // FAT: what fusefat, which runs in the foreground here and writes what
    // it does to a log beside the image, said of its own failures since
    // `from` (a position in that log, which `to` is set to its end): each
    // read it ran past the end of a file's clusters, and each "-- <line>"
    // it writes as it gives up on an operation, with the error it wrote
    // before, but for a name looked up that is not there and a folder
    // removed that still holds an entry, which are answers.
    QStringList driver_failures(qint64 from, qint64 *to) const;

private:
    QString kind_, image_, mount_point_, mounted_, loop_, why_not_;
    std::unique_ptr<QProcess> driver_;
};

// A folder, `exported`, mounted on `mount_point` through sshfs from a sshd
// of its own that listens on a free port of 127.0.0.1, with host and user
// keys made afresh in `keys`. sshfs has hard links but no no-replace rename,
// and shows a file's second name with another inode number.
class SshfsMount
{
public:
    SshfsMount(const QString &keys, const QString &exported, const QString &mount_point);
    ~SshfsMount();
    SshfsMount(const SshfsMount &) = delete;
    SshfsMount &operator=(const SshfsMount &) = delete;

    bool mounted() const { return !mounted_.isEmpty(); }
    const QString &why_not() const { return why_not_; }
    const QString &mount_point() const { return mounted_; }

private:
    void stop_sshd();

    QString mounted_, pid_file_, why_not_;
};
