/*
 * Captures standard output around each logging call and compares it byte for byte, line endings
 * included.
 */
#include "batch.h"
#include "imgs_press.h"
#include "log.h"
#include "stdout_capture.h"

#include <gtest/gtest.h>

TEST(Log, FramesOneLineExactly)
{
    // The capture has to exist before the call whose output it collects.
    StdoutCapture capture;
    ImgsPress::Py_Log(QStringLiteral("处理目录: /w/imgs"));
    EXPECT_EQ(capture.finish(), QByteArray("---- 处理目录: /w/imgs----\r\n\n"));
}

TEST(Log, FramesTheBannerAsAWhole)
{
    // The frame is the same as for one line; the breaks around the stars belong to the banner.
    StdoutCapture capture;
    ImgsPress::Py_Log(QString::fromUtf8(completion_banner));
    EXPECT_EQ(capture.finish(), QByteArray("---- \r\n"
                                           "          **********\r\n"
                                           "*********图片处理完毕*********\r\n"
                                           "          **********\r\n"
                                           "----\r\n\n"));
}

TEST(Log, ErrorLineIsBareAndFoldedToOneLine)
{
    StdoutCapture capture;
    // Inner line breaks become "; " and the final one adds no empty part, so one error stays one
    // line.
    print_error(QStringLiteral("cannot decode /w/imgs/a.jpg: VipsJpeg: Premature end\n"
                               "VipsJpeg: out of order read\nVipsJpeg: Premature end\n"));
    EXPECT_EQ(capture.finish(), QByteArray("cannot decode /w/imgs/a.jpg: VipsJpeg: Premature end; "
                                           "VipsJpeg: out of order read; VipsJpeg: Premature end\n"));
}
