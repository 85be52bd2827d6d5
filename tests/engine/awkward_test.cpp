// The files people really have, in one table: links, names in legacy
// encodings, long names and paths, FIFOs. Each row is checked by inventory:
// every entry's name, kind, mode and SHA-256, in and outside the working
// folders, before and after the batch. On Windows, which has no modes,
// FIFOs or names in bytes, and where Wine cannot make links as Windows does,
// the rows that need none of them run.

#include "batch.h"
#include "test_hooks.h"
#include "pictures.h"
#include "stdout_capture.h"
#include "workdir.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using Inventory = std::map<std::string, std::string>;  // relative path -> what stands there

#ifdef _WIN32
// What a whole result is in an inventory.
constexpr char result_entry[] = "file ";

// The system's own calls, through "\\?\": the C runtime's listing and
// std::filesystem stop at 260 characters.
std::string sha256_of(const std::wstring &path)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char buffer[65536];
    DWORD n = 0;
    while (file != INVALID_HANDLE_VALUE && ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
        hash.addData(buffer, int(n));
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return hash.result().toHex().toStdString();
}

void scan(const std::wstring &folder, const std::string &relative, Inventory &inventory)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << relative;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::string path = (relative.empty() ? "" : relative + "/") + QString::fromStdWString(name).toStdString();
        const std::wstring full = folder + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            inventory[path] = "link";
        } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            inventory[path] = "folder";
            scan(full, path, inventory);
        } else {
            inventory[path] = std::string(result_entry) + sha256_of(full);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

Inventory inventory_of(const QString &root)
{
    Inventory inventory;
    scan(L"\\\\?\\" + native(root).native(), "", inventory);
    return inventory;
}

// The deep folder of the long-path row: two levels of 200-character names,
// past the 260 characters of MAX_PATH.
std::string deep_folder()
{
    return "imgs/" + std::string(200, 'a') + "/" + std::string(200, 'b');
}
#else
constexpr char result_entry[] = "file 0644 ";

void scan(int folder, const std::string &relative, Inventory &inventory)
{
    DIR *dir = ::fdopendir(::dup(folder));
    ASSERT_NE(dir, nullptr);
    ::rewinddir(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        ASSERT_EQ(::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << path;
        if (S_ISDIR(st.st_mode)) {
            inventory[path] = "folder";
            const int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            scan(sub, path, inventory);
            ::close(sub);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target);
            inventory[path] = "link to " + std::string(target, std::size_t(n));
        } else if (S_ISREG(st.st_mode)) {
            const int fd = ::openat(folder, name.c_str(), O_RDONLY);
            QCryptographicHash hash(QCryptographicHash::Sha256);
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                hash.addData(buffer, int(n));
            ::close(fd);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
            inventory[path] = std::string("file ") + mode + " " + hash.result().toHex().toStdString();
        } else {
            inventory[path] = "other";
        }
    }
    ::closedir(dir);
}

Inventory inventory_of(const QString &root)
{
    Inventory inventory;
    const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
    scan(fd, "", inventory);
    ::close(fd);
    return inventory;
}

// The deep folder of the long-path row: 21 levels of 200-byte names.
std::string deep_folder()
{
    std::string path = "imgs";
    for (int i = 0; i < 21; ++i)
        path += "/" + std::string(200, char('a' + i));
    return path;
}
#endif

// 83 Chinese characters, two letters and ".jpg": a 255-byte name.
std::string long_name()
{
    std::string name;
    for (int i = 0; i < 83; ++i)
        name += "\xe5\x95\x86";  // 商
    return name + "ab.jpg";
}

struct AwkwardRow
{
    const char *label;
    std::function<void(const QString &root)> setup;
    int batches;
    bool banner;                      // ends with the banner, else "Unexpected error:"
    std::vector<std::string> logged;  // records that must be in the last batch's log; {in} and {out} are the folders
    int errors;                       // bare error lines in the last batch's log
    std::vector<std::string> unchanged;
    std::vector<std::string> results;  // whole JPEGs of mode 0644 afterwards
    std::vector<std::string> absent;
    // What another program does while the batch runs: test hooks set here
    // are cleared after the batch.
    std::function<void(const QString &root)> meanwhile = {};
    // Entries the batch (or the other program) may change beyond results
    // and output_imgs/; each pair: what stood at `first` before stands at
    // `second` after.
    std::vector<std::pair<std::string, std::string>> moved = {};
    std::vector<std::string> may_change = {};
};

void PrintTo(const AwkwardRow &row, std::ostream *out)
{
    *out << row.label;
}

// Puts a picture made with libvips at a path that may not be valid UTF-8,
// or too long for one system call.
void place(const QString &root, const std::string &relative, int width, int height, Kind kind = Kind::rgb,
           std::array<double, 3> colour = {200, 40, 40})
{
    const QString made = root + "/made" + (relative.substr(relative.size() - 4) == ".png" ? ".png" : ".jpg");
    make_picture(made, width, height, kind, 4, colour);
#ifdef _WIN32
    const std::filesystem::path target = native(root) / std::filesystem::u8path(relative);
    std::filesystem::create_directories(target.parent_path());
    ASSERT_TRUE(MoveFileExW(native(made).c_str(), target.c_str(), 0)) << relative;
#else
    int folder = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
    std::string rest = relative;
    for (std::size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1)) {
        const std::string part = rest.substr(0, slash);
        ::mkdirat(folder, part.c_str(), 0755);
        const int next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(folder);
        folder = next;
    }
    ASSERT_EQ(::renameat(AT_FDCWD, QFile::encodeName(made).constData(), folder, rest.c_str()), 0) << relative;
    ::close(folder);
#endif
}

#ifndef _WIN32
void link_at(const QString &root, const char *target, const std::string &relative)
{
    ASSERT_EQ(::symlink(target, (QFile::encodeName(root).toStdString() + "/" + relative).c_str()), 0) << relative;
}

void mkdir_at(const QString &root, const char *relative)
{
    ASSERT_TRUE(QDir(root).mkpath(QString::fromUtf8(relative)));
}
#endif

// A temporary that another batch is writing, for as long as this lives.
class LiveTemporary
{
public:
    explicit LiveTemporary(const QString &path)
    {
#ifdef _WIN32
        handle_ = CreateFileW(native(path).c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
#else
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
#endif
    }
    ~LiveTemporary()
    {
#ifdef _WIN32
        CloseHandle(handle_);
#else
        ::close(fd_);
#endif
    }

private:
#ifdef _WIN32
    HANDLE handle_;
#else
    int fd_;
#endif
};

// Another program's rename of `from` over `to`, replacing it.
void rename_over(const QString &from, const QString &to)
{
#ifdef _WIN32
    ASSERT_TRUE(MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_REPLACE_EXISTING));
#else
    ASSERT_EQ(::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()), 0);
#endif
}


const std::vector<AwkwardRow> rows = {
#ifndef _WIN32  // links, names in bytes, modes, FIFOs: Linux only (see above)
    {"a link in output_imgs to an input",
     [](const QString &r) { place(r, "imgs/photo.jpg", 2000, 1000); link_at(r, "../imgs/photo.jpg", "output_imgs/photo.jpg"); },
     1, true, {"图片尺寸修改为：780"}, 0, {"imgs/photo.jpg"}, {"output_imgs/photo.jpg"}, {}},
    {"a link in output_imgs to a file outside",
     [](const QString &r) {
         mkdir_at(r, "outside");
         place(r, "outside/victim.jpg", 300, 200);
         place(r, "imgs/a.jpg", 1000, 500);
         link_at(r, "../outside/victim.jpg", "output_imgs/a.jpg");
     },
     1, true, {"图片尺寸修改为：780"}, 0, {"outside/victim.jpg"}, {"output_imgs/a.jpg"}, {}},
    {"a dangling link in output_imgs",
     [](const QString &r) {
         mkdir_at(r, "outside");
         place(r, "imgs/d.jpg", 1000, 500);
         link_at(r, "../outside/new.jpg", "output_imgs/d.jpg");
     },
     1, true, {"图片尺寸修改为：780"}, 0, {}, {"output_imgs/d.jpg"}, {"outside/new.jpg"}},
    {"a dangling link as rename target",
     [](const QString &r) {
         mkdir_at(r, "outside");
         make_picture_as(".jpg", r + "/imgs/x.png", 1000, 500);
         link_at(r, "../outside/x_target.jpg", "imgs/x.jpg");
     },
     1, false, {"Unexpected error: cannot rename {in}/x.png to {in}/x.jpg: File exists"}, 0,
     {"imgs/x.png", "imgs/x.jpg"}, {}, {"outside/x_target.jpg", "output_imgs/x.jpg"}},
    {"GBK and Latin-1 names next to a U+FFFD name",
     [](const QString &r) {
         place(r, "imgs/caf\xe9.jpg", 1000, 500);
         place(r, "imgs/\xb2\xfa\xc6\xb7.png", 1000, 500, Kind::rgba);
         place(r, "imgs/\xff.jpg", 1000, 500, Kind::rgb, {250, 0, 0});
         place(r, "imgs/\xef\xbf\xbd.jpg", 1000, 500, Kind::rgb, {0, 0, 250});
     },
     1, true,
     {"文件目录: {in}/caf\\xe9.jpg", "文件目录: {in}/\\xb2\\xfa\xc6\xb7.png", "文件目录: {in}/\\xff.jpg",
      "文件目录: {in}/\xef\xbf\xbd.jpg", "输出目录：{out}/\\xff.jpg", "输出目录：{out}/\xef\xbf\xbd.jpg"},
     0, {"imgs/caf\xe9.jpg", "imgs/\xb2\xfa\xc6\xb7.png", "imgs/\xff.jpg", "imgs/\xef\xbf\xbd.jpg"},
     {"output_imgs/caf\xe9.jpg", "output_imgs/\xb2\xfa\xc6\xb7.jpg", "output_imgs/\xff.jpg", "output_imgs/\xef\xbf\xbd.jpg"}, {}},
#endif
    {"a 255-byte name processed twice",
     [](const QString &r) { place(r, "imgs/" + long_name(), 1000, 500); },
     2, true, {"图片尺寸修改为：780"}, 0, {"imgs/" + long_name()}, {"output_imgs/" + long_name()}, {}},
#ifndef _WIN32
    {"modes under umask 022",
     [](const QString &r) { place(r, "imgs/m.png", 780, 300, Kind::rgba); place(r, "imgs/w.jpg", 1000, 500); },
     1, true, {"图片格式修改为：jpg"}, 0, {}, {"imgs/m.jpg", "output_imgs/w.jpg"}, {"imgs/m.png"}},
    // A PNG read through a link is converted where the link stands: the
    // link goes, as a link, and the picture it leads to stays as it is.
    {"a link to a PNG at the width",
     [](const QString &r) {
         mkdir_at(r, "outside");
         place(r, "outside/lx.png", 780, 300, Kind::rgba);
         link_at(r, "../outside/lx.png", "imgs/lx.png");
     },
     1, true, {"图片格式修改为：jpg"}, 0, {"outside/lx.png"}, {"imgs/lx.jpg"}, {"imgs/lx.png"}},
    {"a FIFO at a picture's path",
     [](const QString &r) {
         ASSERT_EQ(::mkfifo((QFile::encodeName(r) + "/imgs/f.jpg").constData(), 0644), 0);
         place(r, "imgs/ok.jpg", 1000, 500);
     },
     1, true, {"图片尺寸修改为：780"}, 0, {"imgs/f.jpg"}, {"output_imgs/ok.jpg"}, {"output_imgs/f.jpg"}},
    {"a folder link that leads out",
     [](const QString &r) {
         mkdir_at(r, "outside/pics");
         place(r, "outside/pics/o.png", 1000, 500, Kind::rgba);
         place(r, "outside/pics/same.png", 780, 500, Kind::rgba);
         link_at(r, "../outside/pics", "imgs/ext");
     },
     1, true, {"ERROR cannot enter {in}/ext: the link leads out of {in}"}, 1,
     {"outside/pics/o.png", "outside/pics/same.png"}, {}, {"output_imgs/o.jpg", "outside/pics/same.jpg"}},
#endif
    {"a path longer than the system takes in one call",  // 4096 bytes on Linux, 260 characters on Windows
     [](const QString &r) { place(r, deep_folder() + "/deep.png", 1000, 500, Kind::rgba); },
     1, true, {"图片格式修改为：jpg"}, 0, {deep_folder() + "/deep.png"}, {"output_imgs/deep.jpg"}, {}},
#ifndef _WIN32
    {"output_imgs a link to imgs",
     [](const QString &r) {
         place(r, "imgs/photo.jpg", 2000, 1000);
         place(r, "imgs/exact.png", 780, 300, Kind::rgba);
         ASSERT_TRUE(QDir(r).rmdir("output_imgs"));
         link_at(r, "imgs", "output_imgs");
     },
     1, false, {"Unexpected error: cannot write into {out}: it leads into {in}, where the results would overwrite the pictures"},
     0, {"imgs/photo.jpg", "imgs/exact.png"}, {}, {"imgs/exact.jpg"}},
    {"output_imgs a link to a folder inside imgs",
     [](const QString &r) {
         place(r, "imgs/sub/photo.jpg", 2000, 1000);
         ASSERT_TRUE(QDir(r).rmdir("output_imgs"));
         link_at(r, "imgs/sub", "output_imgs");
     },
     1, false, {"Unexpected error: cannot write into {out}: it leads into {in}, where the results would overwrite the pictures"},
     0, {"imgs/sub/photo.jpg"}, {}, {}},
    {"output_imgs a link to a folder elsewhere",
     [](const QString &r) {
         place(r, "imgs/photo.jpg", 2000, 1000);
         mkdir_at(r, "elsewhere");
         ASSERT_TRUE(QDir(r).rmdir("output_imgs"));
         link_at(r, "elsewhere", "output_imgs");
     },
     1, true, {"图片尺寸修改为：780"}, 0, {"imgs/photo.jpg"}, {"elsewhere/photo.jpg"}, {}},
#endif
    // Another program puts a newer picture under the PNG's name just before
    // the in-place conversion deletes it: by renaming it over, or by
    // deleting and writing anew. The newer picture stays; the JPEG is made
    // from what was read.
    {"a newer PNG renamed over the one being converted",
     [](const QString &r) {
         place(r, "imgs/p.png", 780, 300, Kind::rgba);
         place(r, "newer.png", 1000, 500, Kind::rgba, {0, 0, 250});
     },
     1, true, {"图片格式修改为：jpg", "ERROR cannot delete {in}/p.png: it changed while it was being converted, so it is kept"}, 1,
     {}, {"imgs/p.jpg"}, {"newer.png"},
     [](const QString &r) {
         set_step_hook_for_testing([r](Step step, const NativePath &) {
             if (step == Step::before_removing)
                 rename_over(r + "/newer.png", r + "/imgs/p.png");
         });
     },
     {{"newer.png", "imgs/p.png"}}, {"imgs/p.png"}},
    {"a newer PNG written anew under the name of the one being converted",
     [](const QString &r) {
         place(r, "imgs/p.png", 780, 300, Kind::rgba);
         place(r, "newer.png", 1000, 500, Kind::rgba, {0, 0, 250});
     },
     1, true, {"图片格式修改为：jpg", "ERROR cannot delete {in}/p.png: it changed while it was being converted, so it is kept"}, 1,
     {"newer.png"}, {"imgs/p.jpg"}, {},
     [](const QString &r) {
         set_step_hook_for_testing([r](Step step, const NativePath &path) {
             if (step != Step::before_removing)
                 return;
             ASSERT_TRUE(std::filesystem::remove(path));
             ASSERT_TRUE(QFile::copy(r + "/newer.png", r + "/imgs/p.png"));
         });
     },
     {{"newer.png", "imgs/p.png"}}, {"imgs/p.png"}},
    // Temporaries a killed batch left are removed, and never taken for
    // pictures; one that another batch is writing right now stays.
    {"temporaries left by a killed batch",
     [](const QString &r) {
         place(r, "imgs/photo.jpg", 1000, 500);
         place(r, "imgs/.quorvel-k1ll3d.tmp", 900, 500);
         place(r, "output_imgs/.quorvel-0ld0ne.tmp", 900, 500);
         place(r, "output_imgs/.quorvel-l1v3ly.tmp", 900, 500);
     },
     1, true, {"图片尺寸修改为：780"}, 0, {"output_imgs/.quorvel-l1v3ly.tmp"}, {"output_imgs/photo.jpg"},
     {"imgs/.quorvel-k1ll3d.tmp", "output_imgs/.quorvel-0ld0ne.tmp"},
     [](const QString &r) {
         // Another batch holds its temporary for the length of this one:
         // locked on Linux, open on Windows.
         static std::unique_ptr<LiveTemporary> held;
         held = std::make_unique<LiveTemporary>(r + "/output_imgs/.quorvel-l1v3ly.tmp");
         set_step_hook_for_testing([](Step step, const NativePath &) {
             if (step == Step::named)
                 held.reset();
         });
     }},
};

class Awkward : public WorkdirTest, public ::testing::WithParamInterface<AwkwardRow>
{
};

// A name Qt can pass to libvips for a file whose own name it cannot (one
// in bytes that are not UTF-8, on Linux); forget_readable() drops it.
QString readable(const QString &root, const std::string &relative)
{
#ifdef _WIN32
    return root + "/" + QString::fromStdString(relative);
#else
    const QByteArray alias = QFile::encodeName(root) + "/measured.jpg";
    ::unlink(alias.constData());
    ::link((QFile::encodeName(root).toStdString() + "/" + relative).c_str(), alias.constData());
    return QFile::decodeName(alias);
#endif
}

void forget_readable(const QString &root)
{
#ifndef _WIN32
    ::unlink((QFile::encodeName(root) + "/measured.jpg").constData());
#else
    (void)root;
#endif
}

}  // namespace

TEST_P(Awkward, NothingIsLostOrWrittenThroughALink)
{
    const AwkwardRow &row = GetParam();
#ifndef _WIN32
    const mode_t old_mask = ::umask(022);
#endif
    row.setup(root());
    const Inventory before = inventory_of(root());
    if (row.meanwhile)
        row.meanwhile(root());
    QStringList log;
    for (int i = 0; i < row.batches; ++i)
        log = capture_log([] { run_batch(); });
    set_step_hook_for_testing({});
    set_before_file_hook_for_testing({});
    const Inventory after = inventory_of(root());
#ifndef _WIN32
    ::umask(old_mask);
#endif

    for (const std::string &line : row.logged) {
        const QString expected = with_folders(QString::fromStdString(line));
        EXPECT_EQ(log.count(expected), 1) << expected.toStdString() << "\nin: " << log.join('|').toStdString();
    }
    EXPECT_EQ(log.filter(QRegularExpression("^ERROR ")).size(), row.errors) << log.join('|').toStdString();
    EXPECT_EQ(log.last() == QString::fromUtf8(completion_banner), row.banner) << log.last().toStdString();

    for (const std::string &path : row.unchanged) {
        ASSERT_TRUE(before.count(path)) << path;
        EXPECT_EQ(after.count(path) ? after.at(path) : "nothing", before.at(path)) << path;
    }
    for (const std::string &path : row.results) {
        ASSERT_TRUE(after.count(path)) << path;
        EXPECT_EQ(after.at(path).rfind(result_entry, 0), 0u) << path << ": " << after.at(path);
        EXPECT_EQ(picture_facts(readable(root(), path)).format, "jpeg") << path;
        forget_readable(root());
    }
    for (const std::string &path : row.absent)
        EXPECT_FALSE(after.count(path)) << path;
    for (const auto &[from, to] : row.moved) {
        ASSERT_TRUE(before.count(from)) << from;
        EXPECT_EQ(after.count(to) ? after.at(to) : "nothing", before.at(from)) << from << " -> " << to;
    }
    // Nothing changes but what the batch writes: outputs, and in-place JPEGs.
    const auto listed = [](const std::vector<std::string> &paths, const std::string &path) {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    for (const auto &[path, what] : before) {
        const bool moved_away = std::any_of(row.moved.begin(), row.moved.end(),
                                            [&](const auto &move) { return move.first == path; });
        if (!listed(row.results, path) && !listed(row.may_change, path) && !listed(row.absent, path) && !moved_away
            && path.rfind("output_imgs/", 0) != 0 && path != "imgs/m.png") {
            EXPECT_EQ(after.count(path) ? after.at(path) : "nothing", what) << path;
        }
    }
    // Nothing temporary is left behind but another batch's.
    for (const auto &[path, what] : after) {
        if (!listed(row.unchanged, path)) {
            EXPECT_EQ(path.find(".quorvel-"), std::string::npos) << path;
        }
    }
    // And nothing of ours is taken for a picture.
    EXPECT_TRUE(log.filter(".quorvel-").isEmpty()) << log.join('|').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, Awkward, ::testing::ValuesIn(rows),
                         [](const auto &row) { return row_name(row.param.label); });

// The two names that would both show as U+FFFD are two files: each result
// holds its own picture.
TEST_F(WorkdirTest, UndecodableNamesAreNotMixedUp)
{
#ifdef _WIN32
    GTEST_SKIP() << "names on Windows are UTF-16: none is in bytes that do not decode";
#else
    place(root(), "imgs/\xff.jpg", 1000, 500, Kind::rgb, {250, 0, 0});
    place(root(), "imgs/\xef\xbf\xbd.jpg", 1000, 500, Kind::rgb, {0, 0, 250});
    capture_log([] { run_batch(); });
    const auto colour = [&](const char *name) {
        return pixel_rgb(readable(root(), std::string("output_imgs/") + name), 100, 100);
    };
    const auto red = colour("\xff.jpg"), blue = colour("\xef\xbf\xbd.jpg");
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[2], 50);
    EXPECT_GT(blue[2], 200);
    EXPECT_LT(blue[0], 50);
#endif
}

// Another program moves a folder away mid-batch and puts a link to a folder
// of the user's, outside, in its place: just before the batch comes to the
// folder's second file, when the folder was entered for the first. Whatever
// order the two come in, the first is converted where it was, the second is
// passed over with an error line, and nothing outside is touched.
TEST_F(WorkdirTest, AFolderSwappedForALinkMidBatchLeadsNowhere)
{
#ifdef _WIN32
    GTEST_SKIP() << "a folder open on Windows cannot be moved away, and Wine cannot make the link to put in its place";
#else
    place(root(), "imgs/sub/x.png", 780, 300, Kind::rgba);
    place(root(), "imgs/sub/y.png", 780, 300, Kind::rgba);
    place(root(), "victim/x.png", 780, 300, Kind::rgba, {0, 0, 250});
    place(root(), "victim/y.png", 780, 300, Kind::rgba, {0, 0, 250});
    const Inventory before = inventory_of(root());
    int files_in_sub = 0;
    set_before_file_hook_for_testing([&](const NativePath &path) {
        if (path.parent_path().filename() != "sub" || ++files_in_sub != 2)
            return;
        const QByteArray r = QFile::encodeName(root());
        ASSERT_EQ(::rename((r + "/imgs/sub").constData(), (r + "/moved").constData()), 0);
        ASSERT_EQ(::symlink("../victim", (r + "/imgs/sub").constData()), 0);
    });
    const QStringList log = capture_log([] { run_batch(); });
    set_before_file_hook_for_testing({});
    const Inventory after = inventory_of(root());

    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner));
    EXPECT_EQ(log.filter(QRegularExpression("^ERROR ")),
              QStringList{"ERROR cannot enter " + input() + "/sub: it is no longer the folder it was"});
    EXPECT_EQ(after.at("victim/x.png"), before.at("victim/x.png"));
    EXPECT_EQ(after.at("victim/y.png"), before.at("victim/y.png"));
    EXPECT_FALSE(after.count("victim/x.jpg") || after.count("victim/y.jpg"));
    // The first file was converted where it was; the second was left alone.
    const bool x_first = after.count("moved/x.jpg");
    const std::string first = x_first ? "x" : "y", second = x_first ? "y" : "x";
    EXPECT_TRUE(after.count("moved/" + first + ".jpg")) << first;
    EXPECT_FALSE(after.count("moved/" + first + ".png")) << first;
    EXPECT_EQ(after.at("moved/" + second + ".png"), before.at("imgs/sub/" + second + ".png")) << second;
    EXPECT_FALSE(after.count("moved/" + second + ".jpg")) << second;
#endif
}

#ifndef _WIN32
namespace {

// output_imgs a bind mount of a folder inside imgs, in the working
// directory `workdir`: refused before anything is written, and nothing in
// that folder changes. Needs root.
void expect_a_bound_output_folder_refused(const QString &workdir)
{
    init_settings(native(workdir));
    ASSERT_TRUE(QDir().mkpath(qpath(inputdir) + "/sub"));
    ASSERT_TRUE(QDir().mkpath(qpath(outputdir)));
    place(workdir, "imgs/sub/b.jpg", 1000, 500);
    place(workdir, "imgs/sub/c.png", 1000, 500, Kind::rgba);
    const QString input = qpath(inputdir), output = qpath(outputdir);
    const QByteArray sub = QFile::encodeName(input + "/sub"), bound = QFile::encodeName(output);
    ASSERT_EQ(::mount(sub.constData(), bound.constData(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    const Inventory before = inventory_of(input + "/sub");
    const QStringList log = capture_log([] { run_batch(); });
    ::umount2(bound.constData(), MNT_DETACH);
    EXPECT_EQ(log.last(), "Unexpected error: cannot write into " + output + ": it leads into " + input
                              + ", where the results would overwrite the pictures");
    EXPECT_EQ(inventory_of(input + "/sub"), before);
}

}  // namespace
#endif

// output_imgs a bind mount of a folder inside imgs: ".." from it leads to
// the working directory, never into imgs, yet writing there overwrites the
// pictures. Refused before anything is written. Needs root.
TEST_F(WorkdirTest, AnOutputFolderBoundOntoAFolderInsideImgsIsRefused)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no bind mounts; a folder mounted into another is not tried under Wine";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "cannot bind-mount here: needs root";
    expect_a_bound_output_folder_refused(root());
#endif
}

// The same on btrfs, in a subvolume, where stat() gives a folder another
// device number than /proc/self/mountinfo gives its mount: a loop mount of
// an image of its own. Needs root, a loop device and mkfs.btrfs.
TEST_F(WorkdirTest, OnBtrfsAnOutputFolderBoundOntoAFolderInsideImgsIsRefused)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no bind mounts or btrfs";
#else
    const MountedImage disk("btrfs", root() + "/btrfs.img", root() + "/disk");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why_not().toStdString();
    const QString mount = disk.mount_point();
    ASSERT_TRUE(run_tool("btrfs", {"-q", "subvolume", "create", mount + "/volume"}, 60000));
    expect_a_bound_output_folder_refused(mount + "/volume");
#endif
}
