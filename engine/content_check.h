#pragma once

#include "files.h"

#include <QString>

// The extension a file of this MIME type gets from the content check: ".jpg"
// for a JPEG named exactly ".png", ".png" for a PNG named exactly ".jpg",
// otherwise the extension it has.
QString corrected_extension(const QString &type, const QString &extension);

// The MIME type a file's leading bytes show, or an empty string when they
// show nothing recognisable. Throws FileError when the file cannot be read.
QString detect_type(const NativePath &path);
