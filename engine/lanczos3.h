#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Lanczos 3 reduction of 8-bit samples by a factor between 1 and 4, with the
// fixed-point arithmetic of libvips 8.14 (vips_reducev's orc path vertically,
// vips_reduceh horizontally), vectorised with Highway. resample.h says when
// it is used instead of libvips' own resize.
namespace lanczos3 {

// One axis of a reduction: output sample i is the sum of `taps` input samples
// from first[i] on (indices clamped into 0 .. in_size - 1), each times its
// weight, in fixed point with `bits` fractional bits, rounded and clamped to
// 0 .. 255.
struct Axis
{
    int in_size = 0;
    int out_size = 0;
    int taps = 0;
    int bits = 0;
    std::vector<int> first;             // per output sample; may lie outside the picture
    std::vector<std::int16_t> weights;  // `taps` per output sample
};

// The axis of a reduction of in_size samples by `scale` (below 1), as libvips
// 8.14 lays it out: its output size, sample positions, tap count and its
// weight tables at 1/64 pixel, as 6-bit weights for the vertical pass (its
// vector path) or 12-bit weights for the horizontal one.
Axis vertical_axis(int in_size, double scale);
Axis horizontal_axis(int in_size, double scale);

// One output row of the vertical pass: count samples, each the weighted sum of
// the samples at the same place in rows[0 .. taps - 1].
void reduce_rows(const std::uint8_t *const *rows, const std::int16_t *weights, int taps, int count,
                 std::uint8_t *out);

// The horizontal pass over rows of interleaved pixels of 1 to 4 bands.
class RowReducer
{
public:
    RowReducer(const Axis &axis, int bands);

    // Bytes of the row buffer, and the pixels before the row in it: the row's
    // in_size pixels go at margin() pixels from its start.
    std::size_t buffer_bytes() const { return buffer_bytes_; }
    int margin() const { return margin_; }

    // Fills the buffer's margins with copies of the row's edge pixels, then
    // writes output pixels from .. to - 1 of the row to out, from its start.
    void reduce(std::uint8_t *buffer, int from, int to, std::uint8_t *out) const;

private:
    int bands_;
    int in_size_;
    int taps_;
    int margin_;
    int padded_taps_;
    std::size_t buffer_bytes_;
    std::vector<int> offsets_;        // byte offset of the first tap in the buffer, per output pixel
    std::vector<std::int32_t> lanes_;  // weights laid out as the vector lanes use them
};

}  // namespace lanczos3
