/*
 * Plain byte-level rules for catalogue text: escaping a value for a JSON string, accepting or
 * refusing a repository path, lowering ASCII letters and turning a date into a sortable day. The
 * functions keep no state and can be called in any order. Input that a rule refuses yields false
 * or an empty result, with no reason given.
 */
#include "CatalogueRules.h"

#include <QList>

namespace CatalogueRules {

void appendJsonText(QByteArray &out, const QByteArray &text) {
  static const char hex[] = "0123456789abcdef";
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, don't compare as negative below and
    // get escaped as control characters.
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
  // Splitting keeps empty parts, so "", "/a", "a/" and "a//b" are all refused.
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

namespace {

// The value of digits[from, from + count) when all are ASCII digits, else -1.
int number(const QByteArray &text, int from, int count) {
  int value = 0;
  for (int i = from; i < from + count; ++i) {
    if (i >= text.size() || text.at(i) < '0' || text.at(i) > '9')
      return -1;
    value = value * 10 + (text.at(i) - '0');
  }
  return value;
}

bool isDay(int year, int month, int day) {
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1)
    return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gets its extra day here: 29/02/2000 passes, 29/02/1900 does not.
  return day <= lengths[month - 1] + (month == 2 && leap ? 1 : 0);
}

} // namespace

QByteArray sortableDay(const QByteArray &date) {
  int year = -1, month = -1, day = -1;
  const int firstSlash = date.indexOf('/');
  // The slash positions fix the field widths before any digit is read. "5/3/2024" has slashes at 1
  // and 3 and size 8 = 3 + 5, so it becomes "2024-03-05".
  if (firstSlash == 1 || firstSlash == 2) {
    const int secondSlash = date.indexOf('/', firstSlash + 1);
    if (secondSlash - firstSlash == 2 || secondSlash - firstSlash == 3) {
      if (date.size() == secondSlash + 5) {
        day = number(date, 0, firstSlash);
        month = number(date, firstSlash + 1, secondSlash - firstSlash - 1);
        year = number(date, secondSlash + 1, 4);
      }
    }
  } else if (date.size() >= 10 && date.at(4) == '-' && date.at(7) == '-' &&
             (date.size() == 10 || date.at(10) == 'T' || date.at(10) == ' ')) {
    year = number(date, 0, 4);
    month = number(date, 5, 2);
    day = number(date, 8, 2);
  }
  // A field that was never filled or held a non-digit is still -1 here.
  if (year < 0 || month < 0 || day < 0 || !isDay(year, month, day))
    return QByteArray();
  return QByteArray::number(year).rightJustified(4, '0') + '-' + QByteArray::number(month).rightJustified(2, '0') +
         '-' + QByteArray::number(day).rightJustified(2, '0');
}

} // namespace CatalogueRules
