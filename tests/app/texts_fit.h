#pragma once

#include <QStringList>

class QWidget;

// Whether the window's texts fit, judged from its widgets as they are laid
// out at the screen's scale: by the high-DPI tests on Linux and by
// window_reference under Wine.

// The texts of the buttons, labels and the width control that do not fit:
// one line for each text cut off by its control's edge (or the window's) and
// for each two texts that run into each other. Empty when every one fits.
// How many texts were looked at goes to *checked.
QStringList texts_cut_off(const QWidget &window, int *checked = nullptr);

// Whether the help text needs a scroll bar to be read whole.
bool help_text_scrolls(const QWidget &window);
