// resample_bench [--rounds N] [--width W] [--only libvips|ours] <picture>...
//
// Times the resample step of the batch alone: every picture is decoded once
// as the batch decodes it (JPEGs at the same DCT scale, alpha laid on white)
// and kept in memory; then, in N interleaved rounds, each picture is
// resampled to W wide (default 780) by libvips' resize ("libvips") and by
// resample_lanczos3 ("ours"), alternating which goes first. Each result is
// computed into memory; the decode is not timed. libvips is started as the
// batch starts it (start_vips).
//
// Prints per picture the median time of each side and the largest
// difference between their samples, then the sums of the medians and their
// ratio. The last line is "resample: key=value ..." for scripts. --only runs
// one side alone (for a profiler); the other side's figures are then 0.

#include "picture.h"
#include "resample.h"
#include "test_hooks.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <vips/vips8>

using vips::VImage;

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The decoded picture as the batch has it before its resample: JPEGs at
// 1/2, 1/4 or 1/8 while 1.9x is left to resample, alpha laid on white.
VImage decode(const std::string &path, int width)
{
    VImage head = VImage::new_from_file(path.c_str());
    int shrink = 1;
    if (head.get_string("vips-loader") == std::string("jpegload")) {
        const int h = int(long(head.height()) * width / head.width());
        const double factor = std::min(double(head.width()) / width, double(head.height()) / h);
        for (int s : {8, 4, 2}) {
            if (factor >= s * 1.9) {
                shrink = s;
                break;
            }
        }
    }
    VImage image = shrink > 1 ? VImage::jpegload(path.c_str(), VImage::option()->set("shrink", shrink))
                              : VImage::new_from_file(path.c_str());
    if (image.format() != VIPS_FORMAT_UCHAR)
        image = image.colourspace(image.bands() < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    if (image.has_alpha())
        image = image.flatten(VImage::option()->set("background", std::vector<double>{255.0}));
    return image.copy_memory();
}

int max_difference(const VImage &a, const VImage &b)
{
    return int((a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs().max());
}

}  // namespace

int main(int argc, char **argv)
{
    start_vips();  // as the batch starts it: one thread per picture, no operation cache

    int rounds = 11, width = 780;
    std::string only;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (arg == "--width" && i + 1 < argc)
            width = std::atoi(argv[++i]);
        else if (arg == "--only" && i + 1 < argc)
            only = argv[++i];
        else
            paths.push_back(arg);
    }
    if (paths.empty() || rounds < 1 || width < 1 || !(only.empty() || only == "libvips" || only == "ours")) {
        std::fprintf(stderr, "usage: resample_bench [--rounds N] [--width W] [--only libvips|ours] <picture>...\n");
        return 2;
    }

    double sum_libvips = 0, sum_ours = 0;
    int worst = 0, own = 0;
    for (const std::string &path : paths) {
        const VImage in = decode(path, width);
        const int w = width, h = int(long(in.height()) * width / in.width());
        const bool uses_own = resample_uses_own_passes_for_testing(in, w, h);
        own += uses_own;
        std::vector<double> t_libvips, t_ours;
        VImage a, b;
        for (int r = 0; r < rounds; ++r) {
            for (int side = 0; side < 2; ++side) {
                const bool libvips_side = (side == 0) == (r % 2 == 0);
                if (!only.empty() && (only == "libvips") != libvips_side)
                    continue;
                const double t0 = now_s();
                VImage out = libvips_side ? in.resize(double(w) / in.width(),
                                                      VImage::option()->set("vscale", double(h) / in.height()))
                                          : resample_lanczos3(in, w, h);
                out = out.copy_memory();
                (libvips_side ? t_libvips : t_ours).push_back(now_s() - t0);
                (libvips_side ? a : b) = out;
            }
        }
        const int diff = only.empty() ? max_difference(a, b) : 0;
        worst = std::max(worst, diff);
        const double ml = median(t_libvips), mo = median(t_ours);
        sum_libvips += ml;
        sum_ours += mo;
        std::printf("%8.2f ms %8.2f ms  %.3fx  maxdiff %d  %s  %dx%d -> %dx%d  %s\n", ml * 1e3, mo * 1e3, mo / ml, diff,
                    uses_own ? "own" : "libvips", in.width(), in.height(), w, h, path.c_str());
    }
    std::printf("resample: files=%zu own_passes=%d rounds=%d libvips_ms=%.1f ours_ms=%.1f ratio=%.3f maxdiff=%d\n",
                paths.size(), own, rounds, sum_libvips * 1e3, sum_ours * 1e3, sum_ours / sum_libvips, worst);
    vips_shutdown();
    return 0;
}
