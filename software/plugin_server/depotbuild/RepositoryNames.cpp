/*
 * Tells whether a name can enter the repository unchanged, and turns names and texts into one
 * printable line. The output functions share one escaper, which treats quotes and backslashes
 * specially only for quoted names. The byte version first separates valid UTF-8 from stray bytes,
 * so one bad byte does not garble the rest of the name.
 */
#include "RepositoryNames.h"

#include <orv/Text.h>

#include "XmlElement.h"

namespace RepositoryNames {

namespace {

// C0, DEL and C1: what a terminal acts on instead of showing.
bool isControl(uint code) { return code < 0x20 || (code >= 0x7f && code < 0xa0); }

QString escapedControl(uint code) {
  switch (code) {
  case '\n':
    return QStringLiteral("\\n");
  case '\r':
    return QStringLiteral("\\r");
  case '\t':
    return QStringLiteral("\\t");
  default:
    // Two hex digits, padded with a zero: code 7 becomes \x07 and code 0x1b becomes \x1b.
    return QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
  }
}

QString escaped(const QString &text, bool quoting) {
  QString out;
  out.reserve(text.size());
  // The loop sees UTF-16 units. Surrogate halves are no control codes and are copied in order, so
  // characters beyond U+FFFF come out whole.
  for (const QChar c : text) {
    const uint code = c.unicode();
    if (isControl(code))
      out += escapedControl(code);
    else if (quoting && (c == QLatin1Char('\\') || c == QLatin1Char('"')))
      out += QLatin1Char('\\') + c;
    else
      out += c;
  }
  return out;
}

} // namespace

QString folderNameProblem(const QString &name) {
  if (name.contains(QLatin1Char('\\')))
    return QStringLiteral("its name holds a backslash, which no repository path may hold");
  if (containsNonXmlCharacters(name))
    return QStringLiteral("its name holds a character that XML cannot hold");
  return QString();
}

QString pluginNameProblem(const QString &name) {
  if (containsNonXmlCharacters(name))
    return QStringLiteral("its name holds a character that XML cannot hold");
  return QString();
}

QString quoted(const std::string &bytes) {
  // Valid UTF-8 sequences are escaped as text; each other byte as \xNN on its own.
  QString out = QStringLiteral("\"");
  std::string valid;
  for (std::size_t i = 0; i < bytes.size();) {
    // Takes the shortest valid sequence from here, at most four bytes: C3 alone is not valid, C3
    // A9 is, so both bytes join the pending text.
    std::size_t length = 1;
    while (length < 4 && i + length < bytes.size() && !orv::isValidUtf8(bytes.substr(i, length)))
      ++length;
    if (orv::isValidUtf8(bytes.substr(i, length))) {
      valid += bytes.substr(i, length);
    } else {
      // The pending text goes out before the stray byte, or the two would change places.
      out += escaped(QString::fromUtf8(valid.data(), int(valid.size())), true);
      valid.clear();
      out += QStringLiteral("\\x%1").arg(uint(static_cast<unsigned char>(bytes[i])), 2, 16, QLatin1Char('0'));
      // Only the first byte was bad. Those after it are tried again, so FF followed by "a" gives
      // \xff and then a plain a.
      length = 1;
    }
    i += length;
  }
  out += escaped(QString::fromUtf8(valid.data(), int(valid.size())), true);
  return out + QLatin1Char('"');
}

QString quoted(const QString &name) { return QLatin1Char('"') + escaped(name, true) + QLatin1Char('"'); }

QString oneLine(const QString &text) { return escaped(text, false); }

} // namespace RepositoryNames
