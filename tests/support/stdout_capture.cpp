#include "stdout_capture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    char name[] = "/tmp/quorvel-stdout-XXXXXX";
    capture_fd_ = mkstemp(name);
    if (capture_fd_ < 0)
        throw std::runtime_error("cannot create a capture file");
    unlink(name);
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
    finished_ = true;
    std::fflush(stdout);
    dup2(saved_fd_, 1);
    close(saved_fd_);
    lseek(capture_fd_, 0, SEEK_SET);
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(capture_fd_, buffer, sizeof buffer)) > 0)
        bytes_.append(buffer, static_cast<int>(n));
    close(capture_fd_);
    return bytes_;
}

QStringList log_records(const QByteArray &output)
{
    const QString text = QString::fromUtf8(output);
    QStringList records;
    int pos = 0;
    while (pos < text.size()) {
        if (text.midRef(pos).startsWith(QLatin1String("---- "))) {
            const int end = text.indexOf(QLatin1String("----\r\n\n"), pos + 5);
            if (end < 0)
                throw std::runtime_error("unterminated log line in captured output");
            records << text.mid(pos + 5, end - pos - 5);
            pos = end + 7;
        } else {
            int end = text.indexOf(QLatin1Char('\n'), pos);
            if (end < 0)
                end = text.size();
            records << QStringLiteral("ERROR ") + text.mid(pos, end - pos);
            pos = end + 1;
        }
    }
    return records;
}
