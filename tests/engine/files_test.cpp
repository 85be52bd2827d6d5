/*
 * Exercises the file operations against a real folder: how names are shown in messages, and how
 * files are committed, renamed, opened, listed and removed. Tests that touch the disk build paths
 * with at(), run one operation, then check file contents, the exact error text and, through
 * expect_only, that no stray entry is left behind. The Commit tests run twice, once for each value
 * of a switch that also outlives a single test, so the fixture sets it before each test and clears
 * it afterwards.
 */
#include "failures.h"
#include "files.h"
#include "small_filesystem.h"
#include "workdir.h"

#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

NativePath bytes(const char *name)
{
    return NativePath(std::string(name));
}

// Uses lstat, so a symlink reports its own mode and not its target's. On failure it gives -1,
// which no masked mode can equal, so a missing file fails a comparison with 0644.
int mode_of(const NativePath &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A dangling link still counts, because lstat looks at the entry without following it. A missing
// entry gives false, so callers that expect false also read the file to prove it exists.
bool entry_is_symlink(const NativePath &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Sets the umask for the life of a test.
class Umask
{
public:
    // umask returns the previous mask as it sets the new one, and the destructor puts that back.
    // The mask belongs to the whole process, so leaving it changed would affect later tests.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

TEST(Shown, NamesShowAsTheyAreOrEscapedButNeverAlike)
{
    struct Row { const char *name; const char *shown; };
    // A backslash stays single where it cannot be misread, as in back\slash or at the end of a
    // name. It is doubled before another backslash, before text that reads like an escape and
    // before a byte that gets escaped. So two backslashes followed by b are shown as three: the
    // first is doubled, the second stands before b and is not.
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
    // Collects every shown form. insert reports false for one already present, so two different
    // names that look the same in a message fail the test.
    std::set<std::string> seen;
    for (const Row &row : rows) {
        EXPECT_EQ(shown(bytes(row.name)), row.shown) << row.name;
        EXPECT_TRUE(seen.insert(shown(bytes(row.name))).second) << "shown like another: " << row.name;
    }
}

class Files : public WorkdirTest
{
protected:
    NativePath at(const char *name) const { return native(root()) / name; }
    void write(const NativePath &path, const char *text) { write_text(qpath(path), text); }
    QByteArray read(const NativePath &path) { return read_all(qpath(path)); }
    // Nothing but these names in the test's root (plus the working folders).
    void expect_only(std::set<std::string> names)
    {
        names.insert({"imgs", "output_imgs"});
        std::set<std::string> found;
        for (const NativePath &name : list_folder(native(root())))
            found.insert(name.native());
        EXPECT_EQ(found, names);
    }
};

// Both ways a file is committed: unnamed until whole where the system allows
// it, and through a named temporary where it does not.
class Commit : public Files, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        // The base fixture is set up first, then the parameter picks the way of committing: true
        // forces named temporaries.
        Files::SetUp();
        use_named_temporaries(GetParam());
    }
    void TearDown() override { use_named_temporaries(false); }
};

TEST_P(Commit, ReplacesTheEntryNeverTheLinksTarget)
{
    // With mask 022, a file created with the usual 0666 ends up as 0644. Fixing the mask here
    // keeps the mode checks below independent of the environment the tests run in.
    Umask mask(022);
    write(at("target.jpg"), "the user's picture");
    ASSERT_EQ(::symlink("target.jpg", at("link.jpg").c_str()), 0);
    // Writing through this link would create nowhere.jpg, which expect_only would then report.
    ASSERT_EQ(::symlink("nowhere.jpg", at("dangling.jpg").c_str()), 0);

    commit_file(at("link.jpg"), "new", 3, true);
    commit_file(at("dangling.jpg"), "new", 3, true);
    commit_file(at("fresh.jpg"), "new", 3, true);

    EXPECT_EQ(read(at("target.jpg")), QByteArray("the user's picture"));
    for (const char *name : {"link.jpg", "dangling.jpg", "fresh.jpg"}) {
        EXPECT_FALSE(entry_is_symlink(at(name))) << name;
        EXPECT_EQ(read(at(name)), QByteArray("new")) << name;
        EXPECT_EQ(mode_of(at(name)), 0644) << name;
    }
    expect_only({"target.jpg", "link.jpg", "dangling.jpg", "fresh.jpg"});
}

TEST_P(Commit, WithoutReplacingAnyEntryStopsIt)
{
    Umask mask(022);
    // A check that follows links would find nothing at this name and take it as free. The entry
    // itself occupies the name, so the commit has to fail with "File exists".
    ASSERT_EQ(::symlink("nowhere.jpg", at("dangling.jpg").c_str()), 0);
    write(at("taken.jpg"), "the user's picture");

    for (const char *name : {"dangling.jpg", "taken.jpg"}) {
        EXPECT_EQ(failure_message([&] { commit_file(at(name), "new", 3, false); }),
                  "cannot write " + shown(at(name)) + ": File exists");
    }
    commit_file(at("free.jpg"), "new", 3, false);
    EXPECT_EQ(read(at("free.jpg")), QByteArray("new"));
    EXPECT_EQ(mode_of(at("free.jpg")), 0644);
    EXPECT_EQ(read(at("taken.jpg")), QByteArray("the user's picture"));
    EXPECT_TRUE(entry_is_symlink(at("dangling.jpg")));
    expect_only({"dangling.jpg", "taken.jpg", "free.jpg"});  // and no nowhere.jpg
}

TEST_P(Commit, AFileThatAppearsJustBeforeTheNameIsGivenIsKept)
{
    // The hook creates the file at the very path being committed, so a check made earlier cannot
    // have seen it. Only a final step that itself refuses an existing name passes.
    set_commit_hook([&](const NativePath &path) { write(path, "appeared meanwhile"); });
    EXPECT_THROW(commit_file(at("late.jpg"), "new", 3, false), FileError);
    // Cleared before anything else is checked, as the hook would otherwise stay set and write
    // files during later commits.
    set_commit_hook({});
    EXPECT_EQ(read(at("late.jpg")), QByteArray("appeared meanwhile"));
    expect_only({"late.jpg"});
}

TEST_P(Commit, FailuresCarryTheSystemsReason)
{
    ASSERT_TRUE(QDir(root()).mkdir("folder.jpg"));
    // Replacing is allowed here, so the folder is refused for being a folder and not merely
    // because its name is taken.
    const auto reason = [&](const NativePath &path) { return failure_message([&] { commit_file(path, "x", 1, true); }); };
    EXPECT_EQ(reason(at("folder.jpg")), "cannot write " + shown(at("folder.jpg")) + ": Is a directory");
    EXPECT_EQ(reason(at("missing/a.jpg")), "cannot write " + shown(at("missing/a.jpg")) + ": No such file or directory");
    expect_only({"folder.jpg"});
}

INSTANTIATE_TEST_SUITE_P(Temporaries, Commit, ::testing::Values(false, true),
                         [](const auto &row) { return row.param ? std::string("named") : std::string("unnamed"); });

TEST_F(Files, RenameNeverReplacesAndNeverCopies)
{
    write(at("x.png"), "a JPEG named .png");
    ASSERT_EQ(::symlink("outside/x_target.jpg", at("x.jpg").c_str()), 0);
    // The link's target folder exists but is empty, so a copy made through x.jpg would succeed and
    // leave x_target.jpg there. The empty listing below rules that out.
    ASSERT_TRUE(QDir(root()).mkdir("outside"));
    EXPECT_EQ(failure_message([&] { rename_new(at("x.png"), at("x.jpg")); }),
              "cannot rename " + shown(at("x.png")) + " to " + shown(at("x.jpg")) + ": File exists");
    EXPECT_EQ(read(at("x.png")), QByteArray("a JPEG named .png"));
    EXPECT_TRUE(list_folder(at("outside")).empty());

    rename_new(at("x.png"), at("y.jpg"));
    EXPECT_EQ(read(at("y.jpg")), QByteArray("a JPEG named .png"));
    expect_only({"x.jpg", "y.jpg", "outside"});
}

TEST_F(Files, OnlyRegularFilesAreOpenedAndNothingWaitsOnAFifo)
{
    // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(at("pipe.jpg").c_str(), 0644), 0);
    ASSERT_TRUE(QDir(root()).mkdir("folder.jpg"));
    for (const char *name : {"pipe.jpg", "folder.jpg"}) {
        const std::optional<FileError> error = thrown<FileError>([&] { InputFile file(at(name)); });
        ASSERT_TRUE(error) << name << " was opened";
        // vanished() separates a file that is gone from one that is there but refused. Only the
        // missing gone.jpg below may report true.
        EXPECT_FALSE(error->vanished());
        EXPECT_EQ(std::string(error->what()), "cannot read " + shown(at(name)) + ": not a regular file");
    }
    const std::optional<FileError> gone = thrown<FileError>([&] { InputFile file(at("gone.jpg")); });
    ASSERT_TRUE(gone) << "opened a missing file";
    EXPECT_TRUE(gone->vanished());
    EXPECT_EQ(entry_kind(at("pipe.jpg")), EntryKind::other);
}

TEST_F(Files, RemoveTreeRemovesLinksAsLinks)
{
    ASSERT_TRUE(QDir(root()).mkpath("outside/keep"));
    write(at("outside/keep/a.jpg"), "keep");
    ASSERT_TRUE(QDir(root()).mkpath("tree/a/b/c"));
    write(at("tree/a/b/c/x.jpg"), "x");
    write(at("tree/a/y.jpg"), "y");
    // One link leads to a folder and the other to a file. A removal that followed the first would
    // delete outside/keep/a.jpg, which is read back afterwards.
    ASSERT_EQ(::symlink(at("outside").c_str(), at("tree/a/out").c_str()), 0);
    ASSERT_EQ(::symlink(at("outside/keep/a.jpg").c_str(), at("tree/a/b/file").c_str()), 0);

    remove_tree(at("tree"));
    EXPECT_EQ(read(at("outside/keep/a.jpg")), QByteArray("keep"));
    expect_only({"outside"});
}

// Past the length the system takes in one path, every operation still works.
TEST_F(Files, PathsLongerThanTheSystemLimit)
{
    NativePath deep = at("long");
    make_folder(deep);
    // Each round adds 201 bytes, a separator and 200 letters, and makes one level. Starting from
    // 45 bytes, 25 rounds reach 5070, past Linux's limit of 4096 for one path, while each single
    // name stays below the usual limit of 255.
    while (deep.native().size() < 5000) {
        deep /= std::string(200, 'd');
        make_folder(deep);
    }
    const NativePath file = deep / "a.jpg";
    commit_file(file, "deep down", 9, false);
    EXPECT_EQ(entry_kind(deep), EntryKind::folder);
    EXPECT_EQ(entry_kind(file), EntryKind::file);
    EXPECT_EQ(list_folder(deep), std::vector<NativePath>{NativePath("a.jpg")});
    // Zero-filled and larger than the 9 bytes read, so the text is still terminated when it is
    // turned into a string.
    char buffer[16] = {};
    EXPECT_EQ(InputFile(file).read_at(0, buffer, sizeof buffer), 9u);
    EXPECT_EQ(std::string(buffer), "deep down");
    rename_new(file, deep / "b.jpg");
    commit_file(deep / "b.jpg", "replaced", 8, true);
    EXPECT_EQ(file_id(deep / "b.jpg").size, 8);
    remove_file(deep / "b.jpg");
    EXPECT_TRUE(list_folder(deep).empty());
    // The tree is itself deeper than one path can name, so removing it from the top tests the
    // descent as well as cleaning up.
    remove_tree(at("long"));
    expect_only({});
}

// A full disk is reported as such, even when part of the file fits. Needs
// a small file system of its own: root only.
TEST_F(Files, AFullDiskSaysSo)
{
    const NativePath small = at("small");
    make_folder(small);
    REQUIRE_SMALL_FILESYSTEM(mounted, qpath(small), "3m");
    const QByteArray big(2 * 1024 * 1024, 'x');
    // The filler has to go first: 2 MiB of the 3 leaves less than 1 MiB, so the second 2 MiB file
    // starts to fit and then runs out of space.
    commit_file(small / "filler", big.constData(), std::size_t(big.size()), true);
    EXPECT_EQ(failure_message([&] { commit_file(small / "a.jpg", big.constData(), std::size_t(big.size()), false); }),
              "cannot write " + shown(small / "a.jpg") + ": No space left on device");
    // The failed commit must leave neither a partial a.jpg nor a temporary beside the filler.
    EXPECT_EQ(list_folder(small), std::vector<NativePath>{NativePath("filler")});
}
