#pragma once

// Cases run on a stick's file system: a FAT or exFAT image of its own, made
// afresh for each case and mounted through FUSE (fusefat, exfat-fuse), the
// only FAT and exFAT this machine's kernel gives the tests. fusefat damages
// its own image now and then, the more so the more entries a folder has
// seen come and go (entries listed twice, clusters two files share, a write
// into an existing file refused once it has been cut short), and under load
// it gives up on a read now and then (EPERM, or a read cut short), though
// the image is sound. A case there cannot tell such a fault from ours by
// what it sees. So before and after each batch the image is checked with
// fsck, changing nothing, and fusefat's own log is read for an operation it
// gave up on; a case that fails where the driver was at fault runs once
// more on a fresh image, and counts as failed only where the driver was not
// at fault, or where it was both times. Each case prints one line that says
// how the driver fared, and each test program one line that sums them up.
// The simulated file systems (test_hooks.h) stay the guard that no driver
// can spoil.

#include "mounts.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

// Where a case runs its batches: a working directory with imgs/ and
// output_imgs/, made the current settings, and what is checked around each
// batch (nothing, on the file system at hand).
class Batches
{
public:
    explicit Batches(QString workdir) : workdir_(std::move(workdir)) {}
    virtual ~Batches() = default;

    const QString &workdir() const { return workdir_; }
    QString imgs() const { return workdir_ + "/imgs"; }
    QString output() const { return workdir_ + "/output_imgs"; }

    // One batch as the button runs it, in this process: its log.
    QStringList batch();
    // What `work` logs, run as a batch is, with the same checks around it.
    QStringList logged(const std::function<void()> &work, const QString &what);
    // `program` (the batch runner) on the working directory with `flags`,
    // its standard output into `log`, run to its end: how it ended.
    QProcess::ExitStatus run_process(const QString &program, const QStringList &flags, const QString &log);

    // Checks the file system before or after a batch, `when` saying which;
    // never while a batch holds a file open for writing (fusefat writes its
    // table of clusters once the file is closed).
    virtual void check(const QString &when) { (void)when; }
    // The file system refused one of the case's own writes (a rewrite the
    // case makes, say): a failure, but where the driver is known to refuse
    // writes into existing files.
    virtual void refused(const QString &what);
    // Empties imgs/ and output_imgs/ for a case to start over; on a stick, a
    // fresh image.
    virtual void start_over();

protected:
    void set_workdir(const QString &workdir) { workdir_ = workdir; }

private:
    QString workdir_;
    int batches_ = 0;
};

// A stick's image, made afresh, mounted on `mount_point` and made the
// working directory.
class Stick : public Batches
{
public:
    Stick(const QString &kind, const QString &scratch);
    ~Stick() override;

    bool mounted() const { return image_ && image_->mounted(); }
    QString why_not() const { return image_ ? image_->why_not() : QString(); }
    // What the driver did wrong in this case: empty when nothing.
    const QString &fault() const { return fault_; }
    int checks() const { return checks_; }

    void check(const QString &when) override;
    void refused(const QString &what) override;
    void start_over() override;
    // Checks the image once more, and again once unmounted.
    void finish(const QString &when);
    // Whether an image could not be unmounted at once (a file still open
    // on it), so was not checked once unmounted.
    bool unmounted_apart() const { return unmounted_apart_; }

private:
    void mount();

    QString kind_, scratch_, fault_;
    int images_ = 0, checks_ = 0;
    qint64 driver_said_ = 0;  // how much of the driver's log was read
    bool unmounted_apart_ = false;
    std::unique_ptr<MountedImage> image_;
};

// Runs `a_case` on a fresh image of `kind` ("vfat" or "exfat") made in
// `scratch`, as described at the top; false when the image could not be
// mounted here and the test is skipped, saying why. A case that fails on
// two images in a row the driver was at fault on counts as failed.
bool on_fresh_stick(const QString &kind, const QString &scratch, const std::function<void(Batches &)> &a_case);

// Runs `a_case` on a real file system of `kind`, made in `scratch`, made the
// working directory with imgs/ and output_imgs/: "vfat" and "exfat" as
// on_fresh_stick() runs them; "sshfs" (a folder of `scratch` through a sshd
// of its own), "ext4-128" and "btrfs" (an image loop-mounted) plainly, their
// drivers being the kernel's or a sound one. False when it cannot be had
// here and the test is skipped, saying why.
bool on_file_system(const QString &kind, const QString &scratch, const std::function<void(Batches &)> &a_case);
