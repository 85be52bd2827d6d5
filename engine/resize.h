#pragma once

#include "files.h"

#include <optional>

class Renderer;
struct BatchSettings;
struct Rendered;

// The resize step of a batch, on one file.

// Scales a .jpg/.png file to the batch's width into its output folder, or
// re-encodes / converts it when the width already matches. Pictures come
// from `renderer`, rendered here unless one is given.
// Every failure is printed as one error line that names the file, except a
// file gone since the walk saw it, which is passed over; never throws.
void resize_picture(const NativePath &img_path, const BatchSettings &settings, Renderer *renderer = nullptr);

// Where the resize step writes the result of `picture` (rendered for the
// name the content check leaves, Rendered::named) at the batch's width
// `target`, when that is a file of the output folder that replaces
// whatever stands there: the one write that may be made ahead of the
// batch's turn. Nothing for a failure, a result too tall for a JPEG, and a
// PNG at the width, which is converted where it lies.
std::optional<NativePath> result_written_to(const Rendered &picture, int target, const NativePath &output_folder);
