#ifndef CONSOLEOUTPUT_H
#define CONSOLEOUTPUT_H

#include <QByteArray>
#include <QString>

// The uploader writes one line per event on standard output and flushes it at
// once, so that its lines interleave correctly with anything else on the terminal.
void printLine(const QString &text);
// Bytes as they came (a server's body), without any conversion.
void printLine(const QByteArray &bytes);

// Received bytes taken as 8-bit text: everything before the first zero byte.
QByteArray upToFirstZero(const QByteArray &bytes);

#endif
