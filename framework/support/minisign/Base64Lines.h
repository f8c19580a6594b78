#pragma once

#include <QByteArray>
#include <QList>

namespace minisign {

// minisign's files are pairs of lines: "untrusted comment: ..." then one Base64 line.
// Splits a file's text into its lines (LF or CRLF), without line ends.
QList<QByteArray> textLines(const QByteArray &text);

// Strict Base64 decoding: returns false on any character outside the alphabet or a wrong length.
bool decodeBase64(const QByteArray &line, QByteArray *decoded);

} // namespace minisign
