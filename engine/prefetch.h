#pragma once

#include "picture.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

// Prepares the pictures a batch will come to next on a second thread, while
// the batch handles the current one, so that decoding one picture overlaps
// encoding the one before. It only reads: the batch still checks, decides,
// writes and logs every file itself and in order, and takes a prepared
// result only when the file is unchanged since it was read and the result
// has the size and encoding the batch asks for.
class Prefetcher
{
public:
    // Starts the second thread; target is the width of this batch.
    explicit Prefetcher(int target);
    // Stops the thread and drops whatever was prepared.
    ~Prefetcher();
    Prefetcher(const Prefetcher &) = delete;
    Prefetcher &operator=(const Prefetcher &) = delete;

    // Queues the files of a folder the walk has just listed, in listing order.
    void plan_folder(const QString &folder);

    // The batch has come to this file: the thread lets go of it and moves on
    // to the ones after it.
    void now_at(const QString &path);

    // Whether a prepared result for this file is waiting.
    bool has_prepared(const QString &path);

    // A prepared result for this file, size and encoding, if there is one.
    static std::optional<QByteArray> take(const QString &path, int width, int height, Encoding encoding);

    struct State;

private:
    std::unique_ptr<State> state_;
};
