// What files.h promises, on Linux and on Windows alike. Rows that only one
// platform can show are marked so; rows that Wine cannot show say why when
// they are skipped.

#include "contract_support.h"
#include "files_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

// The text of a FileError of this verb, path and system error.
std::string error(const char *verb, const NativePath &path, int code)
{
    return std::string("cannot ") + verb + " " + shown(path) + ": " + files_internal::reason(code);
}

// The modification time exactly as the system keeps it, and put back.
#ifdef _WIN32
using ExactTime = FILETIME;
ExactTime modified_exactly(const NativePath &path)
{
    FILETIME created, accessed, written;
    const HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetFileTime(h, &created, &accessed, &written));
    CloseHandle(h);
    return written;
}
void put_back_modified(const NativePath &path, const ExactTime &written)
{
    const HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &written));
    CloseHandle(h);
}
#else
using ExactTime = struct timespec;
ExactTime modified_exactly(const NativePath &path)
{
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}
void put_back_modified(const NativePath &path, const ExactTime &written)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, written};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
#endif

void make_read_only(const NativePath &path)
{
#ifdef _WIN32
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
#else
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
#endif
}

}  // namespace

// ---------------------------------------------------------------- names in the log

TEST(Shown, BytesShowAsTheyAreOrEscapedButNeverAlike)
{
    struct Row { const char *name; const char *shown; };
    const Row rows[] = {
        {"/w/imgs/中文 图片.jpg", "/w/imgs/中文 图片.jpg"},
        {"caf\xe9.jpg", "caf\\xe9.jpg"},                       // Latin-1
        {"\xb2\xfa\xc6\xb7.png", "\\xb2\\xfa\xc6\xb7.png"},   // GBK for 产品; its last two bytes happen to be UTF-8
        {"\xff.jpg", "\\xff.jpg"},
        {"\xef\xbf\xbd.jpg", "\xef\xbf\xbd.jpg"},              // U+FFFD itself
        {"\xc0\xaf.jpg", "\\xc0\\xaf.jpg"},                    // an overlong '/'
        {"\xed\xa0\x80.jpg", "\\xed\\xa0\\x80.jpg"},           // a surrogate
        {"line\nbreak.jpg", "line\\x0abreak.jpg"},
        {"del\x7f.jpg", "del\\x7f.jpg"},
        {"back\\slash.jpg", "back\\slash.jpg"},
        {"a\\xe9.jpg", "a\\\\xe9.jpg"},                        // reads like an escape: doubled
        {"a\\\xe9.jpg", "a\\\\\\xe9.jpg"},
        {"a\\\\b.jpg", "a\\\\\\b.jpg"},
        {"end\\", "end\\"},
    };
    std::set<std::string> seen;
    for (const Row &row : rows) {
        const std::string text = files_internal::shown_bytes(row.name);
        EXPECT_EQ(text, row.shown) << row.name;
        EXPECT_TRUE(seen.insert(text).second) << "shown like another: " << row.name;
    }
}

// Windows names are UTF-16: a lone surrogate cannot be shown as a
// character, and a backslash is never part of a name.
TEST(Shown, Utf16UnitsShowAsTheyAreOrEscapedButNeverAlike)
{
    struct Row { std::u16string name; const char *shown; };
    const Row rows[] = {
        {u"C:\\imgs\\中文 图片.jpg", "C:\\imgs\\中文 图片.jpg"},
        {u"caf\u00e9.jpg", "caf\xc3\xa9.jpg"},
        {u"\U0001F600.png", "\xf0\x9f\x98\x80.png"},            // a surrogate pair
        {std::u16string(u"a") + char16_t(0xd800) + u".jpg", "a\\ud800.jpg"},  // lone high
        {std::u16string(u"b") + char16_t(0xdc00) + u".jpg", "b\\udc00.jpg"},  // lone low
        {std::u16string(1, char16_t(0xdc00)) + char16_t(0xd800), "\\udc00\\ud800"},  // the wrong order
        {u"\ufffd.jpg", "\xef\xbf\xbd.jpg"},
        {u"line\nbreak.jpg", "line\\x0abreak.jpg"},
        {u"del\x7f.jpg", "del\\x7f.jpg"},
    };
    std::set<std::string> seen;
    for (const Row &row : rows) {
        const std::string text = files_internal::shown_utf16(row.name);
        EXPECT_EQ(text, row.shown);
        EXPECT_TRUE(seen.insert(text).second) << "shown like another: " << row.shown;
    }
}

// Windows takes a path past 260 characters only in its long form. Wine
// takes it either way, so the form itself is checked, on every platform.
TEST(LongPathForm, AbsolutePathsPastTheLimitGetTheLongForm)
{
    const std::u16string name(300, u'd');
    struct Row { std::u16string path; std::u16string form; };
    const Row rows[] = {
        {u"C:\\imgs\\a.jpg", u"C:\\imgs\\a.jpg"},
        {u"C:\\" + name, u"\\\\?\\C:\\" + name},
        {u"c:/imgs/" + name + u"/a.jpg", u"\\\\?\\c:\\imgs\\" + name + u"\\a.jpg"},
        {u"\\\\server\\share\\" + name, u"\\\\?\\UNC\\server\\share\\" + name},
        {u"\\\\?\\C:\\" + name, u"\\\\?\\C:\\" + name},
        {u"relative\\" + name, u"relative\\" + name},
        {std::u16string(u"C:\\") + std::u16string(244, u'x'), std::u16string(u"C:\\") + std::u16string(244, u'x')},
        {std::u16string(u"C:\\") + std::u16string(245, u'x'), std::u16string(u"\\\\?\\C:\\") + std::u16string(245, u'x')},
    };
    for (const Row &row : rows)
        EXPECT_EQ(files_internal::long_path_form(row.path), row.form) << files_internal::shown_utf16(row.path);
}

// ---------------------------------------------------------------- commits

// The file systems the layer takes its ways on: all it wants (Linux's
// own), no unnamed files (NTFS through FUSE), and neither unnamed files nor
// a no-replace rename nor hard links (FAT and exFAT through FUSE). Windows
// has one way whatever is simulated.
struct FileSystemRow
{
    const char *label;
    FileSystemQuirks quirks;
};

void PrintTo(const FileSystemRow &row, std::ostream *out)
{
    *out << row.label;
}

FileSystemQuirks quirks_of(bool unnamed, bool noreplace, bool links)
{
    FileSystemQuirks quirks;
    quirks.no_unnamed_files = !unnamed;
    quirks.no_noreplace_rename = !noreplace;
    quirks.no_hard_links = !links;
    return quirks;
}

// Hard links but no no-replace rename, and a second name shows another
// inode number: sshfs.
FileSystemQuirks links_only()
{
    FileSystemQuirks quirks = quirks_of(false, false, true);
    quirks.links_numbered_apart = true;
    return quirks;
}

const FileSystemRow file_systems[] = {
    {"everything", quirks_of(true, true, true)},
    {"no_unnamed_files", quirks_of(false, true, true)},
    {"like_FAT", quirks_of(false, false, false)},
    {"links_only", links_only()},
};

class OnEachFileSystem : public ContractTest, public ::testing::WithParamInterface<FileSystemRow>
{
protected:
    void SetUp() override
    {
        ContractTest::SetUp();
        simulate_file_system_for_testing(GetParam().quirks);
    }
    void TearDown() override
    {
        simulate_file_system_for_testing({});
        set_step_hook_for_testing({});
        ContractTest::TearDown();
    }
};

using Commit = OnEachFileSystem;

TEST_P(Commit, NewAndReplacingCommitsWriteTheWholeFile)
{
    commit_file(at("new.jpg"), "first", 5, false);
    EXPECT_EQ(read_file(at("new.jpg")), "first");
    commit_file(at("new.jpg"), "second!", 7, true);
    EXPECT_EQ(read_file(at("new.jpg")), "second!");
    write_file(at("locked.jpg"), "read-only");
    make_read_only(at("locked.jpg"));
    commit_file(at("locked.jpg"), "replaced", 8, true);
    EXPECT_EQ(read_file(at("locked.jpg")), "replaced");
    EXPECT_EQ(names(), (std::vector<std::string>{"locked.jpg", "new.jpg"}));
}

TEST_P(Commit, ReplacesTheEntryNeverTheLinksTarget)
{
    write_file(at("target.jpg"), "the user's picture");
    if (!make_link("target.jpg", at("link.jpg"), false) || !make_link("nowhere.jpg", at("dangling.jpg"), false))
        GTEST_SKIP() << "this system does not let us make links";

    commit_file(at("link.jpg"), "new", 3, true);
    commit_file(at("dangling.jpg"), "new", 3, true);

    EXPECT_EQ(read_file(at("target.jpg")), "the user's picture");
    for (const char *name : {"link.jpg", "dangling.jpg"}) {
        bool link = true;
        EXPECT_EQ(entry_kind(at(name), &link), EntryKind::file) << name;
        EXPECT_FALSE(link) << name;
        EXPECT_EQ(read_file(at(name)), "new") << name;
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"dangling.jpg", "link.jpg", "target.jpg"}));
}

TEST_P(Commit, WithoutReplacingAnyEntryStopsIt)
{
    write_file(at("taken.jpg"), "the user's picture");
    make_folder(at("folder.jpg"));
    std::vector<std::string> taken{"folder.jpg", "taken.jpg"};
    if (make_link("nowhere.jpg", at("dangling.jpg"), false))
        taken.push_back("dangling.jpg");

    for (const std::string &name : taken) {
        const std::string failure = failure_message([&] { commit_file(at(name), "new", 3, false); });
        EXPECT_EQ(failure.rfind("cannot write " + shown(at(name)) + ": ", 0), 0u) << failure;
        if (name == "taken.jpg") {
            EXPECT_EQ(failure, error("write", at(name), code_exists()));
        }
    }
    commit_file(at("free.jpg"), "new", 3, false);
    EXPECT_EQ(read_file(at("free.jpg")), "new");
    EXPECT_EQ(read_file(at("taken.jpg")), "the user's picture");
    EXPECT_EQ(entry_kind(at("folder.jpg")), EntryKind::folder);
    taken.push_back("free.jpg");
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(names(), taken) << "and nothing temporary, and no nowhere.jpg";
}

TEST_P(Commit, AFileThatAppearsJustBeforeTheNameIsGivenIsKept)
{
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step == Step::before_naming)
            write_file(path, "appeared meanwhile");
    });
    EXPECT_THROW(commit_file(at("late.jpg"), "new", 3, false), FileError);
    set_step_hook_for_testing({});
    EXPECT_EQ(read_file(at("late.jpg")), "appeared meanwhile");
    EXPECT_EQ(names(), std::vector<std::string>{"late.jpg"});
}

TEST_P(Commit, AFailedCommitSaysWhyAndLeavesNothingBehind)
{
    EXPECT_EQ(failure_message([&] { commit_file(at("missing/a.jpg"), "x", 1, true); }),
              error("write", at("missing/a.jpg"), code_missing_path()));
    make_folder(at("folder.jpg"));
    const std::string over_folder = failure_message([&] { commit_file(at("folder.jpg"), "x", 1, true); });
    EXPECT_EQ(over_folder.rfind("cannot write " + shown(at("folder.jpg")) + ": ", 0), 0u) << over_folder;
    set_step_hook_for_testing([](Step step, const NativePath &) {
        if (step == Step::before_naming)
            throw FileError("stopped by the test", 0);
    });
    EXPECT_THROW(commit_file(at("stopped.jpg"), "x", 1, true), FileError);
    EXPECT_EQ(names(), std::vector<std::string>{"folder.jpg"});
}

// A file written ahead for one name takes another in the same folder when
// it is named (the batch gave that picture another name), as a commit
// would, and nowhere else: in another folder it stays unnamed, and leaves
// nothing when it goes.
TEST_P(Commit, AFileWrittenAheadTakesAnotherNameInItsOwnFolderOnly)
{
    std::vector<NativePath> named;
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step == Step::named)
            named.push_back(path);
    });
    WrittenFile(at("wanted.jpg"), "ahead", 5).name(at("given (2).jpg"), true);
    EXPECT_EQ(named, std::vector<NativePath>{at("given (2).jpg")});
    EXPECT_EQ(read_file(at("given (2).jpg")), "ahead");

    write_file(at("taken.jpg"), "the user's picture");
    EXPECT_EQ(failure_message([&] { WrittenFile(at("wanted.jpg"), "new", 3).name(at("taken.jpg"), false); }),
              error("write", at("taken.jpg"), code_exists()));
    EXPECT_EQ(read_file(at("taken.jpg")), "the user's picture");

    make_folder(at("elsewhere"));
    {
        WrittenFile written(at("wanted.jpg"), "ahead", 5);
        EXPECT_EQ(failure_message([&] { written.name(at("elsewhere/wanted.jpg"), true); }),
                  "cannot write " + shown(at("elsewhere/wanted.jpg")) + ": it was written in another folder, "
                      + shown(root()));
        EXPECT_TRUE(written.unnamed());
    }
    set_step_hook_for_testing({});
    EXPECT_EQ(names(), (std::vector<std::string>{"elsewhere", "given (2).jpg", "taken.jpg"}))
        << "nothing under the first name, and nothing temporary";
    EXPECT_TRUE(list_folder(at("elsewhere")).empty());
}

// The file's own bytes are on disk before it gets its name, and a new
// name is on disk before the commit returns: a power cut never leaves an
// empty file under a picture's name while its PNG is already gone.
TEST_P(Commit, SyncsTheFileBeforeNamingItAndTheFolderAfter)
{
    std::vector<std::string> steps;
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        const char *names[] = {"file synced", "before naming", "named", "folder synced"};
        if (int(step) < 4)
            steps.push_back(names[int(step)]);
    });
    commit_file(at("new.jpg"), "new", 3, false);
    EXPECT_EQ(steps, (std::vector<std::string>{"file synced", "before naming", "named", "folder synced"}));
    steps.clear();
    commit_file(at("new.jpg"), "again", 5, true);
    EXPECT_EQ(steps, (std::vector<std::string>{"file synced", "before naming", "named"}));
}

// A commit's own temporary is never taken for a stale one while it is
// written, whichever way it is named.
TEST_P(Commit, ItsTemporaryIsNeverTakenForAStaleOne)
{
    std::vector<std::string> seen;
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step != Step::before_naming && step != Step::temporary_named)
            return;
        for (const NativePath &name : list_folder(path.parent_path())) {
            if (is_temporary_name(name)) {
                remove_stale_temporary(path.parent_path() / name);
                seen.push_back(shown(name));
            }
        }
    });
    commit_file(at("a.jpg"), "new", 3, false);
    write_file(at("b.jpg"), "old");
    commit_file(at("b.jpg"), "new", 3, true);
    set_step_hook_for_testing({});
    EXPECT_EQ(read_file(at("a.jpg")), "new");
    EXPECT_EQ(read_file(at("b.jpg")), "new");
    // The replacing commit names its unnamed file before the rename.
    EXPECT_EQ(seen.size(), GetParam().quirks.no_unnamed_files || on_windows ? 2u : 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

#ifndef _WIN32  // Linux only: the umask, a descriptor limit, a small tmpfs

namespace {

int mode_of(const NativePath &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Sets the umask for the life of a test.
class Umask
{
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

TEST_P(Commit, FilesGetTheModeOfANewFileUnderTheUmask)
{
    for (const mode_t mask : {022, 077, 000}) {
        Umask umask(mask);
        const NativePath fresh = at("fresh" + std::to_string(mask) + ".jpg");
        const NativePath over = at("over" + std::to_string(mask) + ".jpg");
        write_file(over, "old");
        ::chmod(over.c_str(), 0600);
        commit_file(fresh, "new", 3, false);
        commit_file(over, "new", 3, true);
        EXPECT_EQ(mode_of(fresh), 0666 & ~int(mask)) << mask;
        EXPECT_EQ(mode_of(over), 0666 & ~int(mask)) << mask;
    }
}

namespace {

// Every fsync() and fdatasync() this program makes, seen at the call: the
// file or folder it was for, while a test records them.
std::mutex syncs_mutex;
std::vector<std::pair<dev_t, ino_t>> syncs_seen;
bool recording_syncs = false;

void note_sync(int fd)
{
    struct stat st;
    std::lock_guard<std::mutex> lock(syncs_mutex);
    if (recording_syncs && ::fstat(fd, &st) == 0)
        syncs_seen.emplace_back(st.st_dev, st.st_ino);
}

// Where in the syncs seen this entry was synced, from `from` on; -1 if not.
long synced_at(const NativePath &path, std::size_t from)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(syncs_mutex);
    for (std::size_t i = from; i < syncs_seen.size(); ++i) {
        if (syncs_seen[i] == std::make_pair(st.st_dev, st.st_ino))
            return long(i);
    }
    return -1;
}

}  // namespace

// The program's calls reach these before the C library's.
extern "C" int fsync(int fd)
{
    note_sync(fd);
    return int(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd)
{
    note_sync(fd);
    return int(::syscall(SYS_fdatasync, fd));
}

// The syncs themselves, seen at the system call, not the steps that report
// them: the file's bytes before it is named, and a new name's folder after.
TEST_P(Commit, TheFileAndThenItsFolderReachTheDisk)
{
    std::size_t at_naming = 0;
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step == Step::named) {
            std::lock_guard<std::mutex> lock(syncs_mutex);
            at_naming = syncs_seen.size();
        }
    });
    for (const bool replace : {false, true}) {
        {
            std::lock_guard<std::mutex> lock(syncs_mutex);
            syncs_seen.clear();
            recording_syncs = true;
        }
        commit_file(at("new.jpg"), "new", 3, replace);
        const long file = synced_at(at("new.jpg"), 0), folder = synced_at(root(), at_naming);
        {
            std::lock_guard<std::mutex> lock(syncs_mutex);
            recording_syncs = false;
        }
        EXPECT_GE(file, 0) << "the file was never synced; replace " << replace;
        EXPECT_LT(file, long(at_naming)) << "the file was synced after it was named; replace " << replace;
        if (!replace) {
            EXPECT_GE(folder, long(at_naming)) << "the folder was not synced once the file was named";
        }
    }
    set_step_hook_for_testing({});
    EXPECT_EQ(read_file(at("new.jpg")), "new");
}

// Out of descriptors, each operation says so in the system's own words:
// opening a file, a folder, a temporary, a folder of ours, a claim.
TEST_P(Commit, OutOfDescriptorsTheSystemsReasonIsGiven)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "out of descriptors, the sanitizers' own runtime fails its checks: it needs descriptors too";
#endif
    write_file(at("p.png"), "png");
    write_file(at("x.png"), "a JPEG named .png");
    make_folder(at("sub"));
    const FileId read = file_id(at("p.png"));
    const Folder open_folder(at("sub"));
    // A folder the batch holds pinned: a deletion in it opens nothing
    // before it looks at the file.
    make_folder(at("held"));
    write_file(at("held/p.png"), "png");
    const FileId held_read = file_id(at("held/p.png"));
    const Folder held(at("held"));
    const FolderPin pin(held);
    std::vector<int> taken;
    struct rlimit limit;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const struct rlimit low = {256, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;)
        taken.push_back(fd);
    const int code = errno;
    struct Row { const char *label; std::function<void()> operation; std::string prefix; };
    const Row rows[] = {
        {"read", [&] { InputFile file(at("p.png")); }, "cannot read " + shown(at("p.png"))},
        {"enter", [&] { Folder folder(at("sub")); }, "cannot enter " + shown(at("sub"))},
        {"list", [&] { list_folder(at("sub")); }, "cannot list folder " + shown(at("sub"))},
        {"list an open folder", [&] { open_folder.list(); }, "cannot list folder " + shown(at("sub"))},
        {"commit", [&] { commit_file(at("a.jpg"), "a", 1, false); }, "cannot write " + shown(at("a.jpg"))},
        {"replace", [&] { commit_file(at("p.png"), "a", 1, true); }, "cannot write " + shown(at("p.png"))},
        {"delete", [&] { remove_file_if(at("p.png"), read); }, "cannot delete " + shown(at("p.png"))},
        {"delete in a pinned folder", [&] { remove_file_if(at("held/p.png"), held_read); },
         "cannot delete " + shown(at("held/p.png"))},
        {"rename", [&] { rename_new(at("x.png"), at("x.jpg")); },
         "cannot rename " + shown(at("x.png")) + " to " + shown(at("x.jpg"))},
    };
    std::vector<std::string> failures;
    for (const Row &row : rows)
        failures.push_back(failure_message(row.operation));
    for (const int fd : taken)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_EQ(code, EMFILE);
    for (std::size_t i = 0; i < failures.size(); ++i)
        EXPECT_EQ(failures[i], rows[i].prefix + ": " + files_internal::reason(EMFILE)) << rows[i].label;
    EXPECT_EQ(names(), (std::vector<std::string>{"held", "p.png", "sub", "x.png"}));
    EXPECT_EQ(list_folder(at("held")), std::vector<NativePath>{u8("p.png")});
}

// A full disk is reported as such, even when part of the file fits. Needs
// a small file system of its own: root only.
TEST_F(ContractTest, AFullDiskSaysSo)
{
    const NativePath small = at("small");
    make_folder(small);
    if (::geteuid() != 0 || ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=3m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount
    {
        const NativePath &at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{small};
    const std::string big(2 * 1024 * 1024, 'x');
    commit_file(small / "filler", big.data(), big.size(), true);
    for (const bool named : {false, true}) {
        FileSystemQuirks quirks;
        quirks.no_unnamed_files = named;
        simulate_file_system_for_testing(quirks);
        EXPECT_EQ(failure_message([&] { commit_file(small / "a.jpg", big.data(), big.size(), false); }),
                  error("write", small / "a.jpg", ENOSPC));
        EXPECT_EQ(list_folder(small), std::vector<NativePath>{u8("filler")});
    }
    simulate_file_system_for_testing({});
}

#endif

INSTANTIATE_TEST_SUITE_P(FileSystems, Commit, ::testing::ValuesIn(file_systems),
                         [](const auto &row) { return std::string(row.param.label); });

// ---------------------------------------------------------------- failures

// What counts as running out of room: disk space, quota (NTFS reports an
// exceeded quota as a full disk), and files open at once, each way the
// system says so, and nothing else. A write that fails so is made again
// once the lanes have given back the room their results hold, so which
// pictures fail must not depend on the lane count: a code left out of the
// list makes it.
TEST(FileErrors, OutOfRoomIsDiskSpaceQuotaOrFilesOpenAtOnce)
{
    struct Row
    {
        const char *label;
        int code;
        bool out_of_room;
    };
    const Row rows[] = {
#ifdef _WIN32
        {"ERROR_DISK_FULL", ERROR_DISK_FULL, true},
        {"ERROR_HANDLE_DISK_FULL", ERROR_HANDLE_DISK_FULL, true},
        {"ERROR_TOO_MANY_OPEN_FILES", ERROR_TOO_MANY_OPEN_FILES, true},
        {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, false},
        {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, false},
        {"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND, false},
        {"ERROR_ALREADY_EXISTS", ERROR_ALREADY_EXISTS, false},
        {"ERROR_SHARING_VIOLATION", ERROR_SHARING_VIOLATION, false},
        {"ERROR_WRITE_PROTECT", ERROR_WRITE_PROTECT, false},
        {"ERROR_NOT_ENOUGH_MEMORY", ERROR_NOT_ENOUGH_MEMORY, false},
#else
        {"ENOSPC", ENOSPC, true},
        {"EDQUOT", EDQUOT, true},
        {"EMFILE", EMFILE, true},
        {"ENFILE", ENFILE, true},
        {"EACCES", EACCES, false},
        {"EPERM", EPERM, false},
        {"ENOENT", ENOENT, false},
        {"EEXIST", EEXIST, false},
        {"EIO", EIO, false},
        {"EROFS", EROFS, false},
        {"ENOMEM", ENOMEM, false},
#endif
        {"not the system's", 0, false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(FileError("cannot write x: why", row.code).out_of_room(), row.out_of_room) << row.label;
}

// ---------------------------------------------------------------- renames

using Rename = OnEachFileSystem;

TEST_P(Rename, NeverReplacesAnyEntryAndNeverCopies)
{
    write_file(at("x.png"), "a JPEG named .png");
    write_file(at("file.jpg"), "the user's");
    write_file(at("empty.jpg"), "");  // as empty as a reservation, and the user's
    make_folder(at("folder.jpg"));
    std::vector<std::string> taken{"empty.jpg", "file.jpg", "folder.jpg"};
    make_folder(at("outside"));
    if (make_link("outside/x_target.jpg", at("link.jpg"), false))
        taken.push_back("link.jpg");
    for (const std::string &name : taken) {
        EXPECT_EQ(failure_message([&] { rename_new(at("x.png"), at(name)); }).rfind(
                      "cannot rename " + shown(at("x.png")) + " to " + shown(at(name)) + ": ", 0),
                  0u)
            << name;
    }
    EXPECT_EQ(failure_message([&] { rename_new(at("x.png"), at("file.jpg")); }),
              "cannot rename " + shown(at("x.png")) + " to " + shown(at("file.jpg")) + ": " + files_internal::reason(code_exists()));
    EXPECT_EQ(read_file(at("file.jpg")), "the user's");
    EXPECT_EQ(file_id(at("empty.jpg")).size, 0);
    EXPECT_TRUE(list_folder(at("outside")).empty());

    const FileId before = file_id(at("x.png"));
    rename_new(at("x.png"), at("y.jpg"));
    const FileId after = file_id(at("y.jpg"));
    EXPECT_EQ(read_file(at("y.jpg")), "a JPEG named .png");
    EXPECT_EQ(after.device, before.device);
    EXPECT_EQ(after.inode, before.inode) << "renamed, not copied";
    EXPECT_FALSE(entry_exists(at("x.png")));
}

// Where the file system folds case, a name that differs only in case is
// taken, and the refusal names the entry that holds it.
TEST_P(Rename, ANameTakenInAnotherCaseIsTaken)
{
    if (!folds_case(root()))
        GTEST_SKIP() << "this file system tells names apart by case";
    write_file(at("q.JPG"), "the user's");
    write_file(at("Q.png"), "a JPEG named .png");
    EXPECT_EQ(existing_entry(at("Q.jpg")), at("q.JPG"));
    EXPECT_EQ(failure_message([&] { rename_new(at("Q.png"), at("Q.jpg")); }),
              "cannot rename " + shown(at("Q.png")) + " to " + shown(at("Q.jpg")) + ": the name is taken by "
                  + shown(at("q.JPG")));
    EXPECT_EQ(read_file(at("q.JPG")), "the user's");
    EXPECT_EQ(names(), (std::vector<std::string>{"Q.png", "q.JPG"}));
}

TEST_F(ContractTest, TheEntryThatHoldsANameIsItself)
{
    write_file(at("a.jpg"), "a");
    EXPECT_EQ(existing_entry(at("a.jpg")), at("a.jpg"));
    try {
        existing_entry(at("b.jpg"));
        ADD_FAILURE() << "found an entry for a free name";
    } catch (const FileError &e) {
        EXPECT_TRUE(e.vanished());
    }
}

// A rename that fails leaves nothing of its own: no reservation under the
// new name, no claim beside it.
TEST_P(Rename, FromASourceThatVanishedLeavesTheFolderAsItWas)
{
    write_file(at("other.jpg"), "the user's");
    const std::optional<FileError> failure = thrown<FileError>([&] { rename_new(at("gone.png"), at("x.jpg")); });
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->vanished()) << failure->what();
    EXPECT_EQ(names(), std::vector<std::string>{"other.jpg"});
}

// Where the old name goes only after the new one is linked, a file that
// another program renames over the old name in between stays there: only
// the file now under the new name loses its old one. The newer file has
// the same size and modification time, so that where a second name shows
// another number (sshfs) only its bytes tell it apart.
TEST_P(Rename, AFileRenamedOverTheOldNameMeanwhileStays)
{
    write_file(at("x.png"), "a JPEG named .png");
    write_file(at("incoming.png"), "a newer picture!!");
    put_back_modified(at("incoming.png"), modified_exactly(at("x.png")));
    bool linked = false;
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step == Step::linked && !linked) {
            linked = true;
            std::filesystem::rename(at("incoming.png"), at("x.png"));
        }
    });
    rename_new(at("x.png"), at("x.jpg"));
    set_step_hook_for_testing({});
    EXPECT_EQ(read_file(at("x.jpg")), "a JPEG named .png");
    if (linked) {
        EXPECT_EQ(read_file(at("x.png")), "a newer picture!!");
        EXPECT_EQ(names(), (std::vector<std::string>{"x.jpg", "x.png"}));
    } else {
        EXPECT_FALSE(GetParam().quirks.no_noreplace_rename && !GetParam().quirks.no_hard_links && !on_windows)
            << "never linked";
        EXPECT_EQ(names(), (std::vector<std::string>{"incoming.png", "x.jpg"}));
    }
}

// Another batch tidies the folder while this one's rename holds a claim
// (with the reservation it names, or the old name of a rename through a
// hard link): the claim is held by the rename itself, so the other batch
// leaves both, and the rename is done.
TEST_P(Rename, AnotherBatchsTidyLeavesALiveClaimAlone)
{
    write_file(at("x.png"), "a JPEG named .png");
    bool tidied = false;
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step == Step::name_reserved || step == Step::linked) {
            tidied = true;
            EXPECT_TRUE(tidy_leftovers(root(), list_folder(root())).empty());
            EXPECT_EQ(names().size(), 3u) << "the claim and both names";
        }
    });
    rename_new(at("x.png"), at("x.jpg"));
    set_step_hook_for_testing({});
    EXPECT_EQ(tidied, (GetParam().quirks.no_noreplace_rename || GetParam().quirks.no_hard_links) && !on_windows);
    EXPECT_EQ(read_file(at("x.jpg")), "a JPEG named .png");
    EXPECT_EQ(names(), std::vector<std::string>{"x.jpg"});
}

// Where names can only be reserved (FAT), another program that writes into
// the empty reservation before the rename has made it its file: the rename
// fails as a taken name does, and those bytes stay.
// Where names can only be reserved (FAT), the source deleted by another
// program once the empty file of ours stands under the new name, before or
// after its claim says what was made: the rename fails as the source's
// vanishing, and no empty file of ours stays under the picture's name, nor
// its claim.
TEST_P(Rename, ASourceThatVanishesOnceItsNameIsReservedLeavesNothingOfOurs)
{
    for (const Step at_step : {Step::reservation_made, Step::name_reserved}) {
        SCOPED_TRACE(step_name(at_step));
        write_file(at("x.png"), "a JPEG named .png");
        bool reserved = false;
        set_step_hook_for_testing([&](Step step, const NativePath &) {
            if (step == at_step) {
                reserved = true;
                std::filesystem::remove(at("x.png"));
            }
        });
        const std::optional<FileError> failure = thrown<FileError>([&] { rename_new(at("x.png"), at("x.jpg")); });
        set_step_hook_for_testing({});
        if (!reserved) {
            EXPECT_FALSE(GetParam().quirks.no_hard_links && !on_windows) << "never reserved";
            EXPECT_FALSE(failure);
            std::filesystem::remove(at("x.jpg"));
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->vanished()) << failure->what();
        EXPECT_EQ(std::string(failure->what()), "cannot rename " + shown(at("x.png")) + " to " + shown(at("x.jpg")) + ": "
                                                    + files_internal::reason(code_missing()));
        EXPECT_EQ(names(), std::vector<std::string>{});
    }
}

TEST_P(Rename, AReservationSomeoneWroteIntoIsLeftToThem)
{
    write_file(at("x.png"), "a JPEG named .png");
    bool reserved = false;
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step == Step::name_reserved) {
            reserved = true;
            write_file(at("x.jpg"), "written by another program");
        }
    });
    const std::string failure = failure_message([&] { rename_new(at("x.png"), at("x.jpg")); });
    set_step_hook_for_testing({});
    if (!reserved) {
        EXPECT_FALSE(GetParam().quirks.no_hard_links && !on_windows) << "never reserved";
        EXPECT_EQ(failure, "no failure");
        return;
    }
    EXPECT_EQ(failure, "cannot rename " + shown(at("x.png")) + " to " + shown(at("x.jpg")) + ": "
                           + files_internal::reason(code_exists()));
    EXPECT_EQ(read_file(at("x.jpg")), "written by another program");
    EXPECT_EQ(read_file(at("x.png")), "a JPEG named .png");
    EXPECT_EQ(names(), (std::vector<std::string>{"x.jpg", "x.png"}));
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Rename, ::testing::ValuesIn(file_systems),
                         [](const auto &row) { return std::string(row.param.label); });

// ---------------------------------------------------------------- names and paths

TEST_F(ContractTest, NamesOfEveryKindWorkInEveryOperation)
{
    struct Row { std::string label; NativePath name; };
    std::vector<Row> rows = {
        {"Chinese", u8("中文 图片.jpg")},
        {"outside the BMP", u8("\xf0\x9f\x98\x80 smile.png")},
    };
    // 255 units: bytes on Linux, UTF-16 units on Windows. Wine keeps names
    // as UTF-8 on its host, where 255 Chinese characters do not fit.
    std::string long_name;
    if (on_windows && !under_wine()) {
        for (int i = 0; i < 251; ++i)
            long_name += "\xe5\x95\x86";  // 商
    } else if (on_windows) {
        long_name = std::string(251, 'w');
    } else {
        for (int i = 0; i < 83; ++i)
            long_name += "\xe5\x95\x86";
        long_name += "ab";
    }
    rows.push_back({"255 units", u8(long_name + ".jpg")});
#ifdef _WIN32
    if (under_wine()) {
        std::cout << "[ SKIPPED  ] a lone surrogate in a name: Wine keeps names as UTF-8, which cannot hold one\n";
    } else {
        rows.push_back({"a lone surrogate", NativePath(std::wstring(L"lone") + wchar_t(0xd800) + L".jpg")});
    }
#else
    rows.push_back({"undecodable bytes", NativePath(std::string("caf\xe9 \xff.jpg"))});
#endif
    for (const Row &row : rows) {
        const NativePath path = root() / row.name;
        commit_file(path, "bytes", 5, false);
        ASSERT_EQ(list_folder(root()), std::vector<NativePath>{row.name}) << row.label;
        EXPECT_EQ(read_file(path), "bytes") << row.label;
        EXPECT_EQ(entry_kind(path), EntryKind::file) << row.label;
        NativePath::string_type other = row.name.native();
        other.back() = 'x';  // as long as the name itself
        const NativePath renamed = root() / other;
        rename_new(path, renamed);
        EXPECT_EQ(list_folder(root()), std::vector<NativePath>{renamed.filename()}) << row.label;
        remove_file(renamed);
        EXPECT_TRUE(list_folder(root()).empty()) << row.label;
    }
}

// Past the length the system takes in one path, every operation still
// works: 260 characters on Windows; 4,096 bytes on Linux (and under Wine,
// whose host stops at 4,096 bytes, the Windows limit is what is shown).
TEST_F(ContractTest, PathsLongerThanTheSystemLimit)
{
    const std::size_t past = on_windows ? 600 : 5000;
    NativePath deep = at("long");
    make_folder(deep);
    while (deep.native().size() < past) {
        deep /= u8(std::string(on_windows ? 100 : 200, 'd'));
        make_folder(deep);
    }
    const NativePath file = deep / u8("a.jpg");
    commit_file(file, "deep down", 9, false);
    EXPECT_EQ(entry_kind(deep), EntryKind::folder);
    EXPECT_EQ(entry_kind(file), EntryKind::file);
    EXPECT_EQ(list_folder(deep), std::vector<NativePath>{u8("a.jpg")});
    EXPECT_EQ(read_file(file), "deep down");
    rename_new(file, deep / u8("b.jpg"));
    commit_file(deep / u8("b.jpg"), "replaced", 8, true);
    EXPECT_EQ(file_id(deep / u8("b.jpg")).size, 8);
    EXPECT_EQ(folder_id(deep), folder_id(deep));
    // Wine finds the real path of a handle in a buffer of MAX_PATH only.
    if (under_wine())
        std::cout << "[ SKIPPED  ] Folder::within past 260 characters: Wine cannot give such a real path\n";
    else
        EXPECT_TRUE(Folder(deep).within(folder_id(root())));
    remove_file(deep / u8("b.jpg"));
    EXPECT_TRUE(list_folder(deep).empty());
    remove_tree(at("long"));
    EXPECT_TRUE(names().empty());
}

// ---------------------------------------------------------------- removing

TEST_F(ContractTest, RemoveTreeRemovesLinksAsLinksAndReadOnlyFiles)
{
    make_folder(at("outside"));
    make_folder(at("outside/keep"));
    write_file(at("outside/keep/a.jpg"), "keep");
    make_folder(at("tree"));
    make_folder(at("tree/a"));
    make_folder(at("tree/a/b"));
    write_file(at("tree/a/b/x.jpg"), "x");
    write_file(at("tree/a/y.jpg"), "y");
    make_read_only(at("tree/a/y.jpg"));
    const bool links = make_link(shown(at("outside")), at("tree/a/out"), true)
        && make_link(shown(at("outside/keep/a.jpg")), at("tree/a/b/file"), false);
    if (!links)
        std::cout << "[ NOTE     ] no links here: only read-only files are shown\n";

    remove_tree(at("tree"));
    EXPECT_EQ(read_file(at("outside/keep/a.jpg")), "keep");
    EXPECT_EQ(names(), std::vector<std::string>{"outside"});
}

TEST_F(ContractTest, RemoveFileRemovesTheEntryOnly)
{
    write_file(at("a.jpg"), "a");
    remove_file(at("a.jpg"));
    EXPECT_TRUE(names().empty());
    try {
        remove_file(at("a.jpg"));
        ADD_FAILURE() << "removed a missing file";
    } catch (const FileError &e) {
        EXPECT_TRUE(e.vanished());
        EXPECT_EQ(std::string(e.what()), error("delete", at("a.jpg"), code_missing()));
    }
}

// Two batches make the working folders at once: the one that comes second
// finds the folder made, which is no failure. Any other entry is.
TEST_F(ContractTest, AFolderMadeMeanwhileIsThereAllTheSame)
{
    EXPECT_TRUE(make_folder(at("new")));
    EXPECT_FALSE(make_folder(at("new")));
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step == Step::before_making_folder)
            std::filesystem::create_directory(path);
    });
    EXPECT_FALSE(make_folder(at("raced")));
    set_step_hook_for_testing({});
    EXPECT_EQ(entry_kind(at("raced")), EntryKind::folder);
    write_file(at("file"), "x");
    EXPECT_EQ(failure_message([&] { make_folder(at("file")); }), error("create folder", at("file"), code_exists()));
    EXPECT_EQ(names(), (std::vector<std::string>{"file", "new", "raced"}));
}

namespace {

// make_folder over an entry that `make` puts under the name (false: it
// cannot be made here), made before make_folder is called and made just
// before it looks, as by another program: `there` is no failure (false),
// else a failure that names the entry. Either way the entry stays as it
// was, a link as a link, and what a link leads to is untouched.
class MakeFolder : public ContractTest
{
protected:
    void SetUp() override
    {
        ContractTest::SetUp();
        make_folder(at("target"));
        write_file(at("target/inside"), "x");
        write_file(at("file"), "x");
    }

    void expect_over(const char *label, const std::function<bool(const NativePath &)> &make, bool link, EntryKind kind)
    {
        const bool there = kind == EntryKind::folder;
        for (const bool meanwhile : {false, true}) {
            SCOPED_TRACE(std::string(label) + (meanwhile ? ", made meanwhile" : ", made before"));
            const NativePath name = at("name");
            bool made = true;
            if (meanwhile) {
                set_step_hook_for_testing([&](Step step, const NativePath &path) {
                    if (step == Step::before_making_folder && path == name)
                        made = make(path);
                });
            } else {
                made = make(name);
            }
            const std::string failure = failure_message([&] { EXPECT_FALSE(make_folder(name)); });
            set_step_hook_for_testing({});
            ASSERT_TRUE(made);
            EXPECT_EQ(failure, there ? "no failure" : error("create folder", name, code_exists()));
            bool through_link = false;
            EXPECT_EQ(entry_kind(name, &through_link), kind);
            EXPECT_EQ(through_link, link);
            EXPECT_EQ(list_folder(at("target")), std::vector<NativePath>{u8("inside")});
            remove_tree(name);
        }
        EXPECT_EQ(names(), (std::vector<std::string>{"file", "target"}));
    }
};

}  // namespace

// What stands under the name as make_folder comes to it: a folder, or a
// link to one (a user's imgs on another disk, which the walk follows), is
// there; anything else (a file, a link to a file or to nothing) is a
// failure. Links cannot be shown under Wine (make_link says why).
TEST_F(MakeFolder, AFolderOrALinkToOneUnderTheNameIsThereAnythingElseIsAFailure)
{
    expect_over("a folder", [](const NativePath &p) { return std::filesystem::create_directory(p); }, false,
                EntryKind::folder);
    struct Row
    {
        const char *label;
        const char *target;
        bool folder;
        EntryKind kind;
    };
    const Row rows[] = {
        {"a link to a folder", "target", true, EntryKind::folder},
        {"a link to a file", "file", false, EntryKind::file},
        {"a link to nothing", "none", false, EntryKind::missing},
    };
    for (const Row &row : rows) {
        const auto make = [&](const NativePath &p) { return make_link(shown(at(row.target)), p, row.folder); };
        if (!make(at("probe")))
            continue;
        remove_tree(at("probe"));
        expect_over(row.label, make, true, row.kind);
    }
}

#ifdef _WIN32

// A junction under the name, as a link: one that leads to a folder is
// there, one that leads nowhere is a failure.
TEST_F(MakeFolder, AJunctionUnderTheNameIsThereOnlyWhereItLeadsToAFolder)
{
    std::string why;
    if (!make_junction(at("target"), at("probe"), &why))
        GTEST_SKIP() << (under_wine() ? "Wine cannot make a junction: " : "cannot make a junction: ") << why;
    remove_tree(at("probe"));
    expect_over("a junction to a folder", [&](const NativePath &p) { return make_junction(at("target"), p); }, true,
                EntryKind::folder);
    expect_over("a junction to nothing", [&](const NativePath &p) { return make_junction(at("none"), p); }, true,
                EntryKind::missing);
}

#endif

// ---------------------------------------------------------------- looking

TEST_F(ContractTest, EntryKindsAndIdentities)
{
    write_file(at("file.jpg"), "1234");
    make_folder(at("folder"));
    EXPECT_EQ(entry_kind(at("file.jpg")), EntryKind::file);
    EXPECT_EQ(entry_kind(at("folder")), EntryKind::folder);
    EXPECT_EQ(entry_kind(at("missing")), EntryKind::missing);
    EXPECT_EQ(entry_kind(at("missing/deeper")), EntryKind::missing);
    EXPECT_TRUE(entry_exists(at("file.jpg")));
    EXPECT_FALSE(entry_exists(at("missing")));
    if (make_link("folder", at("to_folder"), true) && make_link("nowhere", at("dangling"), false)) {
        bool link = false;
        EXPECT_EQ(entry_kind(at("to_folder"), &link), EntryKind::folder);
        EXPECT_TRUE(link);
        EXPECT_EQ(entry_kind(at("dangling")), EntryKind::missing);
        EXPECT_TRUE(entry_exists(at("dangling"))) << "a link to nothing is still an entry";
        EXPECT_EQ(folder_id(at("to_folder")), folder_id(at("folder")));
    }

    const FileId first = file_id(at("file.jpg"));
    EXPECT_EQ(first.size, 4);
    EXPECT_EQ(InputFile(at("file.jpg")).id(), first);
    write_file(at("file.jpg"), "5678");  // the same size, other bytes
    EXPECT_NE(file_id(at("file.jpg")), first);
    EXPECT_TRUE(Folder(at("folder")).within(folder_id(root())));
    EXPECT_FALSE(Folder(root()).within(folder_id(at("folder"))));
}

TEST_F(ContractTest, AMissingEntryIsSaidToHaveVanished)
{
    const auto vanished = [](auto &&operation) {
        try {
            operation();
        } catch (const FileError &e) {
            return e.vanished();
        }
        return false;
    };
    EXPECT_TRUE(vanished([&] { InputFile file(at("gone.jpg")); }));
    EXPECT_TRUE(vanished([&] { file_id(at("gone.jpg")); }));
    EXPECT_TRUE(vanished([&] { list_folder(at("gone")); }));
    EXPECT_TRUE(vanished([&] { rename_new(at("gone.jpg"), at("other.jpg")); }));
    EXPECT_EQ(failure_message([&] { InputFile file(at("gone.jpg")); }), error("read", at("gone.jpg"), code_missing()));
    EXPECT_EQ(failure_message([&] { list_folder(at("gone")); }), error("list folder", at("gone"), code_missing_path()));
    write_file(at("here.jpg"), "x");
    EXPECT_FALSE(vanished([&] { rename_new(at("here.jpg"), at("here.jpg")); }));
}

TEST_F(ContractTest, ListFolderGivesEveryEntryOnce)
{
    for (const char *name : {"b.jpg", ".hidden", "a.png", "..two.jpg"})
        write_file(at(name), "x");
    make_folder(at("sub"));
    EXPECT_EQ(names(), (std::vector<std::string>{"..two.jpg", ".hidden", "a.png", "b.jpg", "sub"}));
    EXPECT_TRUE(list_folder(at("sub")).empty());
}

// ---------------------------------------------------------------- deleting only what was read

using RemoveIf = OnEachFileSystem;

TEST_P(RemoveIf, DeletesTheFileThatWasRead)
{
    write_file(at("p.png"), "the PNG that was read");
    const Removal removal = remove_file_if(at("p.png"), file_id(at("p.png")));
    EXPECT_EQ(removal.outcome, Removal::removed);
    EXPECT_TRUE(names().empty()) << "nothing aside is left behind";
    EXPECT_EQ(remove_file_if(at("p.png"), FileId{}).outcome, Removal::gone);
}

// Another program puts a new picture under the name just before the
// deletion: by renaming it over, or by deleting and writing anew. It stays,
// with its bytes, and nothing else is left.
TEST_P(RemoveIf, KeepsAFileThatTookTheNameMeanwhile)
{
    struct Row { const char *label; std::string newer; std::function<void(const NativePath &, const std::string &)> swap; };
    const Row rows[] = {
        {"renamed over", "a newer picture", [&](const NativePath &path, const std::string &newer) {
             write_file(at("incoming.png"), newer);
             std::filesystem::rename(at("incoming.png"), path);
         }},
        {"deleted and written anew", "a newer picture", [&](const NativePath &path, const std::string &newer) {
             remove_file(path);
             write_file(path, newer);
         }},
        // Saved in place with more bytes, its time put back (as cp -p
        // does): the size tells.
        {"rewritten in place, longer, its time put back", "the PNG that was read, saved again", [&](
                                                                 const NativePath &path, const std::string &newer) {
             const ExactTime modified = modified_exactly(path);
             write_file(path, newer);
             put_back_modified(path, modified);
         }},
        // Only its being another file tells it from the one that was read.
        {"written anew, same size and time", "the PNG written anew!", [&](const NativePath &path,
                                                                           const std::string &newer) {
             const auto modified = std::filesystem::last_write_time(path);
             remove_file(path);
             write_file(path, newer);
             std::filesystem::last_write_time(path, modified);
         }},
    };
    for (const Row &row : rows) {
        write_file(at("p.png"), "the PNG that was read");
        const FileId read = file_id(at("p.png"));
        set_step_hook_for_testing([&](Step step, const NativePath &path) {
            if (step == Step::before_removing)
                row.swap(path, row.newer);
        });
        const Removal removal = remove_file_if(at("p.png"), read);
        set_step_hook_for_testing({});
        EXPECT_EQ(removal.outcome, Removal::changed) << row.label;
        EXPECT_EQ(removal.kept_at, at("p.png")) << row.label;
        EXPECT_EQ(read_file(at("p.png")), row.newer) << row.label;
        EXPECT_EQ(names(), std::vector<std::string>{"p.png"}) << row.label;
        remove_file(at("p.png"));
    }
}

// A file rewritten in place since it was read, or a folder now under the
// name, is not the file that was read either.
TEST_P(RemoveIf, KeepsAFileRewrittenInPlaceOrReplacedByAFolder)
{
    write_file(at("p.png"), "the PNG that was read");
    FileId read = file_id(at("p.png"));
    write_file(at("p.png"), "rewritten in place, longer");
    EXPECT_EQ(remove_file_if(at("p.png"), read).outcome, Removal::changed);
    EXPECT_EQ(read_file(at("p.png")), "rewritten in place, longer");
    // The same size, and its modification time put back exactly: only the
    // change time, which nobody can set back, tells.
    read = file_id(at("p.png"));
    const ExactTime modified = modified_exactly(at("p.png"));
    write_file(at("p.png"), "rewritten in place, LONGER");
    put_back_modified(at("p.png"), modified);
    ASSERT_EQ(file_id(at("p.png")).modified_ns, read.modified_ns);
    EXPECT_EQ(remove_file_if(at("p.png"), read).outcome, Removal::changed);
    EXPECT_EQ(read_file(at("p.png")), "rewritten in place, LONGER");
    const FileId rewritten = file_id(at("p.png"));
    remove_file(at("p.png"));
    make_folder(at("p.png"));
    EXPECT_EQ(remove_file_if(at("p.png"), rewritten).outcome, Removal::changed);
    EXPECT_EQ(entry_kind(at("p.png")), EntryKind::folder);
}

#ifndef _WIN32
// Moved aside, it turns out to be another file; and meanwhile a third one
// took the name. Both stay: the third under the name, the other under a
// recovery name that the outcome gives.
TEST_P(RemoveIf, KeepsAnotherFileUnderARecoveryNameWhenItsNameIsTakenAgain)
{
    write_file(at("p.png"), "the PNG that was read");
    const FileId read = file_id(at("p.png"));
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step == Step::before_removing) {
            remove_file(path);
            write_file(path, "a newer picture");
        } else if (step == Step::moved_aside) {
            write_file(path, "a third picture");
        }
    });
    const Removal removal = remove_file_if(at("p.png"), read);
    set_step_hook_for_testing({});
    EXPECT_EQ(removal.outcome, Removal::changed);
    ASSERT_NE(removal.kept_at, at("p.png"));
    EXPECT_EQ(removal.kept_at.parent_path(), root());
    EXPECT_EQ(removal.kept_at.filename().native().rfind("recovered-", 0), 0u) << shown(removal.kept_at);
    EXPECT_EQ(removal.kept_at.extension(), ".png");
    EXPECT_EQ(read_file(removal.kept_at), "a newer picture");
    EXPECT_EQ(read_file(at("p.png")), "a third picture");
    EXPECT_EQ(names().size(), 2u);
}
#endif

#ifndef _WIN32
// A file read through a link: the link is deleted, as a link, and the file
// it leads to stays. A link to another file stays too.
TEST_P(RemoveIf, ALinkToTheFileThatWasReadGoesAsALink)
{
    make_folder(at("elsewhere"));
    write_file(at("elsewhere/p.png"), "the PNG that was read");
    write_file(at("elsewhere/q.png"), "another PNG");
    ASSERT_TRUE(make_link("elsewhere/p.png", at("lp.png"), false));
    ASSERT_TRUE(make_link("elsewhere/q.png", at("lq.png"), false));
    const FileId read = InputFile(at("lp.png")).id();
    EXPECT_EQ(remove_file_if(at("lq.png"), read).outcome, Removal::changed);
    EXPECT_EQ(remove_file_if(at("lp.png"), read).outcome, Removal::removed);
    EXPECT_EQ(read_file(at("elsewhere/p.png")), "the PNG that was read");
    EXPECT_EQ(names(), (std::vector<std::string>{"elsewhere", "lq.png"}));
    EXPECT_EQ(list_folder(at("elsewhere")).size(), 2u);
}
#endif

#ifndef _WIN32
// Where a file system keeps a file's times through a write in place (FAT
// through FUSE) and numbers files afresh, a rewrite at the same size looks
// like the file that was read: only its bytes tell, whether it lands just
// after the first look or once the entry is aside. Its modification time is
// put back, and the clock stands still, so every time it shows is the one
// that was read.
TEST_P(RemoveIf, KeepsAFileRewrittenInPlaceThatKeptItsTimes)
{
    set_simulated_clock_for_testing(1765000000LL * 1000000000 + 100000000);
    for (const Step rewrite_at : {Step::before_removing, Step::moved_aside}) {
        write_file(at("p.png"), "the PNG that was read");
        const InputFile input(at("p.png"));
        const FileId read = input.id();
        const std::uint64_t content = input.content_hash();
        set_step_hook_for_testing([&](Step step, const NativePath &path) {
            if (step != rewrite_at)
                return;
            NativePath entry = path;
            for (const NativePath &name : list_folder(root())) {
                if (files_internal::is_aside_name(name))
                    entry = root() / name / path.filename();
            }
            const ExactTime modified = modified_exactly(entry);
            write_file(entry, "the PNG written again");
            put_back_modified(entry, modified);
        });
        const Removal removal = remove_file_if(at("p.png"), read, content);
        set_step_hook_for_testing({});
        EXPECT_EQ(removal.outcome, Removal::changed) << int(rewrite_at);
        EXPECT_EQ(read_file(at("p.png")), "the PNG written again") << int(rewrite_at);
        EXPECT_EQ(names(), std::vector<std::string>{"p.png"}) << int(rewrite_at);
        // Unchanged, it goes.
        const InputFile again(at("p.png"));
        EXPECT_EQ(remove_file_if(at("p.png"), again.id(), again.content_hash()).outcome, Removal::removed);
    }
    set_simulated_clock_for_testing(0);
}

#ifndef _WIN32
// Where the bytes are looked at (Linux, a content hash given), a file that
// cannot be read again once it is aside is kept with the system's reason,
// not reported as one that changed: a stick that gives up on a read says so.
TEST_P(RemoveIf, KeepsAFileThatCannotBeReadAgainWithTheSystemsReason)
{
    write_file(at("p.png"), "the PNG that was read");
    const InputFile input(at("p.png"));
    const FileId read = input.id();
    const std::uint64_t content = input.content_hash();
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step == Step::moved_aside)
            fail_reads_for_testing("p.png", 0, EIO);
    });
    std::string failure;
    try {
        remove_file_if(at("p.png"), read, content);
    } catch (const FileError &e) {
        failure = e.what();
    }
    set_step_hook_for_testing({});
    fail_reads_for_testing("p.png", 0, 0);
    EXPECT_EQ(failure, error("delete", at("p.png"), EIO));
    EXPECT_EQ(read_file(at("p.png")), "the PNG that was read");
    EXPECT_EQ(names(), std::vector<std::string>{"p.png"});
}
#endif

// A deletion that ends once the file is aside, for whatever reason, puts it
// back first: nothing is ever left under a name of ours.
TEST_P(RemoveIf, NeverLeavesTheFileAsideWhenItEnds)
{
    write_file(at("p.png"), "the PNG that was read");
    set_step_hook_for_testing([&](Step step, const NativePath &) {
        if (step == Step::moved_aside)
            throw FileError("stopped by the test", 0);
    });
    EXPECT_THROW(remove_file_if(at("p.png"), file_id(at("p.png"))), FileError);
    set_step_hook_for_testing({});
    EXPECT_EQ(names(), std::vector<std::string>{"p.png"});
    EXPECT_EQ(read_file(at("p.png")), "the PNG that was read");
}
#endif

#ifndef _WIN32
// Another batch tidies the folder while this one has the file aside: the
// aside folder is held, so nothing is put back, and the deletion is done.
TEST_P(RemoveIf, AnotherBatchsTidyLeavesALiveAsideFolderAlone)
{
    write_file(at("p.png"), "the PNG that was read");
    std::vector<Recovered> recovered;
    bool tidied = false;
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step == Step::moved_aside) {
            tidied = true;
            recovered = tidy_leftovers(path.parent_path(), list_folder(path.parent_path()));
        }
    });
    const Removal removal = remove_file_if(at("p.png"), file_id(at("p.png")));
    set_step_hook_for_testing({});
    ASSERT_TRUE(tidied);
    EXPECT_TRUE(recovered.empty());
    EXPECT_EQ(removal.outcome, Removal::removed);
    EXPECT_TRUE(names().empty());
}
#endif

// And where a file is numbered afresh each time it is looked at (FAT and
// exFAT under Linux once the file left memory), the other fields tell.
FileSystemQuirks fleeting_inodes()
{
    FileSystemQuirks quirks = quirks_of(false, false, false);
    quirks.fleeting_inodes = true;
    return quirks;
}

const FileSystemRow removal_file_systems[] = {
    file_systems[0],
    file_systems[1],
    file_systems[2],
    file_systems[3],
    {"like_FAT_numbered_afresh", fleeting_inodes()},
};

INSTANTIATE_TEST_SUITE_P(FileSystems, RemoveIf, ::testing::ValuesIn(removal_file_systems),
                         [](const auto &row) { return std::string(row.param.label); });

// ---------------------------------------------------------------- pinned folders

namespace {

// Moves a folder away and puts a link to another folder under its name, as
// a second program might mid-batch. False (with the reason printed) where
// the system does not let that happen: on Windows an open folder cannot be
// renamed, which is the point there.
bool swap_for_link(const NativePath &folder, const NativePath &moved_to, const NativePath &link_target)
{
    const NativePath probe = moved_to.parent_path() / u8("link-probe");
    if (!make_link(shown(link_target), probe, true))
        return false;
    remove_file(probe);
    std::error_code error;
    std::filesystem::rename(folder, moved_to, error);
    if (error) {
        std::cout << "[ NOTE     ] " << shown(folder) << " cannot be moved while it is open: " << error.message() << "\n";
        return false;
    }
    return make_link(shown(link_target), folder, true);
}

}  // namespace

// Every operation on an entry of a pinned folder goes to that folder, even
// once its path leads elsewhere.
TEST_F(ContractTest, APinnedFolderIsWhereItsEntriesAreWhateverItsPathLeadsTo)
{
    make_folder(at("imgs"));
    make_folder(at("imgs/sub"));
    make_folder(at("victim"));
    write_file(at("imgs/sub/a.png"), "ours");
    write_file(at("victim/a.png"), "the user's own, elsewhere");
    const NativePath sub = at("imgs/sub");
    {
        const Folder folder(sub);
        const FolderPin pin(folder);
#ifdef _WIN32
        // An open folder cannot be moved on Windows: that keeps its path
        // leading to it.
        std::error_code error;
        std::filesystem::rename(sub, at("imgs/moved"), error);
        EXPECT_TRUE(error) << "the pinned folder was moved away";
#else
        ASSERT_TRUE(swap_for_link(sub, at("imgs/moved"), at("victim")));
#endif
        EXPECT_EQ(entry_kind(sub), EntryKind::folder);
        EXPECT_EQ(entry_kind(sub / u8("a.png")), EntryKind::file);
        EXPECT_EQ(read_file(sub / u8("a.png")), "ours");
        const FileId read = file_id(sub / u8("a.png"));
        commit_file(sub / u8("a.jpg"), "converted", 9, false);
        EXPECT_EQ(remove_file_if(sub / u8("a.png"), read).outcome, Removal::removed);
        rename_new(sub / u8("a.jpg"), sub / u8("b.jpg"));
        EXPECT_EQ(list_folder(sub), std::vector<NativePath>{u8("b.jpg")});
        EXPECT_EQ(folder.list(), std::vector<NativePath>{u8("b.jpg")});
    }
    EXPECT_EQ(read_file(at("victim/a.png")), "the user's own, elsewhere");
    EXPECT_EQ(list_folder(at("victim")), std::vector<NativePath>{u8("a.png")});
    const NativePath real = entry_exists(at("imgs/moved")) ? at("imgs/moved") : sub;
    EXPECT_EQ(read_file(real / u8("b.jpg")), "converted");
}

TEST_F(ContractTest, AFolderIsEnteredAgainOnlyIfItIsStillTheSame)
{
    make_folder(at("imgs"));
    make_folder(at("imgs/sub"));
    make_folder(at("victim"));
    const FolderId checked = folder_id(at("imgs/sub"));
    EXPECT_EQ(Folder(at("imgs/sub"), checked).id(), checked);
    {
        const Folder held(at("imgs/sub"));
        EXPECT_TRUE(held.still_at_path());
        std::error_code moved;
        std::filesystem::rename(at("imgs/sub"), at("imgs/moved"), moved);
        if (!moved) {  // Linux: it moves, and the held folder knows it
            EXPECT_FALSE(held.still_at_path());
            std::filesystem::rename(at("imgs/moved"), at("imgs/sub"));
        }
    }
    std::filesystem::rename(at("imgs/sub"), at("imgs/moved"));
    std::filesystem::rename(at("victim"), at("imgs/sub"));
    EXPECT_EQ(failure_message([&] { Folder folder(at("imgs/sub"), checked); }),
              "cannot enter " + shown(at("imgs/sub")) + ": it is no longer the folder it was");
    const Folder inside(at("imgs/moved"));
    EXPECT_TRUE(inside.within(folder_id(at("imgs"))));
    EXPECT_FALSE(Folder(at("imgs")).within(inside.id()));
    if (make_link(shown(at("imgs/sub")), at("imgs/link"), true)) {
        EXPECT_THROW(Folder(at("imgs/link"), false), FileError) << "a link is not entered without following";
        EXPECT_EQ(Folder(at("imgs/link")).id(), folder_id(at("imgs/sub")));
    }
}

// ---------------------------------------------------------------- emptying a folder

// A subfolder swapped for a link to a folder outside, between its listing
// and its opening, is removed as a link: the folder outside is untouched.
TEST_F(ContractTest, RemoveTreeNeverFollowsASubfolderSwappedForALink)
{
    make_folder(at("outside"));
    write_file(at("outside/keep.jpg"), "keep");
    make_folder(at("tree"));
    make_folder(at("tree/sub"));
    write_file(at("tree/sub/x.jpg"), "x");
    bool swapped = false;
    set_step_hook_for_testing([&](Step step, const NativePath &path) {
        if (step == Step::before_subfolder && !swapped) {
            swapped = swap_for_link(path, at("moved"), at("outside"));
            if (!swapped)
                std::cout << "[ SKIPPED  ] the swap: no links here\n";
        }
    });
    remove_tree(at("tree"));
    set_step_hook_for_testing({});
    EXPECT_EQ(read_file(at("outside/keep.jpg")), "keep");
    EXPECT_FALSE(entry_exists(at("tree")));
    if (swapped) {
        EXPECT_EQ(read_file(at("moved/x.jpg")), "x");
    }
}

// ---------------------------------------------------------------- temporaries

TEST(TemporaryNames, OnlyOursAreOurs)
{
    struct Row { const char *name; bool ours; };
    const Row rows[] = {
        {".quorvel-a1b2c3.tmp", true},
        {".quorvel-zzzzzz.tmp", true},
        {".quorvel-A1B2C3.tmp", false},
        {".quorvel-a1b2c.tmp", false},
        {".quorvel-a1b2c3d.tmp", false},
        {".quorvel-a1b2c3.tmp.jpg", false},
        {"quorvel-a1b2c3.tmp", false},
        {".quorvel-a1b2c3.aside", false},
        {"photo.jpg", false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(is_temporary_name(u8(row.name)), row.ours) << row.name;
    EXPECT_TRUE(is_temporary_name(NativePath(files_internal::own_name(files_internal::OwnKind::temporary))));
    // What is set aside or claimed is never taken for a stale temporary:
    // it may be a user's picture, or stand for one. All are ours by name.
    for (int i = 0; i < 20; ++i) {
        const NativePath aside(files_internal::own_name(files_internal::OwnKind::aside)), claim(files_internal::own_name(files_internal::OwnKind::claim));
        EXPECT_FALSE(is_temporary_name(aside)) << shown(aside);
        EXPECT_FALSE(is_temporary_name(claim)) << shown(claim);
        EXPECT_TRUE(files_internal::is_aside_name(aside) && !files_internal::is_claim_name(aside)) << shown(aside);
        EXPECT_TRUE(files_internal::is_claim_name(claim) && !files_internal::is_aside_name(claim)) << shown(claim);
        EXPECT_TRUE(is_own_name(aside) && is_own_name(claim));
    }
    EXPECT_TRUE(is_own_name(NativePath(files_internal::own_name(files_internal::OwnKind::temporary))));
    EXPECT_FALSE(is_own_name(u8("photo.jpg")));
    EXPECT_FALSE(is_own_name(u8(".quorvel-a1b2c3.png")));
}

TEST_F(ContractTest, AStaleTemporaryGoesAndALiveOneStays)
{
    write_file(at(".quorvel-stale1.tmp"), "left by a killed batch");
    write_file(at(".quorvel-alive1.tmp"), "being written by another batch");
    make_folder(at(".quorvel-folder.tmp"));
#ifdef _WIN32
    // A writer holds its temporary open, sharing nothing but the rename.
    const HANDLE writer = CreateFileW(at(".quorvel-alive1.tmp").c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
#else
    // A writer holds the lock on its temporary.
    const int writer = ::open(at(".quorvel-alive1.tmp").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
#endif
    for (const char *name : {".quorvel-stale1.tmp", ".quorvel-alive1.tmp", ".quorvel-folder.tmp", ".quorvel-gone00.tmp"})
        remove_stale_temporary(at(name));
#ifdef _WIN32
    CloseHandle(writer);
#else
    ::close(writer);
#endif
    EXPECT_EQ(names(), (std::vector<std::string>{".quorvel-alive1.tmp", ".quorvel-folder.tmp"}));
}

namespace {

// A file of ours held as a live batch holds it: locked on Linux, open
// without sharing on Windows.
class Holder
{
public:
    explicit Holder(const NativePath &path, bool folder = false)
    {
#ifdef _WIN32
        h_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h_, INVALID_HANDLE_VALUE);
#else
        fd_ = ::open(path.c_str(), folder ? O_RDONLY | O_DIRECTORY : O_RDONLY);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
#endif
    }
    ~Holder()
    {
#ifdef _WIN32
        CloseHandle(h_);
#else
        ::close(fd_);
#endif
    }

private:
#ifdef _WIN32
    HANDLE h_;
#else
    int fd_;
#endif
};

}  // namespace

// What a batch killed mid-deletion leaves: the entry in a folder of ours,
// under its own name. It goes back under that name, or under a recovery
// name beside it when the name is taken; one that a live batch holds stays.
TEST_F(ContractTest, EntriesSetAsideByAKilledBatchGoBack)
{
    const NativePath aside1 = at(shown(NativePath(files_internal::own_name(files_internal::OwnKind::aside))));
    const NativePath aside2 = at(shown(NativePath(files_internal::own_name(files_internal::OwnKind::aside))));
    const NativePath live = at(shown(NativePath(files_internal::own_name(files_internal::OwnKind::aside))));
    for (const NativePath &folder : {aside1, aside2, live})
        make_folder(folder);
    write_file(aside1 / u8("a.png"), "set aside");
    write_file(aside2 / u8("b.png"), "set aside, and its name is taken");
    write_file(at("b.png"), "newer, under the name");
    write_file(live / u8("c.png"), "being looked at by a live batch");
    std::vector<Recovered> recovered;
    {
        const Holder holder(live, true);
        recovered = tidy_leftovers(root(), list_folder(root()));
    }
    ASSERT_EQ(recovered.size(), 2u);
    std::sort(recovered.begin(), recovered.end(),
              [](const Recovered &x, const Recovered &y) { return x.set_aside.filename() < y.set_aside.filename(); });
    EXPECT_EQ(recovered[0].set_aside, aside1 / u8("a.png"));
    EXPECT_EQ(recovered[0].now_at, at("a.png"));
    EXPECT_EQ(recovered[1].set_aside, aside2 / u8("b.png"));
    EXPECT_EQ(recovered[1].now_at.parent_path(), root());
    EXPECT_EQ(recovered[1].now_at.filename().native().rfind(u8("recovered-").native(), 0), 0u);
    EXPECT_EQ(recovered[1].now_at.extension(), u8(".png"));
    EXPECT_EQ(read_file(at("a.png")), "set aside");
    EXPECT_EQ(read_file(at("b.png")), "newer, under the name");
    EXPECT_EQ(read_file(recovered[1].now_at), "set aside, and its name is taken");
    EXPECT_FALSE(entry_exists(aside1));
    EXPECT_FALSE(entry_exists(aside2));
    EXPECT_EQ(read_file(live / u8("c.png")), "being looked at by a live batch");
}

// Where names can only be reserved (FAT), a batch killed between reserving
// a name and renaming onto it leaves an empty file under a real name, and a
// claim beside it that says what it made there. That reservation goes; a
// user's own empty file never does: not one saved over it later, nor one
// made afresh under the name, nor one that a claim of an older batch, which
// named the name before anything was made under it, names. (A live batch's
// claim: Rename.AnotherBatchsTidyLeavesALiveClaimAlone.)
TEST_F(ContractTest, AnEmptyReservationGoesOnlyWhenItsClaimProvesItOurs)
{
    using std::chrono::seconds;
    const auto claim = [&](const std::string &bytes) {
        const NativePath path = at(shown(NativePath(files_internal::own_name(files_internal::OwnKind::claim))));
        write_file(path, bytes);
        return path;
    };
    // A claim naming `name` alone, by `bytes`, and an empty file under the
    // name, stamped `later` after the claim was last changed (whole seconds,
    // as FAT stamps them).
    const auto claim_then_empty_file = [&](const std::string &name, const std::string &bytes, seconds later) {
        const NativePath written = claim(bytes);
        const auto stamped = std::chrono::floor<seconds>(std::filesystem::last_write_time(written));
        std::filesystem::last_write_time(written, stamped);
        write_file(at(name), "");
        std::filesystem::last_write_time(at(name), stamped + later);
    };
    const auto claim_as_made = [&](const std::string &name) {
        write_file(at(name), "");
        claim(files_internal::reservation_claim(u8(name), file_id(at(name))));
    };
    struct Row
    {
        const char *name;
        std::function<void(const std::string &name)> make;
        bool goes;
    };
    const Row rows[] = {
        {"ours.jpg", claim_as_made, true},
        {"saved-over-later.jpg", [&](const std::string &name) {
             claim_as_made(name);
             std::filesystem::last_write_time(at(name), std::filesystem::last_write_time(at(name)) + seconds(4));
         }, false},
        {"made-afresh.jpg", [&](const std::string &name) {
             claim_as_made(name);
             const auto made = std::filesystem::last_write_time(at(name));
             write_file(at("other"), "");
             std::filesystem::last_write_time(at("other"), made);
             remove_file(at(name));
             std::filesystem::rename(at("other"), at(name));
         }, false},
        {"written-into.jpg", [&](const std::string &name) {
             claim_as_made(name);
             write_file(at(name), "a picture");
         }, false},
        // An older batch's claim, written before the name was reserved and
        // killed there: the user's empty file saved under the name a second
        // later proves nothing of ours.
        {"claimed-by-an-older-batch.jpg", [&](const std::string &name) {
             claim(name);
             write_file(at(name), "");
             std::filesystem::last_write_time(at(name), std::filesystem::last_write_time(at(name)) + seconds(1));
         }, false},
        {"unclaimed.jpg", [&](const std::string &name) { write_file(at(name), ""); }, false},
        // Killed between making the reservation and saying what it made:
        // the claim names the name alone, and its last change and the
        // reservation lie in one tick of the file system's clock.
        {"made-within-the-intents-tick.jpg", [&](const std::string &name) {
             claim_then_empty_file(name, files_internal::intent_claim(u8(name)), seconds(0));
         }, true},
        // A user's empty file saved a tick after the claim was last changed.
        {"saved-a-tick-after-the-intent.jpg", [&](const std::string &name) {
             claim_then_empty_file(name, files_internal::intent_claim(u8(name)), seconds(2));
         }, false},
        {"stamped-before-the-intent.jpg", [&](const std::string &name) {
             claim_then_empty_file(name, files_internal::intent_claim(u8(name)), seconds(-2));
         }, false},
        {"written-into-after-the-intent.jpg", [&](const std::string &name) {
             claim_then_empty_file(name, files_internal::intent_claim(u8(name)), seconds(0));
             const auto stamped = std::filesystem::last_write_time(at(name));
             write_file(at(name), "a picture");
             std::filesystem::last_write_time(at(name), stamped);
         }, false},
        // An older batch's claim of the name alone proves nothing, whenever
        // the empty file under it was stamped.
        {"claimed-by-an-older-batch-in-its-tick.jpg", [&](const std::string &name) {
             claim_then_empty_file(name, name, seconds(0));
         }, false},
    };
    for (const Row &row : rows)
        row.make(row.name);
    claim("");  // killed before it said anything
    claim(std::string(1, '\0') + "reservation" + '\0' + "../up.jpg" + '\0' + "0" + '\0' + "0" + '\0' + "0");

    EXPECT_TRUE(tidy_leftovers(root(), list_folder(root())).empty());
    std::vector<std::string> stay;
    for (const Row &row : rows) {
        if (!row.goes)
            stay.push_back(row.name);
    }
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(names(), stay) << "and no claim";
}

// The one parser of a claim's bytes: what the two writers write, and
// nothing else, is taken for a claim.
TEST(ClaimFormat, WhatIsWrittenIsReadBackAndNothingElse)
{
    FileId made;
    made.size = 0;
    made.modified_ns = 1700000000123456789;
    made.inode = 42;
    const files_internal::ClaimContent reserved = files_internal::parse_claim(files_internal::reservation_claim(u8("照片.jpg"), made));
    EXPECT_EQ(reserved.kind, files_internal::ClaimContent::reservation);
    EXPECT_EQ(reserved.name, u8("照片.jpg"));
    EXPECT_EQ(reserved.made.modified_ns, made.modified_ns);
    EXPECT_EQ(reserved.made.inode, 42u);
    made.inode_lasts = false;
    EXPECT_FALSE(files_internal::parse_claim(files_internal::reservation_claim(u8("a.jpg"), made)).made.inode_lasts);
    const files_internal::ClaimContent linked = files_internal::parse_claim(files_internal::link_claim(u8("a.jpg"), u8("a.png")));
    EXPECT_EQ(linked.kind, files_internal::ClaimContent::link);
    EXPECT_EQ(linked.name, u8("a.jpg"));
    EXPECT_EQ(linked.old_name, u8("a.png"));
    EXPECT_EQ(files_internal::parse_claim("a.jpg").kind, files_internal::ClaimContent::unproven);
    const files_internal::ClaimContent intent = files_internal::parse_claim(files_internal::intent_claim(u8("照片.jpg")));
    EXPECT_EQ(intent.kind, files_internal::ClaimContent::intent);
    EXPECT_EQ(intent.name, u8("照片.jpg"));
    // What was made follows the intent's bytes, written before it.
    EXPECT_EQ(files_internal::reservation_claim(u8("照片.jpg"), made).rfind(files_internal::intent_claim(u8("照片.jpg")), 0), 0u);

    const std::string z(1, '\0');
    const std::string nothing[] = {
        "", z, "..", ".", "sub/a.jpg", std::string(256, 'a'), "a.jpg" + z, z + "a.png", "a.jpg" + z + "b" + z + "c",
        z + "reservation" + z + "a.jpg" + z + "0" + z + "12",                         // cut short
        z + "reservation" + z + "a.jpg" + z,                                          // cut short
        z + "reservation" + z + "a.jpg" + z + "0",                                    // cut short
        z + "reservation" + z + "a.jpg" + z + "0" + z + "-12" + z + "0",              // not a number
        z + "reservation" + z + "a.jpg" + z + "0" + z + "12" + z + "0" + z,           // one field too many
        z + "reserved" + z + "a.jpg" + z + "0" + z + "12" + z + "0",                  // another tag
        z + "reservation" + z + ".." + z + "0" + z + "12" + z + "0",
        z + "reservation" + z + "a.jpg" + z + "0" + z + "99999999999999999999" + z + "0",
        z + "reservation" + z + "a.jpg" + z + "0" + z + "9999999999999999999" + z + "0",    // past 64 bits
    };
    for (const std::string &bytes : nothing) {
        if (on_windows && bytes.size() == 256)
            continue;  // Windows takes a name of 256 UTF-8 bytes
        EXPECT_EQ(files_internal::parse_claim(bytes).kind, files_internal::ClaimContent::nothing)
            << shown(NativePath(u8(bytes.substr(0, 40))));
    }
}

// An entry is the reservation a claim says was made only while it is empty
// and shows the time it had once made: as it first showed it, or that time
// cut to the tick the file system keeps; and its number, where numbers last.
TEST(ClaimFormat, AReservationIsTheEntryAsMadeAndNoOther)
{
    const auto id = [](std::int64_t size, std::int64_t ns, std::uint64_t inode, bool lasts) {
        FileId f;
        f.size = size;
        f.modified_ns = ns;
        f.inode = inode;
        f.inode_lasts = lasts;
        return f;
    };
    const std::int64_t made_ns = 1700000001234567891, s = 1000000000;
    struct Row
    {
        const char *what;
        FileId entry;
        bool ours;
    };
    const Row rows[] = {
        {"as made", id(0, made_ns, 7, true), true},
        {"its time cut to two seconds (FAT)", id(0, 1700000000 * s, 9, false), true},
        {"its time cut to ten milliseconds (exFAT)", id(0, 1700000001230000000, 9, false), true},
        {"saved over a second later", id(0, made_ns + s, 7, true), false},
        {"saved over within the tick, as FAT shows it", id(0, 1700000002 * s, 9, false), false},
        {"another file at the same time", id(0, made_ns, 8, true), false},
        {"written into", id(5, made_ns, 7, true), false},
        {"older", id(0, made_ns - 3 * s, 7, true), false},
    };
    const FileId made = id(0, made_ns, 7, true);
    for (const Row &row : rows)
        EXPECT_EQ(files_internal::reserved_under(made, row.entry), row.ours) << row.what;
}

// An entry may be the reservation that a claim of its name alone was
// written for only while it is empty and was stamped in the tick of the
// file system's clock that stamped the claim's last change, no earlier:
// two seconds where times show whole seconds (FAT), ten milliseconds where
// they show hundredths (exFAT), the very time where they show nanoseconds.
TEST(ClaimFormat, AnIntentsReservationIsAnEmptyEntryStampedInItsTick)
{
    const auto id = [](std::int64_t size, std::int64_t ns) {
        FileId f;
        f.size = size;
        f.modified_ns = ns;
        f.inode_lasts = false;
        return f;
    };
    const std::int64_t s = 1000000000, fat = 1700000000 * s, exfat = 1700000001230000000, fine = 1700000001234567891;
    struct Row
    {
        const char *what;
        FileId claim, entry;
        bool ours;
    };
    const Row rows[] = {
        {"in the claim's tick (FAT)", id(0, fat), id(0, fat), true},
        {"a tick later (FAT)", id(0, fat), id(0, fat + 2 * s), false},
        {"a tick earlier (FAT)", id(0, fat), id(0, fat - 2 * s), false},
        {"written into (FAT)", id(0, fat), id(3, fat), false},
        {"in the claim's tick (exFAT)", id(0, exfat), id(0, exfat), true},
        {"a hundredth later (exFAT)", id(0, exfat), id(0, exfat + s / 100), false},
        {"at the claim's very time (nanoseconds)", id(0, fine), id(0, fine), true},
        {"a microsecond later (nanoseconds)", id(0, fine), id(0, fine + 1000), false},
        {"the claim's time unknown", id(0, 0), id(0, 0), false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(files_internal::reserved_at_intent(row.claim, row.entry), row.ours) << row.what;
}

#ifndef _WIN32
// Where a rename goes through a hard link (sshfs), a batch killed between
// the link and the removal of the old name leaves a claim that names both.
// The old name goes only where it still holds the very file under the new
// name, whether it stands in its folder or was set aside; another file
// there stays, back under its name.
TEST_F(ContractTest, AClaimedOldNameGoesOnlyWhileItHoldsTheRenamedFile)
{
    const auto claim = [&](const std::string &renamed, const std::string &old_name) {
        write_file(at(shown(NativePath(files_internal::own_name(files_internal::OwnKind::claim)))), renamed + std::string(1, '\0') + old_name);
    };
    const NativePath aside = at(shown(NativePath(files_internal::own_name(files_internal::OwnKind::aside))));
    make_folder(aside);
    write_file(at("a.jpg"), "renamed a");
    ASSERT_EQ(::link(at("a.jpg").c_str(), at("a.png").c_str()), 0);
    write_file(at("b.jpg"), "renamed b");
    write_file(at("b.png"), "a newer b");
    write_file(at("c.jpg"), "renamed c");
    write_file(aside / u8("c.png"), "a newer c");
    write_file(at("d.jpg"), "renamed d");
    ASSERT_EQ(::link(at("d.jpg").c_str(), (aside / u8("d.png")).c_str()), 0);
    for (const char *name : {"a", "b", "c", "d"})
        claim(std::string(name) + ".jpg", std::string(name) + ".png");

    const std::vector<Recovered> recovered = tidy_leftovers(root(), list_folder(root()));
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].now_at, at("c.png"));
    EXPECT_EQ(names(), (std::vector<std::string>{"a.jpg", "b.jpg", "b.png", "c.jpg", "c.png", "d.jpg"}));
    EXPECT_EQ(read_file(at("b.png")), "a newer b");
    EXPECT_EQ(read_file(at("c.png")), "a newer c");
    EXPECT_EQ(read_file(at("d.jpg")), "renamed d");
}
#endif

// ---------------------------------------------------------------- content

TEST(ContentHash, TheSameBytesHoweverCutAndNoChangedByteAlike)
{
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + 1);
    const auto hash = [](const std::string &b, std::size_t piece) {
        files_internal::ContentHash h;
        for (std::size_t at = 0; at < b.size(); at += piece)
            h.add(b.data() + at, std::min(piece, b.size() - at));
        return h.value();
    };
    const std::uint64_t whole = hash(bytes, bytes.size());
    for (const std::size_t piece : {1, 3, 8, 13, 64, 999})
        EXPECT_EQ(hash(bytes, piece), whole) << piece;
    for (const std::size_t i : {0, 7, 8, 500, 999}) {
        std::string changed = bytes;
        changed[i] = char(changed[i] ^ 0x10);
        EXPECT_NE(hash(changed, 5), whole) << i;
    }
    EXPECT_NE(hash(bytes + std::string(1, '\0'), 8), whole) << "a zero byte more";
    write_file(std::filesystem::temp_directory_path() / u8("quorvel-content-hash"), bytes);
    EXPECT_EQ(InputFile(std::filesystem::temp_directory_path() / u8("quorvel-content-hash")).content_hash(), whole);
    std::filesystem::remove(std::filesystem::temp_directory_path() / u8("quorvel-content-hash"));
}

// ---------------------------------------------------------------- clocks

TEST(Clocks, AChangeWouldShowOnlyOnceTheFileSystemsClockHasMovedOn)
{
    const std::int64_t s = 1000000000, ms = 1000000;
    const std::int64_t now = 1765000000 * s + 700 * ms;
    const std::int64_t margin = 50 * ms;
    struct Row { const char *label; std::int64_t modified, changed; bool shows; };
    const Row rows[] = {
        {"nanoseconds, a second ago", now - s - 123457, now - s - 123457, true},
        {"nanoseconds, 20 ms ago", now - 20 * ms + 3, now - 20 * ms + 3, false},
        {"whole seconds, 1.7 s ago", now - s - 700 * ms, now - s - 700 * ms, false},
        {"whole seconds, 3.7 s ago", now - 3 * s - 700 * ms, now - 3 * s - 700 * ms, true},
        {"FAT: two seconds and a creation time", now - s - 700 * ms, now - 90 * s + 10 * ms, false},
        {"hundredths, 100 ms ago", now - 100 * ms + 10 * ms, now - 100 * ms + 10 * ms, true},
        {"hundredths, 50 ms ago", now - 50 * ms + 10 * ms, now - 50 * ms + 10 * ms, false},
        {"changed just now, modified long ago", now - 60 * s + 1, now - ms + 1, false},
        {"in the future", now + s + 1, now + s + 1, false},
    };
    for (const Row &row : rows) {
        FileId id;
        id.modified_ns = row.modified;
        id.changed_ns = row.changed;
        EXPECT_EQ(changes_would_show(id, now, margin), row.shows) << row.label;
    }
}

TEST_F(ContractTest, ACoarseClockIsSimulatedInEveryIdentity)
{
    write_file(at("a.jpg"), "a");
    FileSystemQuirks quirks;
    quirks.coarse_clock = true;
    simulate_file_system_for_testing(quirks);
    const FileId by_path = file_id(at("a.jpg")), by_file = InputFile(at("a.jpg")).id();
    simulate_file_system_for_testing({});
    for (const FileId &id : {by_path, by_file}) {
        EXPECT_EQ(id.modified_ns % 2000000000, 0);
        EXPECT_EQ(id.changed_ns % 2000000000, 0);
    }
}

// A clock the test sets: what changes while it stands shows its time, and
// waiting for it moves it on at once.
TEST_F(ContractTest, ASimulatedClockStampsWhatChangesWhileItStands)
{
    const std::int64_t s = 1000000000;
    const std::int64_t t = 1765000000 * s + 123456789;
    set_simulated_clock_for_testing(t);
    write_file(at("a.jpg"), "a");
    EXPECT_EQ(file_clock_ns(), t);
    EXPECT_EQ(file_id(at("a.jpg")).modified_ns, t);
    EXPECT_EQ(InputFile(at("a.jpg")).id().changed_ns, t);
    wait_for_file_clock(t + 3 * s);
    EXPECT_EQ(file_clock_ns(), t + 3 * s);
    write_file(at("b.jpg"), "b");
    EXPECT_EQ(file_id(at("b.jpg")).modified_ns, t + 3 * s);
    EXPECT_EQ(file_id(at("a.jpg")).modified_ns, t) << "an earlier change moved with the clock";
    set_simulated_clock_for_testing(0);
    EXPECT_GT(file_clock_ns(), 1765000000 * s);
    EXPECT_NE(file_id(at("a.jpg")).modified_ns, t);
}

// ---------------------------------------------------------------- Windows only

#ifdef _WIN32

namespace {

// A file opened the way another program might hold it.
HANDLE hold(const NativePath &path, DWORD access, DWORD share)
{
    return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TEST_F(ContractTest, AFileHeldWithoutDeleteSharingIsNotRemovedAndTheReasonIsGiven)
{
    write_file(at("held.jpg"), "held");
    const HANDLE h = hold(at("held.jpg"), GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string failure = failure_message([&] { remove_file(at("held.jpg")); });
    CloseHandle(h);
    EXPECT_EQ(failure, error("delete", at("held.jpg"), ERROR_SHARING_VIOLATION));
    EXPECT_EQ(read_file(at("held.jpg")), "held");
}

// Another program holds the PNG, letting others read and delete it but not
// write it: the deletion's look must still keep everyone else out until the
// file is gone, so it fails, and the file stays.
TEST_F(ContractTest, AFileHeldEvenWithReadAndDeleteSharingIsNotRemovedIfRead)
{
    write_file(at("p.png"), "png");
    const FileId read = file_id(at("p.png"));
    const HANDLE h = hold(at("p.png"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string failure = failure_message([&] { remove_file_if(at("p.png"), read); });
    CloseHandle(h);
    EXPECT_EQ(failure, error("delete", at("p.png"), ERROR_SHARING_VIOLATION));
    EXPECT_EQ(read_file(at("p.png")), "png");
}

TEST_F(ContractTest, AFileOpenElsewhereCanStillBeRead)
{
    write_file(at("open.jpg"), "open elsewhere");
    const HANDLE h = hold(at("open.jpg"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(read_file(at("open.jpg")), "open elsewhere");
    CloseHandle(h);
}

// A file deleted while a handle to it is open may stay listed until that
// handle closes; once ours is closed, it is gone.
TEST_F(ContractTest, AFileRemovedWhileWeReadItIsGoneOnceWeLetGo)
{
    write_file(at("p.png"), "png");
    {
        InputFile file(at("p.png"));
        remove_file(at("p.png"));
    }
    EXPECT_TRUE(names().empty());
}

#else

// ---------------------------------------------------------------- Linux only

TEST_F(ContractTest, OnlyRegularFilesAreOpenedAndNothingWaitsOnAFifo)
{
    ASSERT_EQ(::mkfifo(at("pipe.jpg").c_str(), 0644), 0);
    make_folder(at("folder.jpg"));
    for (const char *name : {"pipe.jpg", "folder.jpg"}) {
        try {
            InputFile file(at(name));
            ADD_FAILURE() << name << " was opened";
        } catch (const FileError &e) {
            EXPECT_FALSE(e.vanished());
            EXPECT_EQ(std::string(e.what()), "cannot read " + shown(at(name)) + ": not a regular file");
        }
    }
    EXPECT_EQ(entry_kind(at("pipe.jpg")), EntryKind::other);
}

// An output folder that is a bind mount of a folder inside the input folder
// lies inside it, though ".." from it never leads there. Needs root.
TEST_F(ContractTest, AFolderBoundOntoAnotherIsWithinWhatItShows)
{
    make_folder(at("imgs"));
    make_folder(at("imgs/sub"));
    make_folder(at("output"));
    make_folder(at("elsewhere"));
    if (::geteuid() != 0 || ::mount(at("imgs/sub").c_str(), at("output").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount here: needs root";
    const Folder output(at("output"));
    const bool inside = output.within(folder_id(at("imgs")));
    const bool elsewhere = output.within(folder_id(at("elsewhere")));
    ::umount2(at("output").c_str(), MNT_DETACH);
    EXPECT_TRUE(inside);
    EXPECT_FALSE(elsewhere);
}

namespace {

// How a child runs in a jail: with /proc or without, as root or as nobody.
struct Jail
{
    bool without_proc = false;
    bool unprivileged = false;
};

// What a child says where in_a_chroot cannot be tried.
constexpr char cannot_try_here[] = "mounts would not stay in a namespace of their own here";

// Whether mounts made in this process's own mount namespace stay there:
// "/" made private, or, where the root is no mount point already (the
// tests run in a chroot) and cannot be, where the mount that holds `folder`
// passes none on, as a probe mounted in it (and taken down) shows.
bool mounts_stay_in_this_namespace(const NativePath &folder)
{
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return true;
    std::string probe = (folder / "probe.XXXXXX").native();
    if (::mkdtemp(probe.data()) == nullptr)
        return false;
    bool shared = true;
    if (::mount(probe.c_str(), probe.c_str(), nullptr, MS_BIND, nullptr) == 0) {
        std::ifstream mounts("/proc/self/mountinfo");
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point, field;
            fields >> id >> parent >> device >> root >> point >> field;
            if (point != probe)
                continue;
            shared = false;
            while (fields >> field && field != "-")
                shared = shared || field.rfind("shared:", 0) == 0;
        }
        ::umount(probe.c_str());
    }
    ::rmdir(probe.c_str());
    return !shared;
}

// Runs `body` in a child process, in a mount namespace of its own, chrooted
// into `jail`, a folder that is no mount point: there /proc/self/mountinfo
// leaves out the mount that holds the root, as in a chroot into a build
// root. `prepare` makes the mounts first, in that namespace, with /proc
// mounted in the jail unless `how` says otherwise; unprivileged, it drops
// to nobody once in the jail. Gives what `body` gave, or what it threw, or
// why it could not run; nothing when it cannot be tried here.
std::optional<std::string> in_a_chroot(const NativePath &jail, const std::function<bool()> &prepare,
                                       const std::function<std::string()> &body, Jail how = {})
{
    if (::geteuid() != 0)
        return std::nullopt;
    int out[2];
    if (::pipe(out) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string said;
        if (::unshare(CLONE_NEWNS) != 0 || !mounts_stay_in_this_namespace(jail.parent_path()))
            said = cannot_try_here;
        else if (!how.without_proc && ((::mkdir((jail / "proc").c_str(), 0755) != 0 && errno != EEXIST)
                                       || ::mount("proc", (jail / "proc").c_str(), "proc", 0, nullptr) != 0))
            said = "cannot mount /proc in the jail";
        else if (!prepare())
            said = "cannot make the mounts";
        else if (::chroot(jail.c_str()) != 0 || ::chdir("/") != 0)
            said = "cannot chroot";
        else if (how.unprivileged && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            said = "cannot become nobody";
        else {
            std::string given;
            const std::string thrown = failure_message([&] { given = body(); });
            said = thrown == "no failure" ? given : "threw: " + thrown;
        }
        const char *p = said.data();
        for (std::size_t left = said.size(); left > 0;) {
            const ssize_t n = ::write(out[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= std::size_t(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (child < 0 || !WIFEXITED(status))
        return "the child did not finish";
    if (said == cannot_try_here)
        return std::nullopt;
    return said;
}

bool bind(const NativePath &from, const NativePath &onto)
{
    return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Whether the folder at `path` is within `root`, as text: "yes", "no", or
// what within() threw.
std::string within_as_text(const char *path, const char *root)
{
    return failure_message([&] {
        throw std::runtime_error(Folder(NativePath(path)).within(folder_id(NativePath(root))) ? "yes" : "no");
    });
}

}  // namespace

// In a chroot whose root is no mount point, mountinfo lists the bind mount
// but not the mount that holds the root, which shows the folder it binds:
// found through the mount that shows it there all the same. A plain folder
// there is not taken for one inside. As root and as nobody, who may not
// open a folder by its handle. Needs root.
TEST_F(ContractTest, InAChrootWhoseRootIsNoMountABoundFolderIsWithinWhatItShows)
{
    for (const char *folder : {"imgs", "imgs/sub", "output", "plain", "elsewhere"})
        make_folder(at(folder));
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "as nobody" : "as root");
        const auto said = in_a_chroot(
            root(), [&] { return bind(at("imgs/sub"), at("output")); },
            [] {
                return "output in imgs: " + within_as_text("/output", "/imgs")
                    + ", output in elsewhere: " + within_as_text("/output", "/elsewhere")
                    + ", plain in imgs: " + within_as_text("/plain", "/imgs");
            },
            {false, unprivileged});
        if (!said)
            GTEST_SKIP() << "cannot make a mount namespace and chroot here: needs root, and mounts that stay in it";
        EXPECT_EQ(*said, "output in imgs: yes, output in elsewhere: no, plain in imgs: no");
    }
}

// There a plain folder may show inside another through a mount that
// mountinfo does list: as root, found by climbing from the folder opened
// through that mount; as nobody, through where that mount's folder shows
// through the root's own mount. Needs root.
TEST_F(ContractTest, InAChrootWhoseRootIsNoMountAFolderBoundInsideShowsWhatLiesBelowIt)
{
    for (const char *folder : {"imgs", "imgs/sub", "data", "data/out", "elsewhere"})
        make_folder(at(folder));
    for (const bool unprivileged : {false, true}) {
        SCOPED_TRACE(unprivileged ? "as nobody" : "as root");
        const auto said = in_a_chroot(
            root(), [&] { return bind(at("data"), at("imgs/sub")); },
            [] {
                return "out in imgs: " + within_as_text("/data/out", "/imgs")
                    + ", out in elsewhere: " + within_as_text("/data/out", "/elsewhere");
            },
            {false, unprivileged});
        if (!said)
            GTEST_SKIP() << "cannot make a mount namespace and chroot here: needs root, and mounts that stay in it";
        EXPECT_EQ(*said, "out in imgs: yes, out in elsewhere: no");
    }
}

// A mount in the jail of a folder above the jail's root: the walk of imgs
// meets the output folder inside. As root, the output folder opened through
// that mount climbs to it; as nobody, where the root lies shows nowhere,
// and within() says that it cannot tell. So it does without /proc. Needs
// root.
TEST_F(ContractTest, InAChrootWhereTheSystemDoesNotSayWhereAFolderLiesItSaysSo)
{
    for (const char *folder : {"jail", "jail/imgs", "jail/output", "jail/bound"})
        make_folder(at(folder));
    const auto mount_above = [&] { return bind(root(), at("jail/imgs")); };
    const auto output_in_imgs = [] { return within_as_text("/output", "/imgs"); };
    const auto as_root = in_a_chroot(at("jail"), mount_above, output_in_imgs);
    if (!as_root)
        GTEST_SKIP() << "cannot make a mount namespace and chroot here: needs root, and mounts that stay in it";
    EXPECT_EQ(*as_root, "yes");
    EXPECT_EQ(*in_a_chroot(at("jail"), mount_above, output_in_imgs, {false, true}),
              "cannot tell where /output lies: the mount that holds / is not listed in /proc/self/mountinfo, and "
              "another mount of its file system may show it (a chroot into a folder that is no mount point: "
              "bind-mount that folder onto itself first)");
    const auto without_proc = in_a_chroot(
        at("jail"), [&] { return bind(at("jail/imgs"), at("jail/output")); },
        [] { return within_as_text("/output", "/imgs") + "; " + within_as_text("/bound", "/imgs"); }, {true, false});
    EXPECT_EQ(*without_proc, "yes; cannot tell where /bound lies: /proc/self/fd does not say where it is open");
}

#endif
