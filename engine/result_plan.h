#pragma once

#include "files.h"
#include "picture.h"

// What becomes of one picture's result and where it goes. One function
// decides it, for the resize step on the batch's thread and for the lanes
// that write results ahead of it; the batch takes what a lane wrote only
// when the two plans are equal.

struct ResultPlan
{
    enum class Into
    {
        // The output folder: a result there replaces whatever an earlier
        // batch left under its name.
        output_folder,
        // Beside the picture, in its own folder: a PNG of the width, laid on
        // white as a JPEG there, which never replaces a file under that name.
        beside_input,
    };
    Into into = Into::output_folder;
    // Handled as a PNG (by its name): laid on white as a JPEG under its
    // stem + ".jpg".
    bool png = false;
    // Scaled to the target width; otherwise it already has it, and is
    // encoded again (a JPEG) or converted where it lies (a PNG).
    bool scaled = false;
    // The name it goes under. In the output folder, the picture's own file
    // name there (for a PNG the scaled PNG's, whose JPEG takes its stem); the
    // batch gives another name there when another of its pictures has this
    // one (OutputNames). Beside the input, the PNG itself.
    NativePath path;
    // The file written is the render's own bytes, under a name in the output
    // folder, so a lane may write it ahead: not a result too tall for a JPEG,
    // nor one converted where it lies.
    bool ahead = false;

    // An earlier result under its name is replaced; a file beside the input
    // never is.
    bool replace() const { return into == Into::output_folder; }
    // The JPEG of the result named `named` (path, or the name the batch gave
    // instead): that name itself, or for a PNG its stem + ".jpg".
    NativePath jpeg(const NativePath &named) const;

    bool operator==(const ResultPlan &o) const
    {
        return into == o.into && png == o.png && scaled == o.scaled && path == o.path && ahead == o.ahead;
    }
    bool operator!=(const ResultPlan &o) const { return !(*this == o); }
};

// The plan for the picture under `named` (a .jpg or .png name, in any case,
// as the content check leaves it), whose header is `info` and whose render
// is planned as `render`, at the batch's width `target`, with `outputdir`
// the batch's output folder.
ResultPlan plan_result(const NativePath &named, const PictureInfo &info, const RenderPlan &render, int target,
                       const NativePath &outputdir);
