#include "log.h"

#include <QByteArray>
#include <QStringList>
#include <cstdio>

namespace {

// Every line is flushed at once, so a person watching a long batch sees it
// live and nothing is lost if the process dies.
void write_utf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

void log_line(const QString &text)
{
    write_utf8(QStringLiteral("---- ") + text + QStringLiteral("----\r\n\n"));
}

QString fold_lines(const QString &message)
{
    QStringList parts;
    const QStringList lines = message.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !parts.contains(trimmed))
            parts << trimmed;
    }
    return parts.join(QStringLiteral("; "));
}

void print_error(const QString &message)
{
    write_utf8(fold_lines(message) + QLatin1Char('\n'));
}
