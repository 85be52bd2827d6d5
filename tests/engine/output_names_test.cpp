// Pictures that want one name in the flat output folder: two of one name in
// two folders, a PNG and a JPEG of one stem, a name in another letter case.
// Each result keeps a name of its own, and the log says which.

#include "naming_table.h"

#include "batch.h"
#include "files.h"
#include "native_paths.h"
#include "pictures.h"
#include "settings.h"
#include "stdout_capture.h"
#include "test_hooks.h"
#include "workdir.h"

#include <QThread>
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <vips/vips8>

namespace {

const std::string long_stem = std::string(246, 'a') + "e\xcc\x81" + "ab";  // 'e' and a combining accent
const std::string legacy_stem = [] {
    std::string stem;
    for (int i = 0; i < 125; ++i)
        stem += "\xb3\xa4";  // GBK
    return stem + "a";
}();

const std::vector<NamingRow> rows = {
    {"the same name in two folders",
     {{"a/x.jpg", 0, 0, {"x.jpg", "x (2).jpg"}}, {"b/x.jpg", 0, 0, {"x.jpg", "x (2).jpg"}}}},
    {"a PNG and a JPEG of one stem in one folder",
     {{"c.png", 0, 0, {"c.png", "c (2).png"}}, {"c.jpg", 0, 0, {"c.jpg", "c (2).jpg"}}}},
    // The root's files come first in the walk, whatever the listing.
    {"a PNG after a JPEG of its stem",
     {{"c.jpg", 0, 0, {"c.jpg"}}, {"a/c.png", 0, 0, {"-", "c (2).png"}}}},
    {"three pictures on one name",
     {{"a/1.jpg", 0, 0, {"1.jpg", "1 (2).jpg", "1 (3).jpg"}},
      {"b/1.jpg", 0, 0, {"1.jpg", "1 (2).jpg", "1 (3).jpg"}},
      {"c/1.PNG", 0, 0, {"1.PNG", "1 (2).PNG", "1 (3).PNG"}}}},
    // The walk comes to the root's files, then a/'s, then a/b/'s.
    {"a name with a number that another picture was given",
     {{"x.jpg", 0, 0, {"x.jpg"}}, {"a/x.jpg", 0, 0, {"-", "x (2).jpg"}}, {"a/b/x (2).jpg", 0, 0, {"-", "-", "x (2) (2).jpg"}}}},
    {"names that differ only in letter case",
     {{"a/X.JPG", 0, 0, {"X.JPG", "X (2).JPG"}}, {"b/x.jpg", 1, 0, {"x.jpg", "x (2).jpg"}}}},
    {"names that differ only in letter case beyond ASCII",
     {{"a/\xc3\x84.jpg", 0, 0, {"\xc3\x84.jpg", "\xc3\x84 (2).jpg"}},
      {"b/\xc3\xa4.png", 1, 0, {"\xc3\xa4.png", "\xc3\xa4 (2).png"}}},
     true, false, false, "\xc3\x84", "\xc3\xa4"},
    // 255 bytes (on Windows 254 UTF-16 units): the number takes the place
    // of the last characters, never of half a character.
    {"a name with no room for a number",
     {{"a/" + long_stem + ".jpg", 0, 0, {long_stem + ".jpg", std::string(246, 'a') + " (2).jpg"}},
      {"b/" + long_stem + ".jpg", 0, 0, {long_stem + ".jpg", std::string(246, 'a') + " (2).jpg"}}},
     true},
#ifndef _WIN32  // names in bytes
    {"a name with no room for a number that is not UTF-8",
     {{"a/" + legacy_stem + ".jpg", 0, 0, {legacy_stem + ".jpg", ""}},
      {"b/" + legacy_stem + ".jpg", 0, 0, {legacy_stem + ".jpg", ""}}},
     false, true},
#endif
    {"a second batch over the first's output",
     {{"a/x.jpg", 0, 0, {"x.jpg", "x (2).jpg"}},
      {"b/x.jpg", 0, 0, {"x.jpg", "x (2).jpg"}},
      {"c.png", 1, 1, {"c.png", "c (2).png"}},
      {"c.jpg", 1, 1, {"c.jpg", "c (2).jpg"}}},
     false, false, true},
};

constexpr std::array<std::array<double, 3>, 8> palette = {{
    {230, 30, 30}, {30, 30, 230}, {30, 200, 30}, {230, 200, 30},
    {200, 30, 200}, {30, 200, 200}, {120, 60, 20}, {90, 90, 90},
}};

// Picture i of a row in batch `batch`: its own colour and its own height.
std::array<double, 3> colour_of(std::size_t i, int batch)
{
    return palette[(i + std::size_t(batch) * 4) % palette.size()];
}
int height_of(std::size_t i)
{
    return 400 + 40 * int(i);
}

NativePath under(const NativePath &root, const std::string &relative)
{
    NativePath path = root;
    std::size_t from = 0;
    for (std::size_t slash; (slash = relative.find('/', from)) != std::string::npos; from = slash + 1)
        path /= NativePath(std::filesystem::u8path(relative.substr(from, slash - from)));
#ifdef _WIN32
    return path / std::filesystem::u8path(relative.substr(from));
#else
    return path / NativePath(relative.substr(from));
#endif
}

QString logged(const NativePath &path)
{
    return QString::fromStdString(with_qt_separators(shown(path)));
}

bool is_png(const std::string &name)
{
    const std::string extension = name.substr(name.size() - 4);
    return extension == ".png" || extension == ".PNG";
}

std::string jpeg_of(const std::string &name)
{
    return is_png(name) ? name.substr(0, name.size() - 4) + ".jpg" : name;
}

QByteArray bytes_of(const NativePath &path)
{
    const InputFile file(path);
    QByteArray bytes;
    char buffer[65536];
    for (std::size_t n; (n = file.read_at(std::uint64_t(bytes.size()), buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, int(n));
    return bytes;
}

// Every entry of a folder, as it lists them.
std::set<NativePath::string_type> listed(const NativePath &folder)
{
    std::set<NativePath::string_type> names;
    for (const NativePath &name : Folder(folder).list())
        names.insert(name.native());
    return names;
}

// A working folder made anew, empty, the old one moved aside beside it: a
// folder that held names a moment ago may still answer for them (FUSE
// keeps what it looked up for a second, and fusefat finds names it has
// deleted), where a real stick would not.
void make_anew(const NativePath &folder)
{
    static int made = 0;
    const NativePath aside = folder.parent_path() / ("moved-aside-" + std::to_string(++made));
    ASSERT_TRUE(QDir().rename(qpath(folder), qpath(aside))) << shown(folder);
    ASSERT_TRUE(make_folder(folder));
}

// Writes picture i: made under a short name beside its own and renamed.
void write_picture(const NativePath &path, std::size_t i, int batch)
{
    ASSERT_TRUE(QDir().mkpath(qpath(path.parent_path())));
    const QString made = qpath(path.parent_path()) + (is_png(path.filename().u8string()) ? "/made.png" : "/made.jpg");
    make_picture(made, 1000, height_of(i), Kind::rgb, 0, colour_of(i, batch));
    rename_new(native(made), path);
}

// Whether the output folder's file system takes the row's two spellings
// for one name: asked of the file system, not of this file layer.
bool folds_case(const NamingRow &row)
{
    const NativePath upper = under(outputdir, row.upper), lower = under(outputdir, row.lower);
    {
        QFile probe(qpath(upper));
        EXPECT_TRUE(probe.open(QIODevice::WriteOnly));
    }
    const bool folds = QFile::exists(qpath(lower));
    QFile::remove(qpath(upper));
    return folds;
}

struct Outcome
{
    QStringList log;
    std::map<NativePath::string_type, QByteArray> outputs;
};

// One batch's log and output against the row.
void expect_named(const NamingRow &row, const QStringList &log, int batch, bool folds)
{
    const QString all = log.join('|');
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last(), QString::fromUtf8(completion_banner)) << all.toStdString();
    // Where the batch came to each picture.
    std::vector<int> at;
    for (const NamingPicture &picture : row.pictures) {
        at.push_back(int(log.indexOf("文件目录: " + logged(under(inputdir, picture.path)))));
        ASSERT_GE(at.back(), 0) << picture.path << " never reached: " << all.toStdString();
    }
    std::set<NativePath::string_type> results;
    for (std::size_t i = 0; i < row.pictures.size(); ++i) {
        const NamingPicture &picture = row.pictures[i];
        const int group = folds ? picture.group_where_case_folds : picture.group;
        std::size_t turn = 0;
        for (std::size_t j = 0; j < row.pictures.size(); ++j) {
            const int other = folds ? row.pictures[j].group_where_case_folds : row.pictures[j].group;
            turn += other == group && at[j] < at[i];
        }
        ASSERT_LT(turn, picture.names.size()) << picture.path;
        const std::string &name = picture.names[turn];
        ASSERT_NE(name, "-") << picture.path << " reached in another order: " << all.toStdString();
        // Its lines, up to the next file's.
        QStringList lines;
        for (int k = at[i] + 1; k < log.size() && !log[k].startsWith("文件目录: ") && !log[k].startsWith("处理目录: ")
                                && log[k] != log.last();
             ++k)
            lines << log[k];
        const std::string own = picture.path.substr(picture.path.rfind('/') + 1);
        QStringList expected;
        if (name.empty()) {
            expected << "ERROR cannot write " + logged(under(outputdir, own))
                            + ": another picture of this batch has that name, and a name with a number after it "
                              "does not fit in 255 bytes without cutting a character in two";
        } else {
            expected << "输出目录：" + logged(under(outputdir, name)) << "图片尺寸修改为：780";
            if (is_png(name))
                expected << "图片格式修改为：jpg";
        }
        EXPECT_EQ(lines, expected) << picture.path;
        if (name.empty())
            continue;
        const NativePath result = under(outputdir, jpeg_of(name));
        results.insert(result.filename().native());
        if (!entry_exists(result)) {
            ADD_FAILURE() << shown(result) << " is missing";
            continue;
        }
        const QByteArray bytes = bytes_of(result);
        const vips::VImage image = vips::VImage::new_from_buffer(bytes.constData(), std::size_t(bytes.size()), "");
        EXPECT_EQ(image.width(), 780) << shown(result);
        EXPECT_EQ(image.height(), height_of(i) * 780 / 1000) << shown(result);
        const std::array<double, 3> colour = colour_of(i, batch);
        for (int band = 0; band < 3; ++band) {
            EXPECT_NEAR(image.extract_band(band).avg(), colour[std::size_t(band)], 12)
                << shown(result) << " holds another picture";
        }
    }
    EXPECT_EQ(listed(outputdir), results) << "a result lost, or something else left: " << all.toStdString();
}

}  // namespace

const std::vector<NamingRow> &naming_rows()
{
    return rows;
}

bool holds(const NamingPlace &place, const NamingRow &row)
{
    return !(row.beyond_ascii && place.ascii_names_only) && (!row.bytes || place.any_bytes);
}

void expect_each_picture_keeps_its_result(const NamingRow &row, const NamingPlace &place)
{
    const bool folds = folds_case(row);
    std::vector<NativePath> pictures;
    for (const NamingPicture &picture : row.pictures)
        pictures.push_back(under(inputdir, picture.path));
    // Made afresh, in one order, in a new folder: listed in one order each
    // time, whatever the file system.
    const auto write_all = [&](int batch) {
        make_anew(inputdir);
        for (std::size_t i = 0; i < pictures.size(); ++i)
            write_picture(pictures[i], i, batch);
        place.settle(pictures);
    };
    write_all(0);
    std::vector<Outcome> outcomes;
    for (const int lanes : {1, 2, 8}) {
        SCOPED_TRACE(std::to_string(lanes) + " lanes");
        make_anew(outputdir);
        Outcome outcome;
        for (int batch = 0; batch < (row.again ? 2 : 1); ++batch) {
            if (row.again)
                write_all(batch);
            set_render_lanes_for_testing(lanes);
            outcome.log = capture_log([] { run_batch(); });
            set_render_lanes_for_testing(0);
            expect_named(row, outcome.log, batch, folds);
        }
        for (const NativePath::string_type &name : listed(outputdir))
            outcome.outputs[name] = bytes_of(outputdir / name);
        outcomes.push_back(outcome);
    }
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].log, outcomes[0].log) << "at " << (i == 1 ? 2 : 8) << " lanes";
        EXPECT_TRUE(outcomes[i].outputs == outcomes[0].outputs) << "other names or bytes at " << (i == 1 ? 2 : 8)
                                                                << " lanes";
    }
}

namespace {

// The file system at hand, and FAT's ways simulated on it: named
// temporaries, no rename that refuses to replace, no hard links, and a
// file numbered afresh at each look.
struct LocalPlace
{
    const char *label;
    FileSystemQuirks quirks;
};

FileSystemQuirks like_fat()
{
    FileSystemQuirks fat;
    fat.no_unnamed_files = fat.no_noreplace_rename = fat.no_hard_links = fat.fleeting_inodes = true;
    return fat;
}

void PrintTo(const LocalPlace &place, std::ostream *out)
{
    *out << place.label;
}

const LocalPlace local_places[] = {{"here", {}}, {"simulated_FAT", like_fat()}};

using Row = std::tuple<std::size_t, LocalPlace>;

class Naming : public WorkdirTest, public ::testing::WithParamInterface<Row>
{
protected:
    void SetUp() override
    {
        WorkdirTest::SetUp();
        simulate_file_system_for_testing(std::get<1>(GetParam()).quirks);
    }
    void TearDown() override
    {
        simulate_file_system_for_testing({});
        set_render_lanes_for_testing(0);
    }
};

}  // namespace

TEST_P(Naming, EachPictureKeepsItsResultUnderANameOfItsOwn)
{
    NamingPlace place;
#ifndef _WIN32
    place.any_bytes = true;
#endif
    // Results are prepared ahead only for files whose last change is old
    // enough to tell versions apart.
    place.settle = [](const std::vector<NativePath> &) { QThread::msleep(120); };
    const NamingRow &row = rows[std::get<0>(GetParam())];
    if (!holds(place, row))
        GTEST_SKIP() << "names in bytes are Linux's own";
    expect_each_picture_keeps_its_result(row, place);
}

INSTANTIATE_TEST_SUITE_P(Table, Naming,
                         ::testing::Combine(::testing::Range(std::size_t(0), rows.size()),
                                            ::testing::ValuesIn(local_places)),
                         [](const ::testing::TestParamInfo<Row> &row) {
                             return row_name(rows[std::get<0>(row.param)].label) + "_"
                                 + std::get<1>(row.param).label;
                         });
