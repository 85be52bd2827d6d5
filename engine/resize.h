#pragma once

#include "files.h"

class Renderer;

// The resize step of a batch, on one file.

// Scales a .jpg/.png file to the target width into the output folder, or
// re-encodes / converts it when the width already matches. Pictures come
// from `renderer`, rendered here unless one is given. Every failure is
// printed as one error line that names the file; never throws.
void resize_picture(const NativePath &img_path, Renderer *renderer = nullptr);

// Lays a PNG on white and writes it as stem + ".jpg" beside it, then
// deletes the PNG. Never throws.
void convert_png_in_place(const NativePath &img_path);
