#include "resample.h"

#include "test_hooks.h"

#ifdef QUORVEL_OWN_LANCZOS3
#include "lanczos3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>
#include <vips/vector.h>
#endif

using vips::VImage;

#ifdef QUORVEL_OWN_LANCZOS3
namespace {

// vips_resize first shrinks by a whole factor (a box filter) when it reduces
// by more than twice this gap; our passes leave those reductions to it.
constexpr double reducing_gap = 2.0;

struct Plan
{
    lanczos3::Axis vertical;
    lanczos3::RowReducer horizontal;
};

// One per thread that computes pixels: its view of the input, and one row
// after the vertical pass, with the horizontal pass's margins.
struct Sequence
{
    VipsRegion *input;
    std::vector<std::uint8_t> row;
    std::vector<const std::uint8_t *> taps;
};

void *start(VipsImage *, void *in, void *plan)
{
    const Plan &p = *static_cast<const Plan *>(plan);
    return new Sequence{vips_region_new(static_cast<VipsImage *>(in)),
                        std::vector<std::uint8_t>(p.horizontal.buffer_bytes()),
                        std::vector<const std::uint8_t *>(size_t(p.vertical.taps))};
}

int stop(void *sequence, void *, void *)
{
    auto *seq = static_cast<Sequence *>(sequence);
    g_object_unref(seq->input);
    delete seq;
    return 0;
}

// Computes the rows of `out` from the input rows they need, each row first
// vertically, then horizontally, so that no more than those input rows are
// held at once, as with libvips' own reducev and reduceh.
int generate(VipsRegion *out, void *sequence, void *in_image, void *plan, gboolean *)
{
    auto &seq = *static_cast<Sequence *>(sequence);
    const VipsImage &in = *static_cast<const VipsImage *>(in_image);
    const Plan &p = *static_cast<const Plan *>(plan);
    const lanczos3::Axis &v = p.vertical;
    const VipsRect &r = out->valid;
    const auto clamped = [&](int y) { return std::clamp(y, 0, in.Ysize - 1); };

    VipsRect need;
    need.left = 0;
    need.width = in.Xsize;
    need.top = clamped(v.first[size_t(r.top)]);
    need.height = clamped(v.first[size_t(r.top + r.height - 1)] + v.taps - 1) - need.top + 1;
    if (vips_region_prepare(seq.input, &need))
        return -1;

    const int samples = in.Xsize * in.Bands;
    std::uint8_t *row = seq.row.data() + size_t(p.horizontal.margin()) * size_t(in.Bands);
    for (int y = r.top; y < r.top + r.height; ++y) {
        for (int t = 0; t < v.taps; ++t)
            seq.taps[size_t(t)] = VIPS_REGION_ADDR(seq.input, 0, clamped(v.first[size_t(y)] + t));
        lanczos3::reduce_rows(seq.taps.data(), &v.weights[size_t(y) * size_t(v.taps)], v.taps, samples, row);
        p.horizontal.reduce(seq.row.data(), r.left, r.left + r.width, VIPS_REGION_ADDR(out, r.left, y));
    }
    return 0;
}

// Whether libvips reduces this axis in one step, without a box shrink first.
bool one_step(const lanczos3::Axis &axis, int wanted)
{
    return axis.out_size == wanted && axis.out_size < axis.in_size
        && std::floor(double(axis.in_size) / axis.out_size / reducing_gap) <= 1;
}

// Our passes exist for libvips before 8.15, whose vertical pass runs through
// orc with 6-bit weights and whose horizontal pass is scalar C. From 8.15 on,
// libvips reduces with Highway itself, and its results differ from these.
bool library_lacks_vector_reduce()
{
    return vips_version(0) == 8 && vips_version(1) < 15 && vips_vector_isenabled();
}

bool suitable(const VImage &image)
{
    const VipsImage *in = image.get_image();
    return library_lacks_vector_reduce() && in->BandFmt == VIPS_FORMAT_UCHAR && in->Coding == VIPS_CODING_NONE
        && (in->Bands == 1 || in->Bands == 3);
}

VImage own_passes(const VImage &image, lanczos3::Axis vertical, const lanczos3::Axis &horizontal)
{
    VipsImage *in = image.get_image();
    auto plan = std::make_unique<Plan>(Plan{std::move(vertical), lanczos3::RowReducer(horizontal, in->Bands)});
    VipsImage *out = vips_image_new();
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_FATSTRIP, in, nullptr)) {
        g_object_unref(out);
        throw vips::VError();
    }
    out->Xsize = horizontal.out_size;
    out->Ysize = plan->vertical.out_size;
    // The output keeps its input and its plan alive until it is freed.
    g_object_set_data_full(G_OBJECT(out), "quorvel-lanczos3-in", g_object_ref(in), g_object_unref);
    Plan *p = plan.release();
    g_object_set_data_full(G_OBJECT(out), "quorvel-lanczos3-plan", p,
                           [](gpointer data) { delete static_cast<Plan *>(data); });
    if (vips_image_generate(out, start, generate, stop, in, p)) {
        g_object_unref(out);
        throw vips::VError();
    }
    vips_reorder_margin_hint(out, p->vertical.taps);
    return VImage(out);
}

}  // namespace
#endif

bool resample_uses_own_passes_for_testing(const VImage &image, int width, int height)
{
#ifdef QUORVEL_OWN_LANCZOS3
    return suitable(image) && width < image.width() && height < image.height()
        && one_step(lanczos3::horizontal_axis(image.width(), double(width) / image.width()), width)
        && one_step(lanczos3::vertical_axis(image.height(), double(height) / image.height()), height);
#else
    (void)image;
    (void)width;
    (void)height;
    return false;
#endif
}

VImage resample_lanczos3(const VImage &image, int width, int height)
{
    const double hscale = double(width) / image.width();
    const double vscale = double(height) / image.height();
#ifdef QUORVEL_OWN_LANCZOS3
    if (suitable(image) && width < image.width() && height < image.height()) {
        lanczos3::Axis horizontal = lanczos3::horizontal_axis(image.width(), hscale);
        lanczos3::Axis vertical = lanczos3::vertical_axis(image.height(), vscale);
        if (one_step(horizontal, width) && one_step(vertical, height))
            return own_passes(image, std::move(vertical), horizontal);
    }
#endif
    return image.resize(hscale, VImage::option()->set("vscale", vscale));
}
