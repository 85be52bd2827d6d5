#pragma once

#include "files.h"

#include <QString>

// The extension a file of this MIME type gets from the content check: ".jpg"
// for a JPEG named exactly ".png", ".png" for a PNG named exactly ".jpg",
// otherwise the extension it has.
QString corrected_extension(const QString &type, const QString &extension);

// The path a file whose content is of MIME type `type` stands under once
// the content check is done with it: `path` itself, or, for a swapped
// extension, the path with the extension corrected_extension() gives.
NativePath checked_path(const NativePath &path, const QString &type);

// Checks a file's real type by content, logs what it found and repairs a
// swapped .png/.jpg extension. Returns the path the file stands under
// afterwards (checked_path). Throws when the file cannot be read or the
// rename fails.
NativePath check_content(const NativePath &img_path);

// The path check_content will leave this file under, foreseen from the
// bytes of the open `file` (the very version that is read), renaming and
// logging nothing. The lanes ask it ahead of the batch, which asks the check
// itself in its turn and alone acts on the answer: a result prepared for
// another name than the check gives is planned otherwise, and not taken.
// Throws as detect_type does.
NativePath foreseen_checked_path(const InputFile &file);

// The MIME type a file's leading bytes show, or an empty string when they
// show nothing recognisable. Throws FileError when the file, or the
// system's type database, cannot be read: with the system's reason where it
// gives one, never a guess.
QString detect_type(const NativePath &path);

// The same, of a file already open.
QString detect_type(const InputFile &file);
