#include "CatalogueRules.h"

#include <QList>

namespace CatalogueRules {

void appendJsonText(QByteArray &out, const QByteArray &text) {
  static const char hex[] = "0123456789abcdef";
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      if (u < 32) {
        out += "\\u00";
        out += hex[u >> 4];
        out += hex[u & 15];
      } else {
        out += c;
      }
    }
  }
}

QByteArray jsonText(const QByteArray &text) {
  QByteArray out;
  appendJsonText(out, text);
  return out;
}

bool isRepositoryPath(const QByteArray &path) {
  if (path.contains('\\'))
    return false;
  for (const QByteArray &segment : path.split('/'))
    if (segment.isEmpty() || segment == "." || segment == "..")
      return false;
  return true;
}

QByteArray asciiLower(QByteArray text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return text;
}

} // namespace CatalogueRules
