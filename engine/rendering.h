#pragma once

#include "paths.h"
#include "picture.h"
#include "result_plan.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

// One picture from its path to the encoded result, on the calling thread.
// The file is opened here, and the file layer's failure to open it is a
// FileError; every failure of the picture itself is a PictureError.

// What the resize step needs of one picture.
struct Rendered
{
    FileId id;          // the version of the file that was read
    // A hash of the bytes read (InputFile::content_hash) where `id` cannot
    // prove them, on file systems whose inode numbers do not last (FAT,
    // exFAT, FUSE); 0 elsewhere.
    std::uint64_t content = 0;
    // The file had last changed a tick of its file system's clock (and the
    // margin) before it was opened, so that any change from then on shows
    // in its identity: only then does `id` prove which version was read.
    bool settled = false;
    PictureInfo info;
    RenderPlan plan;
    QByteArray bytes;   // the result, unless failure is set
    QString failure;    // why the picture could not be decoded, or empty
    // The path it was rendered for: its name as the content check leaves it.
    NativePath named;
    // `bytes`, already written and synced in the output folder for the
    // result planned as `written_for`, waiting for the name the batch gives
    // it (a lane writes ahead, see Prefetcher); or nothing.
    std::shared_ptr<WrittenFile> written;
    ResultPlan written_for;

    bool failed() const { return !failure.isEmpty(); }

    // The result, to be written. Throws PictureError: the failure to decode,
    // if there was one; else, when refused_as is given, "<refused_as>: <why>"
    // for a result too tall for a JPEG. Without refused_as a too tall result
    // is taken as it is (the scaled PNG of a PNG).
    const QByteArray &result(std::initializer_list<MessagePiece> refused_as = {}) const;
};

// The target width that keeps each picture's own width.
constexpr int own_width = 0;

// Opens the picture, reads its header, plans it for the target width (png:
// it goes by a .png name) and renders it; `settled` tells whether its
// identity proves the version read. Throws FileError when the file
// cannot be opened (vanished() when it is gone) and PictureError when its
// header or its plan is refused (picture.h). A failure to decode is kept in
// `failure` and thrown by result(), so that the caller can first say what
// it found.
Rendered render_now(const NativePath &path, int target, bool png);

// Renders a picture whose header is known with another size or encoding.
// Throws FileError when the file cannot be opened, PictureError otherwise.
QByteArray render_again(const NativePath &path, const PictureInfo &info, int width, int height, Encoding encoding);

// How much longer than its file system's clock resolution before it was
// opened a file must have last changed for its times to prove which version
// of it was read (see changes_would_show in files.h): file times come from a
// clock that may run a tick behind the one read here.
std::chrono::nanoseconds change_time_margin();

// Prepares a picture the batch has not come to yet, as render_now would for
// the name the content check will give it. Never throws. A file whose
// header is refused or that cannot be decoded comes back with `failure` set
// (its message may hold another thread's words). Gives nothing (and renders
// nothing) for a file that cannot be opened or read, whose name after the
// content check is not .jpg or .png, whose plan is refused, that changes
// while it is read, that changed too recently for its times to prove which
// version was read (change_time_margin() beyond its file system's clock
// resolution: on FAT, over two seconds), or whose decoder would hold more
// of the whole picture at once than `admit` allows: it is asked, before any
// pixel is decoded, for the bytes the decoder will hold
// (PictureInfo::whole_picture_bytes); those are held until render_ahead
// returns.
std::optional<Rendered> render_ahead(const NativePath &path, int target,
                                     const std::function<bool(qint64 bytes)> &admit);

// The same, allowing at most memory_budget bytes.
inline std::optional<Rendered> render_ahead(const NativePath &path, int target, qint64 memory_budget)
{
    return render_ahead(path, target, [memory_budget](qint64 bytes) { return bytes <= memory_budget; });
}
