#pragma once

#include "files.h"

#include <QString>

// Process-wide run settings. Fixed at start-up, except the target width,
// which the width control of the window changes. Paths are native, as the
// system gives and takes them.

extern const QString input_dirname;   // "imgs"
extern const QString output_dirname;  // "output_imgs"
extern NativePath appwdir;            // working directory at start-up
extern NativePath inputdir;           // appwdir joined with input_dirname
extern NativePath outputdir;          // appwdir joined with output_dirname
extern int new_width;                 // target width in pixels

// Reads the current working directory once, joins the two working folders
// and sets the target width to 780.
void init_settings();

// The same, with the working directory given (tests and the benchmark).
void init_settings(const NativePath &workdir);

// What one batch works with, read once from the settings above when it
// starts and handed down to every step, so that the width and the folders
// stay those of the batch however the window changes them meanwhile.
struct BatchSettings
{
    NativePath inputdir;
    NativePath outputdir;
    int width = 780;  // target width in pixels

    // The settings as they stand now.
    static BatchSettings current();
};
