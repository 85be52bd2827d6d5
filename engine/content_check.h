#pragma once

#include <QString>

// The MIME type a file's leading bytes show, or an empty string when they
// show nothing recognisable. Throws when the file cannot be read.
QString detect_type(const QString &path);
