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
    FileId id;
    try {
        id = file_id(path);
    } catch (const FileError &) {
        return;  // gone already: nothing of this batch stands there
    }
    if (id.inode_lasts)
        inodes_.insert({id.device, id.inode});
    written_.insert(path.filename().native());
    if (listed_)
        listed_->insert(path.filename().native());
}

bool OutputNames::taken(const NativePath &path) const
{
    const Native name = path.filename().native();
    if (given_.count(name) > 0)
        return true;
    if (written_.empty())
        return false;
    // The file system's own lookup says whether anything holds the name, in
    // whatever spelling it matched (letter case, where it folds it).
    FileId id;
    try {
        id = file_id(path);
    } catch (const FileError &) {
        return false;  // nothing there, or nothing this batch could have written
    }
    if (id.inode_lasts)
        return inodes_.count({id.device, id.inode}) > 0;
    // Where inode numbers do not last (FAT, exFAT, FUSE), neither they nor
    // times tell the file that holds a name (FUSE keeps what it looked up a
    // while, under each spelling on its own), but a folder's listing does:
    // a name listed as it is spelled is that very entry's, and none of this
    // batch's unless it gave that name. A name held under another spelling
    // is taken to be this batch's, and so is every name held in a folder
    // that does not list this batch's names as they were given.
    if (!listed_) {
        listed_.emplace();
        if (folder_) {
            for (const NativePath &entry : folder_->list())
                listed_->insert(entry.native());
        }
        as_given_ = folder_ && std::all_of(written_.begin(), written_.end(), [&](const Native &ours) {
            return listed_->count(ours) > 0;
        });
    }
    return !as_given_ || listed_->count(name) == 0;
}
