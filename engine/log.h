#pragma once

#include <QString>

// Writes "---- " + text + "----\r\n" and a line end to standard output.
void log_line(const QString &text);

// Writes a failure's message to standard output, bare and on one line.
void print_error(const QString &message);

// Joins a message that spans several lines into one line.
QString fold_lines(const QString &message);
