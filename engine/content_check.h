#pragma once

#include "files.h"

#include <QString>

// The extension a file of this MIME type gets from the content check: ".jpg"
// for a JPEG named exactly ".png", ".png" for a PNG named exactly ".jpg",
// otherwise the extension it has.
QString corrected_extension(const QString &type, const QString &extension);

// Checks a file's real type by content, logs what it found and repairs a
// swapped .png/.jpg extension. Returns the path the file stands under
// afterwards. Throws when the file cannot be read or the rename fails.
NativePath check_content(const NativePath &img_path);

// The MIME type a file's leading bytes show, or an empty string when they
// show nothing recognisable. Throws FileError when the file, or the
// system's type database, cannot be read: with the system's reason where it
// gives one, never a guess.
QString detect_type(const NativePath &path);

// The same, of a file already open.
QString detect_type(const InputFile &file);
