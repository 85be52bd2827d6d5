#include "output_names.h"

#include "paths.h"
#include "result_plan.h"

#include <QByteArray>
#include <QString>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <optional>

namespace {

using Native = NativePath::string_type;

Native native_text(const std::string &ascii)
{
    Native text;
    for (const char c : ascii)
        text += NativePath::value_type(c);
    return text;
}

// The name as text, or nothing when it is not text this can cut and give
// back byte for byte (on Linux, a name that is not UTF-8).
std::optional<QString> as_text(const Native &name)
{
#ifdef _WIN32
    return QString::fromStdWString(name);
#else
    const QByteArray bytes(name.data(), int(name.size()));
    const QString text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes)
        return std::nullopt;
    return text;
#endif
}

// How many of the platform's units `text` takes in a name.
std::size_t units(const QString &text)
{
#ifdef _WIN32
    return std::size_t(text.size());
#else
    return std::size_t(text.toUtf8().size());
#endif
}

// The longest beginning of `stem` that takes at most `room` units and ends
// between two characters as a reader sees them (never inside a UTF-8
// sequence, a surrogate pair, or between a letter and its accent); nothing
// when none does.
std::optional<Native> shortened(const Native &stem, std::size_t room)
{
    const std::optional<QString> text = as_text(stem);
    if (!text)
        return std::nullopt;
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, *text);
    std::size_t kept = 0;
    for (int at = characters.toNextBoundary(); at > 0; at = characters.toNextBoundary()) {
        const std::size_t size = units(text->left(at));
        if (size > room)
            break;
        kept = size;
    }
    if (kept == 0)
        return std::nullopt;
    return stem.substr(0, kept);
}

// "<stem> (<number>)<extension>", its stem shortened to fit when it must.
std::optional<Native> numbered(const Native &stem, const Native &extension, int number)
{
    const Native suffix = native_text(" (" + std::to_string(number) + ")");
    if (stem.size() + suffix.size() + extension.size() <= OutputNames::longest_name)
        return stem + suffix + extension;
    const std::optional<Native> cut
        = shortened(stem, OutputNames::longest_name - suffix.size() - extension.size());
    if (!cut)
        return std::nullopt;
    return *cut + suffix + extension;
}

}  // namespace

NativePath OutputNames::give(const ResultPlan &plan)
{
    const NativePath folder = plan.path.parent_path();
    const Native own = plan.path.filename().native();
    // A PNG's result has two names, the scaled PNG's and its JPEG's.
    const auto free = [&](const Native &name) {
        const NativePath path = folder / name;
        return !taken(path) && !(plan.png && taken(plan.jpeg(path)));
    };
    Native name = own;
    if (!free(own)) {
        const Native stem = split_extension(NativePath(own)).stem.native();
        const Native extension = own.substr(stem.size());
        int &number = numbered_.emplace(own, 1).first->second;
        for (;;) {
            const std::optional<Native> next = numbered(stem, extension, ++number);
            if (!next) {
#ifdef _WIN32
                const char *limit = " UTF-16 units";
#else
                const char *limit = " bytes";
#endif
                fail({"cannot write ", plan.path,
                      ": another picture of this batch has that name, and a name with a number after it does not "
                      "fit in ",
                      int(longest_name), limit, " without cutting a character in two"});
            }
            if (free(*next)) {
                name = *next;
                break;
            }
        }
    }
    given_.insert(name);
    if (plan.png)
        given_.insert(plan.jpeg(NativePath(name)).native());
    return folder / name;
}

void OutputNames::written(const NativePath &path)
{
    try {
        const FileId id = file_id(path);
        if (id.inode_lasts)
            inodes_.insert({id.device, id.inode});
        else
            by_size_.emplace(id.size, Written{id, path.filename().native()});
    } catch (const FileError &) {
        // Gone already: nothing of this batch stands there.
    }
}

bool OutputNames::taken(const NativePath &path) const
{
    if (given_.count(path.filename().native()) > 0)
        return true;
    if (inodes_.empty() && by_size_.empty())
        return false;
    // The file system's own lookup says which file holds the name, in
    // whatever spelling it matched (letter case, where it folds it).
    FileId id;
    try {
        id = file_id(path);
    } catch (const FileError &) {
        return false;  // nothing there, or nothing this batch could have written
    }
    if (id.inode_lasts)
        return inodes_.count({id.device, id.inode}) > 0;
    // Where inode numbers do not last (FAT, exFAT, FUSE), a file of this
    // batch is known by its size and times, and a name listed as it is
    // spelled is that very entry's. So a file that looks like one of ours is
    // one only when the name is not listed as it is spelled (another
    // spelling holds it), or when one of ours is not listed as it was given
    // (a folder that shows names otherwise than they were given): then it
    // is taken for ours.
    const auto [first, last] = by_size_.equal_range(id.size);
    const auto like = [&](const std::pair<const std::int64_t, Written> &entry) { return entry.second.id == id; };
    if (std::none_of(first, last, like))
        return false;
    if (!folder_)
        return true;
    std::set<Native> listed;
    for (const NativePath &name : folder_->list())
        listed.insert(name.native());
    if (listed.count(path.filename().native()) == 0)
        return true;
    return std::any_of(first, last, [&](const std::pair<const std::int64_t, Written> &entry) {
        return like(entry) && listed.count(entry.second.name) == 0;
    });
}
