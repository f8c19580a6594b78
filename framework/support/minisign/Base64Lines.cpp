/*
 * Splits text into lines and decodes Base64 strictly, so that the key parsers get either exact
 * bytes or a refusal.
 */
#include "Base64Lines.h"

namespace minisign {

QList<QByteArray> textLines(const QByteArray &text) {
  QList<QByteArray> lines = text.split('\n');
  // "a\n" splits into "a" and "", and the latter is no line. Only one such item is dropped;
  // earlier blank lines stay.
  if (!lines.isEmpty() && lines.last().isEmpty())
    lines.removeLast();
  for (QByteArray &line : lines) {
    if (line.endsWith('\r'))
      line.chop(1);
  }
  return lines;
}

bool decodeBase64(const QByteArray &line, QByteArray *decoded) {
  // QByteArray::fromBase64 skips garbage silently; a key or signature must not.
  QByteArray::FromBase64Result result =
      QByteArray::fromBase64Encoding(line.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!result)
    return false;
  *decoded = *result;
  return true;
}

} // namespace minisign
