#ifndef DEPOTBUILD_CONSOLE_H
#define DEPOTBUILD_CONSOLE_H

#include <QString>

#include <cstdio>

// Writes one line in the locale's encoding and flushes it at once, so that the
// order of lines on stdout and stderr is the order of events.
void printLine(std::FILE *stream, const QString &line);

// An error line on stderr. Our own messages carry the tool's name, as GNU tools' do; the
// fixed texts do not.
void printError(const QString &message);

#endif
