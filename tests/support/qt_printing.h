#pragma once

#include <QString>
#include <ostream>

// GoogleTest shows a QString (and so a QStringList) as its text, in UTF-8,
// not as a list of two-byte objects.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toUtf8().constData() << '"';
}
