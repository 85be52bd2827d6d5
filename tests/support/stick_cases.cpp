/*
 * Runs test cases on freshly mounted file systems and sorts failures of the code under test from
 * faults of the driver. Batches puts a check before and after each piece of work, and Stick makes
 * that check real and keeps the first fault it meets. run_once() runs a case on a Stick with its
 * GoogleTest failures held back in a Run, so that on_fresh_stick() can weigh failures against
 * fault before it reports them or runs the case again. Counts gather in one Tally, printed after
 * the last test. on_file_system() sends the other kinds through a plain Batches, whose failures
 * reach the test directly.
 */
#include "stick_cases.h"

#include "batch.h"
#include "native_paths.h"
#include "settings.h"
#include "stdout_capture.h"

#include <QDir>
#include <cstdio>
#include <exception>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

QStringList Batches::batch()
{
    return logged([] { run_batch(); }, "a batch");
}

QStringList Batches::logged(const std::function<void()> &work, const QString &what)
{
    // The counter is shared with run_process(), so a number in a fault message names one piece of
    // work within the case, whichever way it was run.
    const QString number = QString::number(++batches_);
    check("before batch " + number + " (" + what + ")");
    const QStringList log = capture_log(work);
    check("after batch " + number + " (" + what + ")");
    return log;
}

QProcess::ExitStatus Batches::run_process(const QString &program, const QStringList &flags, const QString &log)
{
    const QString number = QString::number(++batches_), what = "batch_runner " + flags.join(' ');
    check("before batch " + number + " (" + what + ")");
    QProcess batch;
    batch.setStandardOutputFile(log);
    batch.start(program, QStringList{workdir_} << flags);
    // A program that cannot be started fails at once, without the wait of 600000 ms. Both cases
    // are returned as CrashExit, so a caller needs to look for NormalExit only.
    const bool ended = batch.waitForStarted() && batch.waitForFinished(600000);
    EXPECT_TRUE(ended) << what.toStdString() << " did not end in ten minutes";
    check("after batch " + number + " (" + what + ")");
    return ended ? batch.exitStatus() : QProcess::CrashExit;
}

void Batches::refused(const QString &what)
{
    ADD_FAILURE() << what.toStdString();
}

void Batches::start_over()
{
    for (const QString &folder : {imgs(), output()}) {
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder)) << folder.toStdString();
    }
}

// The mounting is in a function of its own because ASSERT_TRUE returns from the function it stands
// in, which does not compile in a constructor.
Stick::Stick(const QString &kind, const QString &scratch) : Batches(scratch + "/stick"), kind_(kind), scratch_(scratch)
{
    mount();
}

Stick::~Stick() = default;

void Stick::mount()
{
    // The old image has to go before the new one is made on the same folder; the assignment below
    // would build the new one first and destroy the old one after.
    image_.reset();
    // The position belongs to the old image's log, and a new image starts a new one.
    driver_said_ = 0;
    // The count gives each image of this Stick its own file: vfat-1.img, then vfat-2.img after a
    // start_over().
    image_ = std::make_unique<MountedImage>(kind_, scratch_ + "/" + kind_ + "-" + QString::number(++images_) + ".img",
                                            workdir());
    if (!image_->mounted())
        return;
    init_settings(native(workdir()));
    for (const QString &folder : {imgs(), output()})
        ASSERT_TRUE(QDir().mkpath(folder)) << folder.toStdString();
}

void Stick::check(const QString &when)
{
    // Only the first fault is kept, since later damage may merely follow from it. why_not() is
    // asked here, not mounted(), because finish() also checks after it has unmounted the image.
    if (!fault_.isEmpty() || !image_ || !image_->why_not().isEmpty())
        return;
    ++checks_;
    // Reading starts where the last check stopped and moves the mark on, so a failure is put down
    // to the check that first saw it.
    const QStringList failed = image_->driver_failures(driver_said_, &driver_said_);
    if (!failed.isEmpty()) {
        fault_ = "fusefat failed " + QString::number(failed.size()) + " times, seen " + when + " (the first: "
            + failed.first() + ")";
        return;
    }
    const QString damage = image_->damage();
    if (!damage.isEmpty())
        fault_ = "the image was damaged " + when + ": " + damage;
}

void Stick::refused(const QString &what)
{
    // This records a fault without failing the case: if nothing else fails, the case still passes.
    if (fault_.isEmpty())
        fault_ = "the driver refused a write into an existing file: " + what;
}

void Stick::finish(const QString &when)
{
    if (!image_ || !image_->mounted())
        return;
    check(when);
    // Once unmounted, fusefat has marked free every cluster it let go of:
    // any still in use belongs to no file.
    if (image_->unmount())
        check(when + ", once unmounted");
    else
        unmounted_apart_ = true;
}

void Stick::start_over()
{
    // The old image is checked before mount() replaces it. Its fault, if any, stays with the case,
    // as fault_ is not cleared.
    finish("as the case started over");
    mount();
    ASSERT_TRUE(mounted()) << why_not().toStdString();
}

namespace {

// What the stick cases of this test program met, summed up once they have
// all run.
struct Tally
{
    int cases = 0;      // cases run on a stick
    int faulted = 0;    // runs of them in which the driver was at fault
    int run_again = 0;  // cases that failed on a damaged image and ran again
    int undecided = 0;  // cases that failed where the driver was at fault both times
};

Tally &tally()
{
    // Made on first use and shared by all cases of the program, whatever order the globals are
    // initialised in.
    static Tally counts;
    return counts;
}

class TallyPrinter : public ::testing::Environment
{
public:
    void TearDown() override
    {
        const Tally &t = tally();
        // A program that ran no case on a stick prints no summary.
        if (t.cases == 0)
            return;
        std::printf("stick images: %d cases; the driver was at fault in %d runs of them; %d cases failed where it "
                    "was and ran again on a fresh image; %d failed where it was both times, and count as failed\n",
                    t.cases, t.faulted, t.run_again, t.undecided);
        std::fflush(stdout);
    }
};

// Initialising this global registers the printer before main() runs; GoogleTest then owns and
// deletes it.
[[maybe_unused]] ::testing::Environment *const tally_printer = ::testing::AddGlobalTestEnvironment(new TallyPrinter);

// How often the kernel's caches were dropped since it started, by anyone on
// the machine (FUSE then numbers a stick's files afresh).
long long kernel_cache_drops()
{
    QFile vmstat("/proc/vmstat");
    long long drops = 0;
    if (vmstat.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : vmstat.readAll().split('\n')) {
            // With "drop_pagecache 2" and "drop_slab 3" the sum is 5. Only the difference between
            // two readings is used, and where the file cannot be opened both are 0.
            if (line.startsWith("drop_pagecache ") || line.startsWith("drop_slab "))
                drops += line.mid(line.indexOf(' ') + 1).toLongLong();
        }
    }
    return drops;
}

// One run of a case on a fresh image, its failures held back.
struct Run
{
    ::testing::TestPartResultArray results;
    QString why_not;  // the image could not be mounted
    QString fault;    // what the driver did wrong, if anything
    int checks = 0;
    bool unmounted_apart = false;
    long long drops = 0;  // of the kernel's caches, meanwhile

    bool failed() const
    {
        // A skip does not count as a failure here, so a case that skips itself is not run again.
        for (int i = 0; i < results.size(); ++i) {
            if (results.GetTestPartResult(i).failed())
                return true;
        }
        return false;
    }

    // How the image fared, in a few words.
    std::string fared() const
    {
        // A case with one batch and no fault has 4 checks: before the batch, after it, at the end,
        // and once unmounted.
        std::string said = fault.isEmpty() ? "the driver was at fault at none of " + std::to_string(checks) + " checks"
                                                 + (unmounted_apart ? " (the image could not be unmounted at once "
                                                                      "to be checked so)"
                                                                    : ", the last once unmounted")
                                           : "the driver was at fault: " + fault.toStdString();
        if (drops > 0)
            said += "; the kernel's caches were dropped " + std::to_string(drops) + " times meanwhile";
        return said;
    }
};

void run_once(Run &run, const QString &kind, const QString &scratch, const std::function<void(Batches &)> &a_case)
{
    // Read before the image is mounted, so that drops during mounting count too.
    const long long drops = kernel_cache_drops();
    ::testing::ScopedFakeTestPartResultReporter held_back(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &run.results);
    // Declared after held_back, so it is destroyed first and failures raised while it is mounted
    // or torn down are still held back.
    Stick stick(kind, scratch);
    if (!stick.mounted()) {
        run.why_not = stick.why_not();
        return;
    }
    // A thrown exception becomes a held failure like any other, and finish() below still runs.
    try {
        a_case(stick);
    } catch (const std::exception &thrown) {
        ADD_FAILURE() << "the case threw: " << thrown.what();
    }
    // The last checks can still find a fault, so the results are copied only after them.
    stick.finish("at the end of the case");
    run.fault = stick.fault();
    run.checks = stick.checks();
    run.unmounted_apart = stick.unmounted_apart();
    run.drops = kernel_cache_drops() - drops;
}

// Reports a run's failures (and skips) as the test's own.
void report(const Run &run)
{
    for (int i = 0; i < run.results.size(); ++i) {
        const ::testing::TestPartResult &result = run.results.GetTestPartResult(i);
        const char *file = result.file_name() ? result.file_name() : "(unknown file)";
        // GTEST_SKIP() would return from this function at the first skip; this form goes on to the
        // remaining results and keeps the original file and line.
        if (result.skipped())
            GTEST_MESSAGE_AT_(file, result.line_number(), result.message(), ::testing::TestPartResult::kSkip);
        else if (result.failed())
            ADD_FAILURE_AT(file, result.line_number()) << result.message();
    }
}

// Skips the test that runs, saying why.
void skip(const std::string &why)
{
    // This marks the running test as skipped but does not end it: the callers return false, and
    // the test has to return on that.
    GTEST_MESSAGE_AT_(__FILE__, __LINE__, why.c_str(), ::testing::TestPartResult::kSkip);
}

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

bool on_fresh_stick(const QString &kind, const QString &scratch, const std::function<void(Batches &)> &a_case)
{
    Run first;
    run_once(first, kind, scratch, a_case);
    if (!first.why_not.isEmpty()) {
        skip(first.why_not.toStdString());
        return false;
    }
    Tally &t = tally();
    ++t.cases;
    const std::string on = "stick image, " + kind.toStdString() + ": ";
    t.faulted += !first.fault.isEmpty();
    // The first run settles the case if the driver did nothing wrong or the case passed in spite
    // of it. Only a failure together with a fault earns a second run.
    if (first.fault.isEmpty() || !first.failed()) {
        say(on + first.fared() + (first.failed() ? "; the case failed, and the fault is ours" : "; the case passed"));
        report(first);
        return true;
    }
    ++t.run_again;
    say(on + first.fared() + "; the case failed there, and runs again on a fresh image");
    for (int i = 0; i < first.results.size(); ++i) {
        if (first.results.GetTestPartResult(i).failed())
            say(std::string("  failed on the damaged image: ") + first.results.GetTestPartResult(i).summary());
    }
    Run second;
    // Each Stick numbers its images from 1, so a folder of its own keeps the second run's files
    // apart from the first's.
    run_once(second, kind, scratch + "/again", a_case);
    if (!second.why_not.isEmpty()) {
        skip(second.why_not.toStdString());
        return false;
    }
    // This counts runs, not cases: a case that fails with a fault both times adds 1 to cases, 2 to
    // faulted, and 1 each to run_again and undecided.
    t.faulted += !second.fault.isEmpty();
    if (second.fault.isEmpty() || !second.failed()) {
        say(on + "on the fresh image " + second.fared()
            + (second.failed() ? "; the case failed again, and the fault is ours" : "; the case passed"));
        report(second);
        return true;
    }
    // Not skipped: a case the driver is at fault in every time could then
    // never fail (fusefat loses the files of a folder it renames, their
    // clusters still in use, every time). Two faults of chance in a row
    // are rare here.
    ++t.undecided;
    say(on + "on the fresh image " + second.fared() + "; the case failed on both images the driver was at fault "
        + "on, and counts as failed");
    // Only the second run's failures become the test's own; those of the first were just printed.
    // True means that the case ran, not that it passed.
    report(second);
    return true;
}

bool on_file_system(const QString &kind, const QString &scratch, const std::function<void(Batches &)> &a_case)
{
    if (kind == "vfat" || kind == "exfat")
        return on_fresh_stick(kind, scratch, a_case);
    // Both owners live at function scope so that the mount outlasts a_case().
    std::unique_ptr<SshfsMount> sshfs;
    std::unique_ptr<MountedImage> image;
    QString mounted, why_not;
    if (kind == "sshfs") {
        sshfs = std::make_unique<SshfsMount>(scratch + "/keys", scratch + "/exported", scratch + "/remote");
        mounted = sshfs->mount_point();
        why_not = sshfs->why_not();
    } else {
        image = std::make_unique<MountedImage>(kind, scratch + "/" + kind + ".img", scratch + "/disk");
        mounted = image->mounted() ? image->mount_point() : QString();
        why_not = image->why_not();
    }
    // An empty path stands for "not mounted" with either kind of mount.
    if (mounted.isEmpty()) {
        skip(why_not.toStdString());
        return false;
    }
    Batches batches(mounted);
    init_settings(native(mounted));
    for (const QString &folder : {batches.imgs(), batches.output()}) {
        if (!QDir().mkpath(folder)) {
            // The file system is there, so this is a failure and not a skip, and true keeps the
            // caller from taking it for one.
            ADD_FAILURE() << "cannot make " << folder.toStdString();
            return true;
        }
    }
    a_case(batches);
    return true;
}
