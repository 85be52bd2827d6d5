#pragma once

#include <vips/vips8>

// Resamples an image to exactly width x height with Lanczos 3, with the same
// result as libvips' resize. Where the libvips in use reduces horizontally in
// scalar code (before 8.15), 8-bit pictures reduced by less than 4x in both
// directions go through our vectorised passes (lanczos3.h) instead.
vips::VImage resample_lanczos3(const vips::VImage &image, int width, int height);
