#pragma once

#include <QString>
#include <array>
#include <vips/vips8>

// Pictures made and measured with libvips, for tests.

// Writes a w x h picture of the given bands (1 grey, 2 grey+alpha, 3 RGB,
// 4 RGBA) filled with one value per band; the format follows the extension.
// A 4-band picture gets a transparent border of `border` pixels.
void make_picture(const QString &path, int w, int h, int bands = 3, int border = 0,
                  std::array<double, 4> colour = {200, 40, 40, 255});

// A loaded picture's facts.
struct PictureFacts
{
    QString format;  // "jpeg", "png" or "other", by magic bytes
    int width = 0;
    int height = 0;
    int bands = 0;
};

PictureFacts picture_facts(const QString &path);

// The colour of pixel (x, y) as sRGB.
std::array<double, 3> pixel_rgb(const QString &path, int x, int y);

// Mean absolute difference of two same-sized pictures, per band, 0..255.
double mean_difference(const QString &a, const QString &b);
