#pragma once

#include "qt_printing.h"

#include <QString>
#include <QStringList>

// Captures everything written to standard output (file descriptor 1) while
// it lives, including output of code that writes to stdout directly.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Stops capturing (once) and returns the raw bytes written meanwhile.
    QByteArray finish();

private:
    int saved_fd_ = -1;
    int capture_fd_ = -1;
    QByteArray bytes_;
    bool finished_ = false;
};

// One record of the output: a framed log line's text, or a bare error line
// prefixed with "ERROR ". On Windows, where paths show with '\\' between
// their names, records show them with '/' as Qt writes them, so that one
// expectation serves both systems.
QStringList log_records(const QByteArray &output);

// Runs f with stdout captured and returns its records.
template <typename F>
QStringList capture_log(F &&f)
{
    StdoutCapture capture;
    f();
    return log_records(capture.finish());
}
