#pragma once

// Locks that Clang's thread-safety analysis (-Wthread-safety) can follow:
// fields say which mutex guards them, functions say which they need held,
// and a build that touches a guarded field without its lock fails. Other
// compilers see plain locks; the annotations expand to nothing.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUORVEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUORVEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUORVEL_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) QUORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// A std::mutex the analysis knows as a lock (libstdc++'s own carries no
// annotations).
class CAPABILITY("mutex") Mutex
{
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock
{
public:
    explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &mutex_;
};

// A condition variable over a Mutex. Callers wait in a loop over their own
// condition, so that the analysis sees every guarded field read under the lock.
class CondVar
{
public:
    // Releases the mutex until notified (or woken spuriously), then holds it again.
    void wait(Mutex &mutex) REQUIRES(mutex)
    {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        changed_.wait(lock);
        lock.release();
    }
    // The same, woken at the latest after `timeout`.
    template <class Duration>
    void wait_for(Mutex &mutex, Duration timeout) REQUIRES(mutex)
    {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        changed_.wait_for(lock, timeout);
        lock.release();
    }
    void notify_all() { changed_.notify_all(); }

private:
    std::condition_variable changed_;
};
