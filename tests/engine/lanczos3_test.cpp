/*
 * Checks the Lanczos3 downscaler at two levels. Whole pictures go through resample_lanczos3 and
 * through libvips' own resize, and no sample may differ by more than one level; the inputs are
 * seeded noise, a JPEG streamed in order and the corpora. Where QUORVEL_OWN_LANCZOS3 is defined,
 * the vertical and horizontal passes are also compared, with no tolerance, against scalar loops
 * written out here, once per SIMD target. Which path a picture is expected to take depends on the
 * libvips version found at run time.
 */
#include "picture.h"
#include "resample.h"
#include "test_hooks.h"
#include "workdir.h"

#ifdef QUORVEL_OWN_LANCZOS3
#include "lanczos3.h"

#include <hwy/targets.h>
#endif

#include <QDirIterator>
#include <QFile>
#include <algorithm>
#include <random>
#include <vector>

using vips::VImage;

namespace {

// w x h pixels of random samples; noise is where rounding differences show.
VImage noise(int w, int h, int bands, unsigned seed, VipsBandFormat format = VIPS_FORMAT_UCHAR)
{
    start_vips();
    std::mt19937 random(seed);
    std::vector<unsigned char> samples(size_t(w) * h * bands);
    for (unsigned char &s : samples)
        s = static_cast<unsigned char>(random() & 0xff);
    // The pixels are copied because samples is gone once the function returns, while the image may
    // be read long after.
    VImage image(vips_image_new_from_memory_copy(samples.data(), samples.size(), w, h, bands, VIPS_FORMAT_UCHAR));
    // Raw memory says nothing about colour, so it is set here: with one or two bands the picture
    // is grey, with three or four sRGB, and libvips then takes band 2 or band 4 as alpha.
    image = image.copy(VImage::option()->set(
        "interpretation", bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
    // The cast keeps the numbers as they are: a sample of 200 stays 200 in sixteen bits and is not
    // scaled up.
    return format == VIPS_FORMAT_UCHAR ? image : image.cast(format);
}

VImage libvips_resize(const VImage &image, int width, int height)
{
    // Each direction gets its own scale so that the result has exactly the size asked for. For 800
    // x 600 to 780 x 600 the horizontal scale is 0.975; used for both, it would give 585 rows.
    return image.resize(double(width) / image.width(),
                        VImage::option()->set("vscale", double(height) / image.height()));
}

// The largest difference between two same-sized pictures, sample by sample.
int max_difference(const VImage &a, const VImage &b)
{
    // Sizes are checked first because libvips arithmetic pads the smaller image with zeros instead
    // of failing. ASSERT cannot be used in a function that returns a value, so a mismatch is
    // recorded and the comparison goes on.
    EXPECT_EQ(a.width(), b.width());
    EXPECT_EQ(a.height(), b.height());
    EXPECT_EQ(a.bands(), b.bands());
    // In int the difference keeps its sign until abs: 3 against 5 gives -2 and counts as 2.
    return int((a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs().max());
}

struct ResampleRow
{
    const char *name;
    int in_w, in_h, bands;
    int out_w, out_h;
    bool own;  // whether our passes are expected, where the libvips in use lacks vector ones
    VipsBandFormat format = VIPS_FORMAT_UCHAR;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResampleRow; without it a failing row is printed as raw bytes.
void PrintTo(const ResampleRow &row, std::ostream *out) { *out << row.name; }

#ifdef QUORVEL_OWN_LANCZOS3
bool library_has_vector_reduce()
{
    // Asks the library loaded at run time, not the headers: 8.14 gives false, 8.15 and 9.0 give
    // true.
    return !(vips_version(0) == 8 && vips_version(1) < 15);
}
#endif

}  // namespace

class Resample : public ::testing::TestWithParam<ResampleRow>
{
};

// Every sample within one level of libvips' own resize, on noise.
TEST_P(Resample, MatchesLibvipsResize)
{
    const ResampleRow &row = GetParam();
    const VImage in = noise(row.in_w, row.in_h, row.bands, unsigned(row.in_w * 7919 + row.in_h), row.format);
#ifdef QUORVEL_OWN_LANCZOS3
    // Our passes need both conditions: a row they can handle and a libvips without vector ones. A
    // comparison alone would also pass if the wrong path had been taken.
    EXPECT_EQ(resample_uses_own_passes_for_testing(in, row.out_w, row.out_h), row.own && !library_has_vector_reduce());
#endif
    // libvips computes lazily; copy_memory runs the whole pipeline here, once, before the
    // comparison reads it.
    const VImage ours = resample_lanczos3(in, row.out_w, row.out_h).copy_memory();
    EXPECT_LE(max_difference(ours, libvips_resize(in, row.out_w, row.out_h)), 1);
}

// The two rows around 4x pin the limit: 3120 / 780 is exactly 4, so 3119 stays below it and uses
// our passes, while 3121 lies above and does not. Enlarging, an unchanged height, an alpha band
// and sixteen-bit samples are also expected to stay off our passes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Resample,
    ::testing::Values(ResampleRow{"phone_at_half_size", 2016, 1512, 3, 780, 585, true},
                      ResampleRow{"portrait_phone_at_half_size", 1512, 2016, 3, 780, 1040, true},
                      ResampleRow{"odd_sizes_by_3", 1001, 777, 3, 333, 258, true},
                      ResampleRow{"grey", 999, 555, 1, 400, 222, true},
                      ResampleRow{"barely_smaller", 101, 99, 3, 100, 98, true},
                      ResampleRow{"just_under_4x", 3119, 1999, 3, 780, 500, true},
                      ResampleRow{"tiny", 5, 3, 3, 2, 1, true},
                      ResampleRow{"one_pixel_wide", 3, 700, 1, 1, 233, true},
                      ResampleRow{"4x_and_more_shrinks_first", 3121, 2001, 3, 780, 500, false},
                      ResampleRow{"enlarged", 300, 200, 3, 780, 520, false},
                      ResampleRow{"height_kept", 800, 600, 3, 780, 600, false},
                      ResampleRow{"grey_and_alpha", 999, 555, 2, 400, 222, false},
                      ResampleRow{"rgba", 999, 555, 4, 400, 222, false},
                      ResampleRow{"sixteen_bits", 999, 555, 3, 400, 222, false, VIPS_FORMAT_USHORT}),
    [](const ::testing::TestParamInfo<ResampleRow> &p) { return row_name(p.param.name); });

// A JPEG read once, top to bottom, as the batch reads it: the passes ask for
// input rows in order, and the result is the one of a random-access read.
TEST(ResampleStream, SequentialJpegGivesTheSameResult)
{
    const VImage picture = noise(1600, 1200, 3, 7);
    const VipsBlob *blob = picture.jpegsave_buffer(VImage::option()->set("Q", 90));
    // The load that receives these options deletes them, so the pointer serves a single call and
    // the second load builds its own.
    auto *once = VImage::option()
                     ->set("shrink", 2)
                     ->set("access", VIPS_ACCESS_SEQUENTIAL)
                     ->set("fail_on", VIPS_FAIL_ON_WARNING);
    const VImage streamed = VImage::jpegload_buffer(const_cast<VipsBlob *>(blob), once);
    // The reference is decoded with the same shrink, 1600 x 1200 to 800 x 600, so that the two
    // results differ only in the resampling and in how rows are read.
    const VImage whole = VImage::jpegload_buffer(const_cast<VipsBlob *>(blob), VImage::option()->set("shrink", 2))
                             .copy_memory();
    const VImage ours = resample_lanczos3(streamed, 311, 233).copy_memory();
    EXPECT_LE(max_difference(ours, libvips_resize(whole, 311, 233)), 1);
    // The save call hands its reference on the blob to the caller, who has to release it.
    vips_area_unref(VIPS_AREA(blob));
}

// Every picture of the shared corpora that decodes, as the batch lays it on
// white, at several widths: within one level of libvips' resize.
TEST(ResampleCorpora, MatchesLibvipsResize)
{
    REQUIRE_CORPUS(corpora, "");
    start_vips();
    int compared = 0, own = 0, worst = 0;
    QDirIterator it(corpora, {"*.jpg", "*.jpeg", "*.png"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        VImage in;
        // Opening a file reads little more than its header, and damage often shows only when
        // pixels are decoded. The copy to memory therefore belongs inside the try, where such a
        // file is skipped instead of ending the test.
        try {
            in = VImage::new_from_file(vips_name(path).constData());
            if (in.interpretation() == VIPS_INTERPRETATION_CMYK || in.bands() > 4)
                continue;
            if (in.format() != VIPS_FORMAT_UCHAR)
                in = in.colourspace(in.bands() < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
            if (in.has_alpha())
                in = in.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
            in = in.copy_memory();
        } catch (const vips::VError &) {
            // libvips appends to one error buffer, so text left here would turn up in the message
            // of a later failure.
            vips_error_clear();
            continue;  // the damaged files of the corpora
        }
        for (int width : {780, 301, 100, 7}) {
            // Multiplying first, in 64 bits, keeps the division exact until the end: 4000 x 3000
            // at 780 gives 585. A strip of 2000 x 10 at 100 gives 0 rows and is skipped below.
            const int height = int(qint64(in.height()) * width / in.width());
            if (width >= in.width() || height < 1)
                continue;
            own += resample_uses_own_passes_for_testing(in, width, height);
            const int diff = max_difference(resample_lanczos3(in, width, height).copy_memory(),
                                            libvips_resize(in, width, height));
            EXPECT_LE(diff, 1) << path.toStdString() << " at " << width;
            worst = std::max(worst, diff);
            ++compared;
        }
    }
    std::cout << compared << " sizes compared, " << own << " through our passes, largest difference " << worst
              << "\n";
    // Guards against passing on a corpus that is nearly empty or mostly fails to decode.
    EXPECT_GT(compared, 100);
#ifdef QUORVEL_OWN_LANCZOS3
    if (!library_has_vector_reduce()) {
        EXPECT_GT(own, 50);
    }
#endif
}

#ifdef QUORVEL_OWN_LANCZOS3
namespace {

std::uint8_t clamp_sample(int v)
{
    // Negative Lanczos weights let a sum leave the range at sharp edges; a bare conversion would
    // wrap 256 to 0, turning white into black.
    return std::uint8_t(std::clamp(v, 0, 255));
}

// The plain definition of both passes, one sample at a time.
std::vector<std::uint8_t> plain_rows(const std::vector<std::vector<std::uint8_t>> &rows,
                                     const std::vector<std::int16_t> &weights, int count)
{
    std::vector<std::uint8_t> out(static_cast<size_t>(count));
    for (int j = 0; j < count; ++j) {
        // Weights are in 64ths here, and 32 is half a unit, so the shift rounds to nearest: a
        // weighted sum of 6431 becomes 6463 >> 6 = 100, and 6432 becomes 101.
        int sum = 32;
        for (size_t t = 0; t < rows.size(); ++t)
            sum += weights[t] * rows[t][size_t(j)];
        out[size_t(j)] = clamp_sample(sum >> 6);
    }
    return out;
}

// Runs check once for every SIMD target compiled in that this machine runs,
// not only the best one that the program picks.
template <typename Check>
void on_every_target(Check check)
{
    const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
    EXPECT_GT(targets.size(), 1u);
    for (std::int64_t target : targets) {
        SCOPED_TRACE(hwy::TargetName(target));
        // The choice holds for the whole process until it is changed. A failed ASSERT inside check
        // leaves only check, so the reset to 0 after the loop, which restores normal detection, is
        // still reached.
        hwy::SetSupportedTargetsForTest(target);
        check();
    }
    hwy::SetSupportedTargetsForTest(0);
}

std::vector<std::uint8_t> plain_row(const lanczos3::Axis &axis, int bands, const std::vector<std::uint8_t> &row)
{
    std::vector<std::uint8_t> out(size_t(axis.out_size) * bands);
    for (int x = 0; x < axis.out_size; ++x) {
        for (int k = 0; k < bands; ++k) {
            // Half of 4096: this pass works with 12 fractional bits, where the vertical one has 6.
            int sum = 1 << 11;
            for (int i = 0; i < axis.taps; ++i) {
                // Taps beyond an edge repeat the edge pixel: with first at -2, taps 0, 1 and 2 all
                // read pixel 0.
                const int at = std::clamp(axis.first[size_t(x)] + i, 0, axis.in_size - 1);
                sum += axis.weights[size_t(x) * axis.taps + i] * row[size_t(at) * bands + k];
            }
            out[size_t(x) * bands + k] = clamp_sample(sum >> 12);
        }
    }
    return out;
}

}  // namespace

// The vertical pass on every target against the plain one: every row length
// around the vector widths, with real weight tables, on noise and on rows that
// push the sums below 0 and above 255.
TEST(Lanczos3Passes, RowsMatchThePlainSum)
{
    on_every_target([] {
        // Seeded inside the lambda, so each target sees the same noise.
        std::mt19937 random(1);
        for (double scale : {0.9, 0.5, 0.387, 0.26}) {
            const lanczos3::Axis axis = lanczos3::vertical_axis(1000, scale);
            const size_t taps = size_t(axis.taps);
            for (int count : {1, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 129, 6048}) {
                for (int pattern : {0, 1, 2}) {
                    // The table holds taps weights per output row; this slice is the set for
                    // output row 7.
                    const std::vector<std::int16_t> weights(axis.weights.begin() + std::ptrdiff_t(7 * taps),
                                                            axis.weights.begin() + std::ptrdiff_t(8 * taps));
                    std::vector<std::vector<std::uint8_t>> rows(taps);
                    std::vector<const std::uint8_t *> pointers;
                    for (size_t t = 0; t < taps; ++t) {
                        for (int j = 0; j < count; ++j) {
                            // Pattern 1 puts 255 under the negative weights and 0 elsewhere, which
                            // drives the sum below 0; pattern 2 does the reverse and drives it
                            // above 255.
                            const bool negative = weights[t] < 0;
                            rows[t].push_back(pattern == 0 ? std::uint8_t(random() & 0xff)
                                              : negative == (pattern == 1) ? 255 : 0);
                        }
                        // Taken only once the row is full, since push_back may move its samples.
                        pointers.push_back(rows[t].data());
                    }
                    std::vector<std::uint8_t> out(static_cast<size_t>(count));
                    lanczos3::reduce_rows(pointers.data(), weights.data(), axis.taps, count, out.data());
                    EXPECT_EQ(out, plain_rows(rows, weights, count))
                        << axis.taps << " taps, " << count << " samples, pattern " << pattern;
                }
            }
        }
    });
}

// The horizontal pass on every target against the plain one, edges included.
TEST(Lanczos3Passes, RowMatchesThePlainSum)
{
    on_every_target([] {
        std::mt19937 random(2);
        for (int bands : {1, 2, 3, 4}) {
            const std::pair<int, int> sizes[] = {{2016, 780}, {1001, 333}, {101, 100}, {5, 2}, {3, 1}, {3119, 780}};
            for (auto [in_size, out_size] : sizes) {
                const lanczos3::Axis axis = lanczos3::horizontal_axis(in_size, double(out_size) / in_size);
                // The output buffer is sized from out_size but plain_row from the axis, so the
                // scale must round back to the same width before anything is written.
                ASSERT_EQ(axis.out_size, out_size);
                const lanczos3::RowReducer reducer(axis, bands);
                std::vector<std::uint8_t> buffer(reducer.buffer_bytes());
                std::vector<std::uint8_t> row(size_t(in_size) * bands);
                for (auto &s : row)
                    s = std::uint8_t(random() & 0xff);
                // The margin counts pixels, hence the factor bands. It is left at zero while
                // plain_row repeats edge pixels, so the results agree only if the reducer supplies
                // the edges itself.
                std::copy(row.begin(), row.end(), buffer.begin() + std::ptrdiff_t(reducer.margin()) * bands);
                std::vector<std::uint8_t> out(size_t(out_size) * bands);
                reducer.reduce(buffer.data(), 0, out_size, out.data());
                EXPECT_EQ(out, plain_row(axis, bands, row)) << bands << " bands, " << in_size << " to " << out_size;
            }
        }
    });
}
#endif
