// Compiled once per SIMD target through Highway's foreach_target; the
// functions below the HWY_ONCE line pick the best target at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "lanczos3.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include <cstring>

HWY_BEFORE_NAMESPACE();
namespace lanczos3 {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// Where not even SSSE3 is at hand (Highway's fallback target with GCC before
// 12.3): the same arithmetic, one sample at a time.

void ReduceRows(const uint8_t *const *rows, const int16_t *weights, int taps, int count, uint8_t *out)
{
    for (int j = 0; j < count; ++j) {
        int sum = 32;
        for (int t = 0; t < taps; ++t)
            sum += weights[t] * rows[t][j];
        sum >>= 6;
        out[j] = uint8_t(sum < 0 ? 0 : sum > 255 ? 255 : sum);
    }
}

void ReduceRow(const uint8_t *row, int bands, const int32_t *weights, const int *offsets, int taps, int padded_taps,
               int from, int to, uint8_t *out)
{
    const int weights_per_tap = bands == 1 ? 1 : 4;
    for (int x = from; x < to; ++x) {
        const int32_t *w = weights + size_t(x) * padded_taps * weights_per_tap;
        for (int k = 0; k < bands; ++k) {
            int sum = 1 << 11;
            for (int i = 0; i < taps; ++i)
                sum += w[i * weights_per_tap] * row[offsets[x] + i * bands + k];
            sum >>= 12;
            out[size_t(x - from) * bands + k] = uint8_t(sum < 0 ? 0 : sum > 255 ? 255 : sum);
        }
    }
}

#else

// The vertical pass: 16-bit lanes hold the sums exactly, since 6-bit weights
// keep 255 * (sum of the positive weights) far below 32767.
void ReduceRows(const uint8_t *const *rows, const int16_t *weights, int taps, int count, uint8_t *out)
{
    const hn::CappedTag<int16_t, 32> d16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const int lanes = int(hn::Lanes(d16));
    const auto one = [&](int j) {
        auto sum = hn::Set(d16, 32);  // half of 1 << 6: round to nearest
        for (int t = 0; t < taps; ++t)
            sum = hn::Add(sum, hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, rows[t] + j)), hn::Set(d16, weights[t])));
        hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<6>(sum)), d8, out + j);
    };
    int j = 0;
    for (; j + 2 * lanes <= count; j += 2 * lanes) {
        auto sum0 = hn::Set(d16, 32);
        auto sum1 = sum0;
        for (int t = 0; t < taps; ++t) {
            const auto w = hn::Set(d16, weights[t]);
            sum0 = hn::Add(sum0, hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, rows[t] + j)), w));
            sum1 = hn::Add(sum1, hn::Mul(hn::PromoteTo(d16, hn::LoadU(d8, rows[t] + j + lanes)), w));
        }
        hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<6>(sum0)), d8, out + j);
        hn::StoreU(hn::DemoteTo(d8, hn::ShiftRight<6>(sum1)), d8, out + j + lanes);
    }
    for (; j + lanes <= count; j += lanes)
        one(j);
    if (j == count)
        return;
    if (count >= lanes) {
        one(count - lanes);  // the last samples again, overlapping: same inputs, same results
        return;
    }
    for (; j < count; ++j) {
        int sum = 32;
        for (int t = 0; t < taps; ++t)
            sum += weights[t] * rows[t][j];
        out[j] = uint8_t(sum < 0 ? 0 : sum >> 6 > 255 ? 255 : sum >> 6);
    }
}

// The lanes of a vector are summed block by block into one 128-bit block.
template <class D, class V>
HWY_INLINE hn::Vec128<int32_t> SumBlocks(D d, V v)
{
    if constexpr (hn::MaxLanes(d) > 4) {
        const hn::Half<D> dh;
        return SumBlocks(dh, hn::Add(hn::LowerHalf(dh, v), hn::UpperHalf(dh, v)));
    } else {
        return v;
    }
}

// The horizontal pass, one output pixel at a time. Each 128-bit block of a
// vector takes one tap (4 taps for grey): its bytes are picked out of the
// same 16 input bytes into 32-bit lanes and multiplied by that tap's weight,
// laid out lane by lane in `weights`.
void ReduceRow(const uint8_t *row, int bands, const int32_t *weights, const int *offsets, int taps, int padded_taps,
               int from, int to, uint8_t *out)
{
    const hn::CappedTag<int32_t, 16> d32;
    const hn::Repartition<uint8_t, decltype(d32)> d8;
    const hn::Full128<int32_t> d128;
    const hn::Rebind<uint8_t, decltype(d128)> d8x4;
    const int blocks = int(hn::Lanes(d32)) / 4;
    const int group = bands == 1 ? 4 * blocks : blocks;  // taps per vector
    const int weights_per_tap = bands == 1 ? 1 : 4;

    HWY_ALIGN uint8_t pick[64];
    for (int b = 0; b < blocks; ++b) {
        for (int k = 0; k < 16; ++k) {
            const int lane = k / 4;
            const bool low_byte = k % 4 == 0;
            const int source = bands == 1 ? 4 * b + lane : b * bands + lane;
            pick[16 * b + k] = low_byte && (bands == 1 || lane < bands) ? uint8_t(source) : uint8_t(0x80);
        }
    }
    const auto picker = hn::Load(d8, pick);
    const int groups = (taps + group - 1) / group;  // the padding's weights are 0
    const int step = group * bands;
    const int lanes = int(hn::Lanes(d32));

    for (int x = from; x < to; ++x) {
        const uint8_t *p = row + offsets[x];
        const int32_t *w = weights + size_t(x) * padded_taps * weights_per_tap;
        auto sum = hn::Zero(d32);
        for (int g = 0; g < groups; ++g) {
            const auto samples = hn::BitCast(d32, hn::TableLookupBytesOr0(hn::LoadDup128(d8, p + g * step), picker));
            sum = hn::Add(sum, hn::Mul(samples, hn::LoadU(d32, w + g * lanes)));
        }
        auto total = SumBlocks(d32, sum);
        if (bands == 1)
            total = hn::SumOfLanes(d128, total);
        total = hn::ShiftRight<12>(hn::Add(total, hn::Set(d128, 1 << 11)));  // round to nearest
        const auto pixel = hn::DemoteTo(d8x4, total);                        // clamps to 0 .. 255
        uint8_t *q = out + size_t(x - from) * bands;
        if (bands == 1) {
            *q = hn::GetLane(pixel);
        } else if (x + 1 < to) {
            hn::StoreU(pixel, d8x4, q);  // its spare bytes are overwritten by the next pixel
        } else {
            HWY_ALIGN uint8_t last[4];
            hn::Store(pixel, d8x4, last);
            std::memcpy(q, last, size_t(bands));
        }
    }
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace lanczos3
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include "lanczos3.h"

#include <algorithm>
#include <cmath>
#include <vips/vips.h>
#include <vips/vector.h>

namespace lanczos3 {

HWY_EXPORT(ReduceRows);
HWY_EXPORT(ReduceRow);

namespace {

double sinc(double x)
{
    if (x == 0.0)
        return 1.0;
    x *= M_PI;
    return std::sin(x) / x;
}

// libvips 8.14's Lanczos 3 mask of n points for a reduction by `shrink` at
// phase x (0 .. 1), normalised to a sum of 1. Not public in libvips; written
// out here so that the weights below come out exactly as libvips' own.
void mask(double *c, int n, double shrink, double x)
{
    const double half = x + n / 2.0 - 1;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double xp = (i - half) / shrink;
        c[i] = xp >= -3 && xp <= 3 ? sinc(xp) * sinc(xp / 3) : 0.0;
        sum += c[i];
    }
    for (int i = 0; i < n; ++i)
        c[i] /= sum;
}

Axis layout(int in_size, double scale, int bits, bool accumulate)
{
    Axis axis;
    axis.in_size = in_size;
    axis.bits = bits;
    const double shrink = 1.0 / scale;
    axis.out_size = int(in_size / shrink + 0.5);
    const double extra = axis.out_size * shrink - in_size;  // samples invented (or dropped) at the edges
    const double offset = (1 + extra) / 2.0 - 1;
    axis.taps = 2 * int(std::rint(3 * shrink)) + 1;
    const int before = int(std::ceil(axis.taps / 2.0)) - 1;  // the edge libvips adds before the picture

    // One weight table per 1/VIPS_TRANSFORM_SCALE of a sample, as libvips
    // builds it: 6-bit weights that keep their sum (its vector path), or
    // 12-bit weights truncated (its C path).
    constexpr int phases = VIPS_TRANSFORM_SCALE;
    std::vector<std::int16_t> tables(size_t(phases + 1) * axis.taps);
    std::vector<double> f(size_t(axis.taps));
    std::vector<int> fixed(size_t(axis.taps));
    for (int t = 0; t <= phases; ++t) {
        mask(f.data(), axis.taps, shrink, double(float(t) / phases));
        if (bits == 6) {
            vips_vector_to_fixed_point(f.data(), fixed.data(), axis.taps, 1 << bits);
        } else {
            for (int i = 0; i < axis.taps; ++i)
                fixed[size_t(i)] = int(f[size_t(i)] * (1 << bits));
        }
        std::copy(fixed.begin(), fixed.end(), tables.begin() + std::ptrdiff_t(t) * axis.taps);
    }

    axis.first.resize(size_t(axis.out_size));
    axis.weights.resize(size_t(axis.out_size) * axis.taps);
    // reduceh steps along a row by adding shrink; reducev places each row anew.
    double position = (0 + 0.5) * shrink - 0.5 - offset;
    for (int i = 0; i < axis.out_size; ++i) {
        if (!accumulate)
            position = (i + 0.5) * shrink - 0.5 - offset;
        const int whole = int(position);
        const int scaled = int(position * phases * 2);
        const int phase = ((scaled & (phases * 2 - 1)) + 1) >> 1;
        axis.first[size_t(i)] = whole - before;
        std::copy_n(tables.begin() + std::ptrdiff_t(phase) * axis.taps, axis.taps,
                    axis.weights.begin() + std::ptrdiff_t(i) * axis.taps);
        position += shrink;
    }
    return axis;
}

}  // namespace

Axis vertical_axis(int in_size, double scale)
{
    return layout(in_size, scale, 6, false);
}

Axis horizontal_axis(int in_size, double scale)
{
    return layout(in_size, scale, 12, true);
}

void reduce_rows(const std::uint8_t *const *rows, const std::int16_t *weights, int taps, int count,
                 std::uint8_t *out)
{
    HWY_DYNAMIC_DISPATCH(ReduceRows)(rows, weights, taps, count, out);
}

RowReducer::RowReducer(const Axis &axis, int bands)
    : bands_(bands), in_size_(axis.in_size), taps_(axis.taps)
{
    const int group = bands == 1 ? 16 : 4;  // a multiple of the taps any vector width takes at once
    padded_taps_ = (axis.taps + group - 1) / group * group;
    const int lowest = *std::min_element(axis.first.begin(), axis.first.end());
    const int highest = *std::max_element(axis.first.begin(), axis.first.end());
    margin_ = std::max(0, -lowest);
    offsets_.resize(axis.first.size());
    for (size_t x = 0; x < axis.first.size(); ++x)
        offsets_[x] = (axis.first[x] + margin_) * bands;
    // A vector reads 16 bytes from each group's first tap on.
    const size_t end = size_t(highest + margin_ + padded_taps_) * size_t(bands) + 16;
    buffer_bytes_ = std::max(end, size_t(margin_ + in_size_) * size_t(bands));

    const int per_tap = bands == 1 ? 1 : 4;
    lanes_.assign(axis.first.size() * size_t(padded_taps_) * per_tap, 0);
    for (size_t x = 0; x < axis.first.size(); ++x) {
        for (int i = 0; i < axis.taps; ++i) {
            const std::int32_t w = axis.weights[x * size_t(axis.taps) + size_t(i)];
            for (int k = 0; k < per_tap; ++k)
                lanes_[(x * size_t(padded_taps_) + size_t(i)) * per_tap + size_t(k)] = w;
        }
    }
}

void RowReducer::reduce(std::uint8_t *buffer, int from, int to, std::uint8_t *out) const
{
    const size_t pixel = size_t(bands_);
    const std::uint8_t *first = buffer + size_t(margin_) * pixel;
    const std::uint8_t *last = first + size_t(in_size_ - 1) * pixel;
    for (int i = 0; i < margin_; ++i)
        std::memcpy(buffer + size_t(i) * pixel, first, pixel);
    std::uint8_t *p = buffer + size_t(margin_ + in_size_) * pixel;
    for (; p + pixel <= buffer + buffer_bytes_; p += pixel)
        std::memcpy(p, last, pixel);
    std::memset(p, 0, size_t(buffer + buffer_bytes_ - p));
    HWY_DYNAMIC_DISPATCH(ReduceRow)(buffer, bands_, lanes_.data(), offsets_.data(), taps_, padded_taps_, from, to,
                                    out);
}

}  // namespace lanczos3

#endif  // HWY_ONCE
