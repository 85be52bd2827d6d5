/*
 * Checks what happens to a file whose extension and bytes may disagree: which lines are logged,
 * which name it ends up with and which output is made. Each table row is written to disk by
 * write_content, handed to one ImgsPress::printFile call with the log captured, then compared with
 * the log, both folders and the output picture. A separate test runs a whole batch in which the
 * corrected name is already taken.
 */
#include "batch.h"
#include "imgs_press.h"
#include "pictures.h"
#include "reasons.h"
#include "stdout_capture.h"
#include "workdir.h"

#include <functional>

namespace {

enum class Content { jpeg, png, gif, text, empty, zip };

struct ContentRow
{
    const char *name;
    Content content;
    QStringList log;        // after the "文件目录:" line; "ERROR" stands for any error line, {out} for the folder
    // Equals `name` where no rename is expected. A repaired file can still get another output
    // name: pic.jpg holding a PNG becomes pic.png here, yet its output is pic.jpg.
    const char *name_after; // in imgs/
    const char *output;     // in output_imgs/, or nullptr for none
};

// The bytes follow `content` alone, whatever extension `path` has. QFile's destructor closes the
// file on return, so the bytes are on disk before the caller goes on.
void write_content(const QString &path, Content content)
{
    QFile file(path);
    switch (content) {
    case Content::jpeg: make_picture_as(".jpg", path, 100, 50); return;
    case Content::png: make_picture_as(".png", path, 100, 50, Kind::rgba, 5); return;
    case Content::gif: file.open(QIODevice::WriteOnly); file.write(QByteArray::fromHex("474946383961010001000000002c00000000010001000002003b")); return;
    case Content::text: file.open(QIODevice::WriteOnly); file.write("plain words, no picture\n"); return;
    // Opening for writing is enough to create the file with zero length.
    case Content::empty: file.open(QIODevice::WriteOnly); return;
    case Content::zip: file.open(QIODevice::WriteOnly); file.write(QByteArray::fromHex("504b0304140000000000") + QByteArray(16, '\0') + QByteArray::fromHex("05000000612e747874")); return;
    }
}

const QString resized = QStringLiteral("图片尺寸修改为：780");
const QString flattened = QStringLiteral("图片格式修改为：jpg");

}  // namespace

namespace {
// Must stand in the same namespace as ContentRow, because GoogleTest finds it by
// argument-dependent lookup; otherwise a failure would print the row's raw bytes.
void PrintTo(const ContentRow &row, std::ostream *out) { *out << row.name; }
}  // namespace

class ContentCheck : public WorkdirTest, public ::testing::WithParamInterface<ContentRow>
{
};

TEST_P(ContentCheck, LogsRenamesAndHandsOn)
{
    const ContentRow &row = GetParam();
    const QString path = in(QString::fromUtf8(row.name));
    write_content(path, row.content);

    const QStringList log = capture_log([&] { ImgsPress::printFile(native(path)); });
    QStringList expected{QStringLiteral("文件目录: ") + path};
    for (const QString &line : row.log)
        expected << with_folders(line);
    // Fatal, because the loop below indexes `expected` by the log's length.
    ASSERT_EQ(log.size(), expected.size()) << log.join(QLatin1Char('|')).toStdString();
    for (int i = 0; i < log.size(); ++i) {
        if (expected[i] == QLatin1String("ERROR"))
            EXPECT_TRUE(log[i].startsWith(QLatin1String("ERROR ")) && log[i].contains(path)) << log[i].toStdString();
        else
            EXPECT_EQ(log[i], expected[i]);
    }
    // Comparing the whole listing also shows that the old name is gone after a rename.
    EXPECT_EQ(entries(input()), QStringList{QString::fromUtf8(row.name_after)});
    if (row.output) {
        EXPECT_EQ(entries(output()), QStringList{QString::fromUtf8(row.output)});
        const PictureFacts facts = picture_facts(out(QString::fromUtf8(row.output)));
        EXPECT_EQ(facts.format, "jpeg");
        EXPECT_EQ(facts.width, 780);
        // The 100x50 source keeps its proportions at the new width: 50 * 780 / 100 = 390.
        EXPECT_EQ(facts.height, 390);
    } else {
        EXPECT_TRUE(entries(output()).isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ContentCheck, ::testing::Values(
    ContentRow{"x.png", Content::jpeg, {"修正文件格式为 jpg", "输出目录：{out}/x.jpg", resized}, "x.jpg", "x.jpg"},
    ContentRow{"pic.jpg", Content::png, {"修正文件格式 png", "输出目录：{out}/pic.png", resized, flattened}, "pic.png", "pic.jpg"},
    ContentRow{"photo.PNG", Content::jpeg, {"输出目录：{out}/photo.PNG", resized, flattened}, "photo.PNG", "photo.jpg"},
    ContentRow{"pic.JPG", Content::png, {"输出目录：{out}/pic.JPG", resized}, "pic.JPG", "pic.JPG"},
    ContentRow{"good.jpg", Content::jpeg, {"输出目录：{out}/good.jpg", resized}, "good.jpg", "good.jpg"},
    ContentRow{"good.png", Content::png, {"输出目录：{out}/good.png", resized, flattened}, "good.png", "good.jpg"},
    ContentRow{"anim.gif", Content::gif, {"不受支持的格式"}, "anim.gif", nullptr},
    ContentRow{"fake.png", Content::gif, {"不受支持的格式", "ERROR"}, "fake.png", nullptr},
    ContentRow{"notes.txt", Content::text, {"未检测到格式"}, "notes.txt", nullptr},
    ContentRow{"notes.png", Content::text, {"未检测到格式", "ERROR"}, "notes.png", nullptr},
    ContentRow{"empty.jpg", Content::empty, {"未检测到格式", "ERROR"}, "empty.jpg", nullptr},
    ContentRow{"archive.zip", Content::zip, {"不受支持的格式"}, "archive.zip", nullptr},
    ContentRow{".png", Content::jpeg, {}, ".png", nullptr}),
    [](const auto &row) { return row_name(row.param.name) + "_" + std::to_string(row.index); });

TEST_F(WorkdirTest, RenameCollisionEndsTheBatchAndTouchesNothingElse)
{
    write_content(in(QStringLiteral("x.png")), Content::jpeg);
    // Takes the name that the repair of x.png, a JPEG inside, needs.
    write_content(in(QStringLiteral("x.jpg")), Content::jpeg);
    QDir(input()).mkdir(QStringLiteral("later"));
    // A sound picture in a subfolder; its missing output at the end shows that the batch stopped.
    write_content(in(QStringLiteral("later/z.jpg")), Content::jpeg);
    const QByteArray png_bytes = read_all(in(QStringLiteral("x.png")));
    const QByteArray jpg_bytes = read_all(in(QStringLiteral("x.jpg")));

    const QStringList log = capture_log([] { run_batch(); });
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last(), QStringLiteral("Unexpected error: cannot rename ") + in(QStringLiteral("x.png"))
                              + QStringLiteral(" to ") + in(QStringLiteral("x.jpg")) + QStringLiteral(": ") + reason(Failure::exists));
    EXPECT_FALSE(log.join(QString()).contains(QStringLiteral("图片处理完毕")));
    EXPECT_EQ(read_all(in(QStringLiteral("x.png"))), png_bytes);
    EXPECT_EQ(read_all(in(QStringLiteral("x.jpg"))), jpg_bytes);
    EXPECT_FALSE(QFile::exists(out(QStringLiteral("z.jpg"))));
}
