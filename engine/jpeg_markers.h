#pragma once

#include "files.h"

// What a JPEG's markers tell before any pixel is decoded.
struct JpegLayout
{
    int scans = 0;             // start-of-scan markers read (stops past the limit)
    bool progressive = false;  // progressive frame: the decoder keeps every coefficient
    int width = 0;
    int height = 0;
    // Coefficient samples per pixel over all components (3 for 4:4:4 colour,
    // 1.5 for 4:2:0): what a progressive decode holds for the whole picture.
    double samples_per_pixel = 0;
};

// Every scan of a progressive JPEG is one more pass over the whole picture,
// and nothing in the format limits how many there are: a small file can
// repeat a scan thousands of times and keep a decoder busy for minutes.
// Cameras and editors write one scan per component for a baseline picture
// and about ten for a progressive one; even hand-tuned scan scripts stay
// well under a hundred. libjpeg-turbo's own fuzzing and its TurboJPEG scan
// limit use 500, which no real file comes near.
constexpr int max_jpeg_scans = 500;

// Reads the markers of a JPEG file from its start, skipping the entropy-coded
// data between them, and stops once more than max_jpeg_scans scans are seen
// or at the end-of-image marker. Damage is left for the decoder to report.
// With frame_only, it stops at the frame header instead: everything but
// `scans` is known then, from the first few kilobytes of most files.
JpegLayout read_jpeg_layout(const InputFile &file, bool frame_only = false);
