#include "prefetch.h"

#include "content_check.h"
#include "imgs_press.h"
#include "paths.h"

#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vips/vips.h>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// What tells one version of a file from another.
struct FileId
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modified_ns = 0;
    bool valid = false;

    bool operator==(const FileId &o) const
    {
        return valid && o.valid && device == o.device && inode == o.inode && size == o.size
            && modified_ns == o.modified_ns;
    }
    bool operator!=(const FileId &o) const { return !(*this == o); }
};

FileId file_id(const QString &path)
{
    FileId id;
#ifdef Q_OS_UNIX
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return id;
    id.device = quint64(st.st_dev);
    id.inode = quint64(st.st_ino);
    id.size = qint64(st.st_size);
    id.modified_ns = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#else
    const QFileInfo info(path);
    if (!info.isFile())
        return id;
    id.inode = qHash(info.canonicalFilePath());
    id.size = info.size();
    id.modified_ns = info.lastModified().toMSecsSinceEpoch() * 1000000;
#endif
    id.valid = true;
    return id;
}

struct Planned
{
    quint64 sequence = 0;
    QString path;
};

struct Prepared
{
    quint64 sequence = 0;
    QString path;
    FileId id;
    int width = 0;
    int height = 0;
    Encoding encoding = Encoding::jpeg_best;
    QByteArray bytes;
};

// How many prepared results may wait; they are small encoded JPEGs.
constexpr std::size_t max_ready = 3;

// Does for one file what the batch will do, up to the encoded result, and
// nothing that changes a file. Returns nothing when the file is not one the
// batch will render, or when anything fails: the batch then works on it
// itself and reports what goes wrong.
std::optional<Prepared> prepare(const Planned &planned, int target)
{
    const QString &path = planned.path;
    const FileId before = file_id(path);
    if (!before.valid)
        return std::nullopt;
    try {
        // The content check may rename the file first; the resize step then
        // goes by the corrected name.
        const QString extension = corrected_extension(detect_type(path), split_extension(path).extension);
        const bool png = ImgsPress::astrcmp(extension, QStringLiteral(".png"));
        if (!png && !ImgsPress::astrcmp(extension, QStringLiteral(".jpg")))
            return std::nullopt;

        const PictureInfo info = read_picture_info(path);
        const RenderPlan plan = plan_render(path, info, target, png);
        Prepared prepared;
        prepared.sequence = planned.sequence;
        prepared.path = path;
        prepared.id = before;
        prepared.width = plan.width;
        prepared.height = plan.height;
        prepared.encoding = plan.encoding;
        prepared.bytes = render_fresh(path, info, prepared.width, prepared.height, prepared.encoding);
        if (file_id(path) != before)
            return std::nullopt;
        return prepared;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

}  // namespace

struct Prefetcher::State
{
    int target = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Planned> pending;
    std::deque<Prepared> ready;
    QString busy;  // the file the thread is reading now
    quint64 next_sequence = 0;
    bool stopping = false;
    std::unique_ptr<QThread> thread;

    void run()
    {
        mark_prefetch_thread();
        for (;;) {
            Planned planned;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The first file waiting is the one the batch will do itself
                // next; this thread takes the one after it, so both work at once.
                changed.wait(lock, [&] { return stopping || (pending.size() >= 2 && ready.size() < max_ready); });
                if (stopping)
                    break;
                planned = pending[1];
                pending.erase(pending.begin() + 1);
                busy = planned.path;
            }
            std::optional<Prepared> prepared = prepare(planned, target);
            {
                std::lock_guard<std::mutex> lock(mutex);
                busy.clear();
                if (prepared)
                    ready.push_back(std::move(*prepared));
            }
            changed.notify_all();
        }
        vips_thread_shutdown();
    }
};

namespace {
std::mutex active_mutex;
Prefetcher::State *active = nullptr;  // the batch's prefetcher, if one runs
}  // namespace

Prefetcher::Prefetcher(int target) : state_(std::make_unique<State>())
{
    state_->target = target;
    start_vips();
    // A QThread rather than a bare thread: Qt objects are used on it, and Qt
    // only cleans up after threads it started itself.
    state_->thread.reset(QThread::create([state = state_.get()] { state->run(); }));
    state_->thread->start();
    std::lock_guard<std::mutex> lock(active_mutex);
    active = state_.get();
}

Prefetcher::~Prefetcher()
{
    {
        std::lock_guard<std::mutex> lock(active_mutex);
        active = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->thread->wait();
}

void Prefetcher::plan_folder(const QString &folder)
{
    std::deque<Planned> files;
    try {
        for (const QString &child : list_folder(folder)) {
            if (QFileInfo(child).isFile())
                files.push_back({0, child});
        }
    } catch (const std::exception &) {
        return;  // the walk reports a folder it cannot list
    }
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (Planned &file : files) {
            file.sequence = state_->next_sequence++;
            state_->pending.push_back(std::move(file));
        }
    }
    state_->changed.notify_all();
}

void Prefetcher::now_at(const QString &path)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Let the thread finish with this file first: the batch may rename or
    // delete it, which must not meet an open handle.
    state_->changed.wait(lock, [&] { return state_->busy != path; });
    auto &pending = state_->pending;
    auto &ready = state_->ready;
    const auto planned = std::find_if(pending.begin(), pending.end(),
                                      [&](const Planned &p) { return p.path == path; });
    const auto prepared = std::find_if(ready.begin(), ready.end(),
                                       [&](const Prepared &p) { return p.path == path; });
    quint64 sequence = 0;
    if (planned != pending.end())
        sequence = planned->sequence + 1;  // the batch does this one itself
    else if (prepared != ready.end())
        sequence = prepared->sequence;
    else
        return;  // not planned, or nothing came of it
    // Whatever comes before this file is passed.
    while (!pending.empty() && pending.front().sequence < sequence)
        pending.pop_front();
    while (!ready.empty() && ready.front().sequence < sequence && ready.front().path != path)
        ready.pop_front();
    lock.unlock();
    state_->changed.notify_all();
}

bool Prefetcher::has_prepared(const QString &path)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::any_of(state_->ready.begin(), state_->ready.end(),
                       [&](const Prepared &p) { return p.path == path; });
}

std::optional<QByteArray> Prefetcher::take(const QString &path, int width, int height, Encoding encoding)
{
    std::lock_guard<std::mutex> active_lock(active_mutex);
    if (!active)
        return std::nullopt;
    const FileId id = file_id(path);
    std::optional<QByteArray> bytes;
    {
        std::lock_guard<std::mutex> lock(active->mutex);
        auto &ready = active->ready;
        for (auto it = ready.begin(); it != ready.end(); ++it) {
            if (it->id == id && it->width == width && it->height == height && it->encoding == encoding) {
                bytes = std::move(it->bytes);
                ready.erase(ready.begin(), it + 1);
                break;
            }
        }
    }
    active->changed.notify_all();
    return bytes;
}
