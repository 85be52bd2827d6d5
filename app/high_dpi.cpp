#include "high_dpi.h"

#include <QGuiApplication>

void enable_high_dpi_scaling()
{
    // Without scaling, Qt 5 keeps every control at its size in device pixels
    // but draws the fonts at the desktop's dpi, so texts are cut off.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    // Rounded, 125 % would become 100 % (texts cut again) and 150 % would
    // become 200 % (a window far larger than the desktop's other programs).
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}
