#pragma once

// What threads of a test saw, in the order they saw it, for the test to wait
// on and read afterwards.

#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <mutex>

class Events
{
public:
    void add(const QString &event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_ << event;
        changed_.notify_all();
    }
    // Waits (a minute at most) until the event has happened `count` times.
    bool wait_for(const QString &event, int count = 1)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return events_.count(event) >= count; });
    }
    QStringList list()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    QStringList events_;
};
