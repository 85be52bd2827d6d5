#pragma once

#include "rendering.h"

class Renderer;

// The flattening step: a PNG becomes a JPEG on white beside it, and the PNG
// goes once the JPEG is written.

// Converts a PNG to the JPEG already rendered from it (laid on white, at its
// own size): writes stem + ".jpg" beside it, logs, then deletes the PNG.
// In the output folder (`outputdir`) an earlier result is replaced;
// elsewhere an existing file of that name is the user's own and both are
// kept. Never throws.
// The JPEG is written through `renderer` (commit_bytes in pipeline.h),
// rendered here unless one is given.
void flatten_rendered(const NativePath &png_path, const Rendered &picture, const NativePath &outputdir,
                      Renderer *renderer = nullptr);

// Renders a PNG laid on white at its own size and flattens it as above.
// Every failure is printed as one error line that names the file; never
// throws.
void convert_png_in_place(const NativePath &img_path, const NativePath &outputdir);
