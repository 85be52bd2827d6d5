#pragma once

#include "rendering.h"

// Converts a PNG to the JPEG already rendered from it (laid on white, at its
// own size): writes stem + ".jpg" beside it, logs, then deletes the PNG.
// In the output folder an earlier result is replaced; elsewhere an existing
// file of that name is the user's own and both are kept. Never throws.
void flatten_rendered(const NativePath &png_path, const Rendered &picture);
