/*
 * Builds rendered pictures by hand, without decoding anything, and checks what result() returns or
 * throws. Each row sets the failure text and the too-tall flag, then asks for the bytes with or
 * without the wording of a JPEG conversion. A stored failure wins over the flag, and the flag
 * counts only when that wording is passed.
 */
#include "failures.h"
#include "rendering.h"

#include <gtest/gtest.h>

// Rendered::result() is the one way a rendered picture fails: the failure
// to decode first, then a JPEG too tall, asked for as a JPEG.
TEST(Rendered, ResultThrowsTheFailureOrTheTooTallRefusal)
{
    const NativePath png("/w/output_imgs/a.png");
    struct Row
    {
        const char *label;
        const char *failure;
        bool too_tall;
        bool as_jpeg;
        const char *thrown;  // or nullptr: the bytes come back
    };
    const Row rows[] = {
        {"good", "", false, true, nullptr},
        {"good, not asked as a JPEG", "", false, false, nullptr},
        {"too tall as a JPEG", "", true, true,
         "cannot convert /w/output_imgs/a.png to JPEG: 780 x 70200 is taller than the 65500 pixels a JPEG can hold"},
        {"too tall, its scaled PNG", "", true, false, nullptr},
        {"failed", "cannot decode /w/imgs/a.png: not a readable PNG", false, true,
         "cannot decode /w/imgs/a.png: not a readable PNG"},
        {"failed, not asked as a JPEG", "cannot decode /w/imgs/a.png: not a readable PNG", false, false,
         "cannot decode /w/imgs/a.png: not a readable PNG"},
        {"failed and too tall", "cannot decode /w/imgs/a.png: not a readable PNG", true, true,
         "cannot decode /w/imgs/a.png: not a readable PNG"},
    };
    for (const Row &row : rows) {
        Rendered picture;
        // The height is 70200 in every row, above the 65500 limit, yet "good" still gets its
        // bytes: the flag decides, not the size.
        picture.plan = RenderPlan{780, 70200, Encoding::png_fast, row.too_tall};
        // Set in the failing rows too, so a failure has to win over bytes that are present.
        picture.bytes = "encoded";
        picture.failure = QString::fromUtf8(row.failure);
        EXPECT_EQ(picture.failed(), *row.failure != 0) << row.label;
        const auto result = [&] {
            return row.as_jpeg ? picture.result({"cannot convert ", png, " to JPEG"}) : picture.result();
        };
        if (row.thrown) {
            EXPECT_EQ(failure_message_as<PictureError>(result), row.thrown) << row.label;
        } else {
            EXPECT_EQ(result(), QByteArray("encoded")) << row.label;
        }
    }
}
