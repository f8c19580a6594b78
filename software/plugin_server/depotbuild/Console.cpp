/*
 * Turns each message into one byte string, newline included, and hands it to stdio in one write.
 */
#include "Console.h"

#include <QByteArray>

void printLine(std::FILE *stream, const QString &line) {
  const QByteArray bytes = line.toLocal8Bit() + '\n';
  std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
  std::fflush(stream);
}

void printError(const QString &message) { printLine(stderr, QStringLiteral("depotBuild: ") + message); }
