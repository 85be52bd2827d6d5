/*
 * Checks the rules for names: where a path splits into stem and extension, how an extension is
 * swapped, and which extensions count as jpg or png. The two table tests print the row's input on
 * a mismatch. The paths are plain strings, and no files are created for them.
 */
#include "imgs_press.h"
#include "paths.h"

#include <gtest/gtest.h>

// Dots that open a name start no extension, so "..png" has none, while ".hidden.png" splits at its
// second dot. A dot in a folder such as im.gs is passed over.
TEST(Paths, SplitsAtTheLastDotOfTheName)
{
    struct Row { const char *path, *stem, *extension; };
    const Row rows[] = {
        {"/w/imgs/a.png", "/w/imgs/a", ".png"},
        {"/w/imgs/a.b.JPG", "/w/imgs/a.b", ".JPG"},
        {"/w/imgs/.png", "/w/imgs/.png", ""},
        {"/w/imgs/..png", "/w/imgs/..png", ""},
        {"/w/imgs/.hidden.png", "/w/imgs/.hidden", ".png"},
        {"/w/imgs/noext", "/w/imgs/noext", ""},
        {"/w/im.gs/noext", "/w/im.gs/noext", ""},
        {"/w/imgs/trailing.", "/w/imgs/trailing", "."},
    };
    for (const Row &row : rows) {
        const SplitPath parts = split_extension(NativePath(row.path));
        // In each row stem plus extension gives the path back, so "trailing." yields "." and not
        // an empty extension.
        EXPECT_EQ(parts.stem, NativePath(row.stem)) << row.path;
        EXPECT_EQ(parts.extension, QString::fromUtf8(row.extension)) << row.path;
    }
    // The dot of a name in a legacy encoding is still a dot.
    EXPECT_EQ(with_extension(NativePath("/w/imgs/\xb2\xfa.png"), ".jpg"), NativePath("/w/imgs/\xb2\xfa.jpg"));
    EXPECT_EQ(with_extension(NativePath("/w/imgs/\xb2\xfa.PNG"), ".jpg"), NativePath("/w/imgs/\xb2\xfa.jpg"));
}

// True means equal, the reverse of strcmp's zero.
TEST(Paths, AstrcmpIgnoresCaseOnly)
{
    EXPECT_TRUE(ImgsPress::astrcmp(QStringLiteral(".PnG"), QStringLiteral(".png")));
    EXPECT_TRUE(ImgsPress::astrcmp(QStringLiteral(".JPG"), QStringLiteral(".jpg")));
    EXPECT_FALSE(ImgsPress::astrcmp(QStringLiteral(".jpeg"), QStringLiteral(".jpg")));
}

// The one place that decides which names the resize step takes.
TEST(Paths, PictureExtensionsInAnyCase)
{
    struct Row { const char *extension; PictureExtension kind; };
    const Row rows[] = {
        {".jpg", PictureExtension::jpg},
        {".JPG", PictureExtension::jpg},
        {".jPg", PictureExtension::jpg},
        {".png", PictureExtension::png},
        {".PNG", PictureExtension::png},
        {".Png", PictureExtension::png},
        {".jpeg", PictureExtension::other},
        {".JPEG", PictureExtension::other},
        {".gif", PictureExtension::other},
        {"jpg", PictureExtension::other},
        {".jpg ", PictureExtension::other},
        {".pngx", PictureExtension::other},
        {".", PictureExtension::other},
        {"", PictureExtension::other},
    };
    // The quotes make a trailing space or an empty extension visible in the message.
    for (const Row &row : rows)
        EXPECT_EQ(picture_extension(QString::fromUtf8(row.extension)), row.kind) << '"' << row.extension << '"';
}
