#include "mounts.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs `program`; its exit code (-1 when it did not start, crashed or took
// longer than `timeout_ms`), with what it wrote to either channel.
int run_for_output(const QString &program, const QStringList &arguments, int timeout_ms, QByteArray *said,
                   QProcess::ProcessChannelMode channels)
{
    QProcess process;
    process.setProcessChannelMode(channels);
    process.start(program, arguments);
    const bool ended = process.waitForFinished(timeout_ms) && process.exitStatus() == QProcess::NormalExit;
    if (said)
        *said = process.readAllStandardOutput().trimmed();
    if (!ended) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return process.exitCode();
}

// Whether a process runs whose command line holds `text`: the FUSE driver
// of a mount, which names its mount point.
bool runs_with(const QByteArray &text)
{
    const QStringList processes = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : processes) {
        if (pid.toInt() <= 0)
            continue;
        QFile cmdline("/proc/" + pid + "/cmdline");
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').contains(text))
            return true;
    }
    return false;
}

// Whether a file system is mounted on `folder` (by /proc/self/mountinfo).
bool mounted_on(const QString &folder)
{
    QFile mountinfo("/proc/self/mountinfo");
    if (!mountinfo.open(QIODevice::ReadOnly))
        return false;
    const QByteArray at = QFile::encodeName(folder);
    for (const QByteArray &line : mountinfo.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4] == at)
            return true;
    }
    return false;
}

bool root_with_fuse()
{
    return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0;
}

}  // namespace

bool run_tool(const QString &program, const QStringList &arguments, int timeout_ms, QByteArray *said)
{
    return run_for_output(program, arguments, timeout_ms, said, QProcess::SeparateChannels) == 0;
}

MountedImage::MountedImage(const QString &kind, const QString &image, const QString &mount_point)
    : kind_(kind), image_(image), mount_point_(mount_point)
{
    QDir().mkpath(mount_point);
    QFile::remove(image);
    const bool fuse = kind == "vfat" || kind == "exfat";
    if (fuse ? !root_with_fuse() : ::geteuid() != 0) {
        why_not_ = "cannot mount " + kind + " here: needs root" + (fuse ? " and /dev/fuse" : "");
        return;
    }
    const QString size = kind == "btrfs" ? "128M" : kind == "ext4-128" ? "16M" : "32M";
    if (!run_tool("truncate", {"-s", size, image})) {
        why_not_ = "cannot make an image file here";
        return;
    }
    if (kind == "vfat") {
        if (!run_tool("mkfs.vfat", {"-n", "STICK", image})) {
            why_not_ = "cannot make a FAT image: mkfs.vfat (dosfstools) missing?";
            return;
        }
        // In the foreground, so that what it says of its failures is kept.
        // With the kernel's cache kept across opens (kernel_cache), as the
        // kernel's own FAT keeps it: otherwise each open drops what another
        // handle of the file had read, and that handle's next read from the
        // start is served by fusefat from where its last one ended, past the
        // file's end (the cluster's slack, or EPERM once the chain ends):
        // under load, one case in a hundred read a PNG that way (an unknown
        // format, or a PNG that changed), and one in five met it unseen.
        driver_ = std::make_unique<QProcess>();
        driver_->setProcessChannelMode(QProcess::MergedChannels);
        driver_->setStandardOutputFile(image + ".log");
        driver_->start("fusefat", {"-f", "-o", "rw+,kernel_cache", image, mount_point});
        bool up = driver_->waitForStarted(20000);
        for (int wait = 0; up && !mounted_on(mount_point) && wait < 2000; ++wait) {
            up = driver_->state() == QProcess::Running;
            QThread::msleep(10);
        }
        if (!up || !mounted_on(mount_point)) {
            why_not_ = "cannot mount a FAT image: fusefat missing, or FUSE refused";
            return;
        }
    } else if (kind == "exfat") {
        if (!run_tool("mkfs.exfat", {"-L", "STICK", image})) {
            why_not_ = "cannot make an exFAT image: mkfs.exfat (exfatprogs) missing?";
            return;
        }
        QByteArray device;
        if (!run_tool("losetup", {"-f", "--show", image}, 20000, &device) || device.isEmpty()) {
            why_not_ = "cannot set up a loop device for the exFAT image here";
            return;
        }
        loop_ = QString::fromLocal8Bit(device);
        if (!run_tool("mount.exfat-fuse", {loop_, mount_point}, 20000)) {
            why_not_ = "cannot mount an exFAT image: exfat-fuse missing, or FUSE refused";
            return;
        }
    } else {
        const bool made = kind == "btrfs" ? run_tool("mkfs.btrfs", {"-q", image}, 60000)
                                          : run_tool("mkfs.ext4", {"-q", "-I", "128", image}, 60000);
        if (!made) {
            why_not_ = kind == "btrfs" ? "cannot make a btrfs image: mkfs.btrfs (btrfs-progs) missing?"
                                       : "cannot make an ext4 image: mkfs.ext4 (e2fsprogs) missing?";
            return;
        }
        if (!run_tool("mount", {"-o", "loop", image, mount_point}, 60000)) {
            why_not_ = "cannot loop-mount a " + kind + " image here";
            return;
        }
    }
    mounted_ = mount_point;
}

bool MountedImage::unmount()
{
    if (mounted_.isEmpty())
        return false;
    const QByteArray at = QFile::encodeName(mounted_);
    mounted_.clear();
    if (::umount2(at.constData(), 0) != 0) {
        ::umount2(at.constData(), MNT_DETACH);
        return false;
    }
    if (driver_)
        return driver_->waitForFinished(10000);
    if (kind_ != "exfat")
        return true;
    for (int wait = 0; wait < 1000; ++wait) {
        if (!runs_with(at))
            return true;
        QThread::msleep(10);
    }
    return false;
}

MountedImage::~MountedImage()
{
    if (!mounted_.isEmpty())
        ::umount2(QFile::encodeName(mounted_).constData(), MNT_DETACH);
    // Once a file still held open on it is let go of (or ended with it).
    if (driver_ && driver_->state() != QProcess::NotRunning)
        driver_->waitForFinished(3000);
    // Let go of at once, or once FUSE has let go of it.
    if (!loop_.isEmpty())
        run_tool("losetup", {"-d", loop_});
}

QString MountedImage::damage() const
{
    if (kind_ != "vfat" && kind_ != "exfat")
        return {};
    // fsck.exfat reads the loop device, through which exfat-fuse writes;
    // fusefat writes the image file itself.
    const QString program = kind_ == "vfat" ? "fsck.vfat" : "fsck.exfat";
    QByteArray said;
    const int code = run_for_output(program, {"-n", kind_ == "vfat" ? image_ : loop_}, 60000, &said,
                                    QProcess::MergedChannels);
    if (code == 0)
        return {};
    QStringList lines = QString::fromLocal8Bit(said).split('\n', Qt::SkipEmptyParts);
    // Its banner ("fsck.fat 4.2 (2021-01-31)", "exfatprogs version : ...") says nothing of the image.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString &line) {
                                   return line.startsWith("fsck.fat ") || line.startsWith("exfatprogs version");
                               }),
                lines.end());
    bool complaint = code < 0;
    const QRegularExpression not_yet_freed("^Reclaimed \\d+ unused clusters? \\(\\d+ bytes\\)\\.$");
    for (QString &line : lines) {
        line = line.trimmed();
        const bool said_nothing_wrong = line == "Leaving filesystem unchanged." || line.startsWith(image_ + ":")
            || (!mounted_.isEmpty() && not_yet_freed.match(line).hasMatch());
        complaint = complaint || !said_nothing_wrong;
    }
    if (!complaint)
        return {};
    return program + " -n (exit " + QString::number(code) + "): " + lines.join(" | ");
}

QStringList MountedImage::driver_failures(qint64 from, qint64 *to) const
{
    QStringList failures;
    QFile log(image_ + ".log");
    if (!driver_ || !log.open(QIODevice::ReadOnly) || !log.seek(from)) {
        *to = from;
        return failures;
    }
    const QByteArray said = log.readAll();
    *to = from + said.size();
    // It writes why on the line before: a name looked up that is not there
    // ("find file error") and a folder removed that still holds an entry
    // ("directory not empty", as FUSE hides a deleted file that is still
    // open) are answers, not failures.
    static const QRegularExpression marker("(?:^|[^-])-- (\\d+)");
    const QList<QByteArray> lines = said.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromLocal8Bit(lines[i]);
        // A read that ran into the end of a file's clusters: a sound read
        // stops at the file's size, so what it gave is not the file's.
        if (line.contains("read_data() error: EOC reached"))
            failures << "a read past the end of a file (\"" + line.trimmed() + "\", after \""
                    + (i > 0 ? QString::fromLocal8Bit(lines[i - 1]).trimmed() : QString()) + "\")";
        // The error it wrote last before, as what it gave up on.
        QString reason = i > 0 ? QString::fromLocal8Bit(lines[i - 1]).trimmed() : QString();
        for (int back = i - 1; back >= 0 && back >= i - 6; --back) {
            if (lines[back].contains("error") || lines[back].contains("not empty")) {
                reason = QString::fromLocal8Bit(lines[back]).trimmed();
                break;
            }
        }
        for (auto found = marker.globalMatch(line); found.hasNext();) {
            const QString number = found.next().captured(1);
            // Line 25 is getattr's, for a name that is not there; its threads
            // write at once, so the line before may be another's.
            if (number != "25" && !reason.contains("find file error") && !reason.contains("directory not empty"))
                failures << "it gave up at its line " + number + ", after \"" + reason + "\"";
        }
    }
    return failures;
}

SshfsMount::SshfsMount(const QString &keys, const QString &exported, const QString &mount_point)
{
    if (!root_with_fuse()) {
        why_not_ = "cannot mount sshfs here: needs root and /dev/fuse";
        return;
    }
    if (::access("/usr/sbin/sshd", X_OK) != 0 || !run_tool("sh", {"-c", "command -v sshfs"})) {
        why_not_ = "cannot mount sshfs here: sshd (openssh-server) or sshfs missing";
        return;
    }
    for (const QString &folder : {keys, exported, mount_point, QStringLiteral("/run/sshd")})
        QDir().mkpath(folder);
    if (!run_tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys + "/host"})
        || !run_tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", keys + "/user"})
        || !QFile::copy(keys + "/user.pub", keys + "/authorized_keys")) {
        why_not_ = "cannot make keys for sshd: ssh-keygen failed";
        return;
    }
    // A free port on the loopback address, found by binding to port 0.
    for (int attempt = 0; attempt < 3 && mounted_.isEmpty(); ++attempt) {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            if (probe >= 0)
                ::close(probe);
            continue;
        }
        const QString port = QString::number(ntohs(address.sin_port));
        ::close(probe);
        QFile config(keys + "/sshd_config");
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            break;
        config.write(QStringLiteral("ListenAddress 127.0.0.1\nPort %1\nHostKey %2/host\nPidFile %2/sshd.pid\n"
                                    "AuthorizedKeysFile %2/authorized_keys\nPermitRootLogin prohibit-password\n"
                                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                                    "StrictModes no\nSubsystem sftp internal-sftp\n")
                         .arg(port, keys)
                         .toUtf8());
        config.close();
        if (!run_tool("/usr/sbin/sshd", {"-f", keys + "/sshd_config"}))
            continue;
        pid_file_ = keys + "/sshd.pid";
        for (int wait = 0; wait < 50 && mounted_.isEmpty(); ++wait) {
            if (run_tool("sshfs", {"-o", "IdentityFile=" + keys + "/user,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
                                   "BatchMode=yes,port=" + port,
                                   "root@127.0.0.1:" + exported, mount_point}))
                mounted_ = mount_point;
            else
                QThread::msleep(100);
        }
        if (mounted_.isEmpty())
            stop_sshd();
    }
    if (mounted_.isEmpty())
        why_not_ = "cannot mount sshfs from a sshd on 127.0.0.1 here";
}

SshfsMount::~SshfsMount()
{
    if (!mounted_.isEmpty())
        ::umount2(QFile::encodeName(mounted_).constData(), MNT_DETACH);
    stop_sshd();
}

void SshfsMount::stop_sshd()
{
    if (pid_file_.isEmpty())
        return;
    QFile file(pid_file_);
    const pid_t pid = file.open(QIODevice::ReadOnly) ? pid_t(file.readAll().trimmed().toLong()) : 0;
    if (pid > 0)
        ::kill(pid, SIGTERM);
    pid_file_.clear();
}
