#pragma once

#include "files.h"

class OutputNames;
class Renderer;
struct BatchSettings;

// The resize step of a batch, on one file.

// Scales a .jpg/.png file to the batch's width into its output folder, or
// re-encodes / converts it when the width already matches. Pictures come
// from `renderer`, rendered here unless one is given. A result for the
// output folder is named by `names`, the batch's (see OutputNames); without
// them the picture is taken to be alone.
// Every failure is printed as one error line that names the file, except a
// file gone since the walk saw it, which is passed over; never throws.
void resize_picture(const NativePath &img_path, const BatchSettings &settings, Renderer *renderer = nullptr,
                    OutputNames *names = nullptr);
