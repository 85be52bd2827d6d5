#pragma once

// Waiting for what the second thread prepares, for tests.

#include "test_hooks.h"

#include <QElapsedTimer>
#include <QThread>
#include <vector>

// Whether a result is waiting for every one of `files` within
// `milliseconds`, asked every 2 ms. `source` is a Prefetcher or a Pipeline.
template <typename Source>
bool prepared_within(Source &source, const std::vector<NativePath> &files, int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        bool all = true;
        for (const NativePath &file : files)
            all = all && has_prepared_for_testing(source, file);
        if (all)
            return true;
        QThread::msleep(2);
    }
    return false;
}
