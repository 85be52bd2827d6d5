#pragma once

// Lets Qt scale the window by the desktop's scale factor (125 %, 150 %, ...)
// unrounded, so that texts drawn larger still fit their controls. Must run
// before the application object is made.
void enable_high_dpi_scaling();
