#pragma once

#include "files.h"

class Renderer;

// The resize step of a batch, on one file.

// Scales a .jpg/.png file to the target width (new_width, read now) into
// the output folder, or re-encodes / converts it when the width already
// matches. Pictures come from `renderer`, rendered here unless one is given.
// Every failure is printed as one error line that names the file, except a
// file gone since the walk saw it, which is passed over; never throws.
void resize_picture(const NativePath &img_path, Renderer *renderer = nullptr);
