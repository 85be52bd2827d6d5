/*
 * Points descriptor 1 at a temporary file, then puts the old target back and reads the file from
 * its start. Working on the descriptor catches output that bypasses stdio as well. The bytes
 * gathered are later cut into records by a separate function that needs no live capture.
 */
#include "stdout_capture.h"

#include <QDir>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace {

// An unnamed file to hold what is captured: gone once it is closed.
int capture_file()
{
#ifdef _WIN32
    const std::wstring name = QDir::toNativeSeparators(QDir::tempPath()).toStdWString() + L"\\quorvel-stdout-"
        + std::to_wstring(GetCurrentProcessId()) + L".log";
    // Binary, like the descriptor it stands in for on Linux: the log's own
    // line ends are what tests compare.
    return _wopen(name.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
#else
    char name[] = "/tmp/quorvel-stdout-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0)
        unlink(name);
    return fd;
#endif
}

}  // namespace

StdoutCapture::StdoutCapture()
{
    // Text still buffered from before would otherwise land in the capture.
    std::fflush(stdout);
    capture_fd_ = capture_file();
    if (capture_fd_ < 0)
        throw std::runtime_error("cannot create a capture file");
    saved_fd_ = dup(1);
    dup2(capture_fd_, 1);
}

StdoutCapture::~StdoutCapture()
{
    finish();
}

QByteArray StdoutCapture::finish()
{
    if (finished_)
        return bytes_;
    // The destructor calls this again after an explicit call; the flag keeps the descriptors from
    // being closed twice.
    finished_ = true;
    // Must come before descriptor 1 is restored, or buffered text would miss the capture.
    std::fflush(stdout);
    dup2(saved_fd_, 1);
    close(saved_fd_);
    // The duplicated descriptors share one offset, which writing left at the end.
    lseek(capture_fd_, 0, SEEK_SET);
    char buffer[65536];
    int n = 0;
    while ((n = int(read(capture_fd_, buffer, sizeof buffer))) > 0)
        bytes_.append(buffer, n);
    close(capture_fd_);
    return bytes_;
}

QStringList log_records(const QByteArray &output)
{
#ifdef _WIN32
    const QString text = QString::fromUtf8(output).replace(QLatin1Char('\\'), QLatin1Char('/'));
#else
    const QString text = QString::fromUtf8(output);
#endif
    QStringList records;
    int pos = 0;
    while (pos < text.size()) {
        if (text.midRef(pos).startsWith(QLatin1String("---- "))) {
            // For "---- a----\r\n\n", end is 6, the record is "a" and the next search starts at
            // 13.
            const int end = text.indexOf(QLatin1String("----\r\n\n"), pos + 5);
            if (end < 0)
                throw std::runtime_error("unterminated log line in captured output");
            records << text.mid(pos + 5, end - pos - 5);
            pos = end + 7;
        } else {
            int end = text.indexOf(QLatin1Char('\n'), pos);
            if (end < 0)
                end = text.size();
            // An empty line still gives a record, "ERROR " alone.
            records << QStringLiteral("ERROR ") + text.mid(pos, end - pos);
            pos = end + 1;
        }
    }
    return records;
}
