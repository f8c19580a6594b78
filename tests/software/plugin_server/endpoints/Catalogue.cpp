/*
 * Converts a list of elements with ordered attributes into two text forms, the server's catalogue
 * XML and a tab-indented JSON listing, and reads both forms back. catalogueXml and readCatalogue
 * handle the XML, expectedListing and readListing the JSON. Attribute order is kept in every
 * direction, so results can be compared in sequence. Both readers clear their output first and, on
 * failure, return false with a message in error; entries read before the failure stay in the
 * output.
 */
#include "Catalogue.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QList>
#include <QXmlStreamReader>

// The first match wins if a key is repeated. A missing key gives a null string, which compares
// equal to an empty value.
QString CatalogueEntry::value(const QString &key) const {
  for (const auto &attribute : attributes) {
    if (attribute.first == key)
      return attribute.second;
  }
  return QString();
}

CatalogueEntry entry(std::initializer_list<QPair<QString, QString>> attributes) {
  CatalogueEntry result;
  result.attributes = attributes;
  return result;
}

// Line ends and tabs become character references because an XML parser turns raw ones inside an
// attribute into spaces. Working bytewise is sound, since every byte of a multibyte UTF-8
// character is above the ASCII range.
QByteArray xmlAttributeText(const QString &value) {
  QByteArray text;
  for (const char c : value.toUtf8()) {
    switch (c) {
    case '&':
      text += "&amp;";
      break;
    case '<':
      text += "&lt;";
      break;
    case '>':
      text += "&gt;";
      break;
    case '"':
      text += "&quot;";
      break;
    case '\n':
      text += "&#xa;";
      break;
    case '\r':
      text += "&#xd;";
      break;
    case '\t':
      text += "&#x9;";
      break;
    default:
      text += c;
    }
  }
  return text;
}

// Only attribute values are escaped. Element names, attribute names, children and afterPlugins go
// in verbatim, so they must already be valid XML.
QByteArray catalogueXml(const Catalogue &entries, const QByteArray &afterPlugins) {
  QByteArray xml = "<server serverName=\"tests\" lastUpdate=\"2026-01-02T03:04:05\" release=\"4.3.0\">\n";
  xml += " <plugins>\n";
  for (const CatalogueEntry &e : entries) {
    xml += "  <" + e.element;
    for (const auto &attribute : e.attributes)
      xml += ' ' + attribute.first.toUtf8() + "=\"" + xmlAttributeText(attribute.second) + '"';
    xml += ">\n" + e.children + "  </" + e.element + ">\n";
  }
  xml += " </plugins>\n" + afterPlugins + "</server>\n";
  return xml;
}

QByteArray expectedListing(const Catalogue &descriptions) {
  QByteArray answer = "[\n";
  for (int d = 0; d < descriptions.size(); ++d) {
    answer += "\t{\n";
    const auto &attributes = descriptions[d].attributes;
    for (int a = 0; a < attributes.size(); ++a) {
      QByteArray value = attributes[a].second.toUtf8();
      // Only backslashes and quotes are escaped below, so a control character would give invalid
      // JSON. The uchar cast keeps UTF-8 bytes from counting as negative where char is signed.
      Q_ASSERT(std::none_of(value.cbegin(), value.cend(), [](char c) { return uchar(c) < 32; }));
      // Backslashes go first; otherwise the one added before each quote would itself be doubled.
      value.replace('\\', "\\\\").replace('"', "\\\"");
      answer += "\t\t\"" + attributes[a].first.toUtf8() + "\": \"" + value + '"';
      answer += a + 1 < attributes.size() ? ",\n" : "\n";
    }
    answer += d + 1 < descriptions.size() ? "\t},\n" : "\t}\n";
  }
  // No line end follows the bracket, as readListing requires. An empty list gives "[", a line end
  // and "]".
  return answer + ']';
}

namespace {

// The text of one JSON string from the raw bytes between its quotes.
bool decodeJsonString(const QByteArray &inside, QString *value) {
  QJsonParseError error;
  // The array gives the parser a complete document. The size check then rejects bytes such as
  // a","b, which would parse as two strings.
  const QJsonDocument document = QJsonDocument::fromJson("[\"" + inside + "\"]", &error);
  if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1 ||
      !document.array().at(0).isString())
    return false;
  *value = document.array().at(0).toString();
  return true;
}

// Splits `"name": "value"` with an optional comma; the value's raw bytes may
// hold escaped quotes, so the closing quote is the last one on the line.
bool splitMember(const QByteArray &line, QByteArray *name, QByteArray *inside, bool *comma) {
  if (!line.startsWith("\t\t\""))
    return false;
  const int nameEnd = line.indexOf("\": \"", 3);
  if (nameEnd < 0)
    return false;
  *name = line.mid(3, nameEnd - 3);
  *comma = line.endsWith("\",");
  if (!*comma && !line.endsWith('"'))
    return false;
  const int valueStart = nameEnd + 4;
  // For TAB TAB "a": "b", the size is 11 and nameEnd is 4, so the value runs from 8 up to 9.
  // Without the comma only the closing quote is dropped.
  const int valueEnd = line.size() - (*comma ? 2 : 1);
  // Happens when the value's opening quote is also the last character, so there is no closing one.
  if (valueEnd < valueStart)
    return false;
  *inside = line.mid(valueStart, valueEnd - valueStart);
  return true;
}

} // namespace

bool readListing(const QByteArray &answer, Catalogue *descriptions, QString *error) {
  descriptions->clear();
  if (answer.endsWith('\n')) {
    *error = QStringLiteral("the answer ends with a line end");
    return false;
  }
  const QList<QByteArray> lines = answer.split('\n');
  // Indexes count from 0 but messages from 1. The two texts are passed in one arg call so that a %
  // sequence in the quoted line isn't replaced.
  auto fail = [&](int lineIndex, const char *why) {
    *error = QStringLiteral("line %1 (%2): %3")
                 .arg(lineIndex + 1)
                 .arg(QString::fromUtf8(lineIndex < lines.size() ? lines[lineIndex] : QByteArray()),
                      QString::fromLatin1(why));
    return false;
  };
  if (lines.size() < 2 || lines.first() != "[")
    return fail(0, "expected \"[\"");
  if (lines.last() != "]")
    return fail(lines.size() - 1, "expected \"]\"");
  int i = 1;
  const int last = lines.size() - 1;
  // Tracks whether another object may follow: true at the start if there are lines between the
  // brackets, then set by the comma after each object.
  bool moreObjects = i < last;
  while (i < last) {
    if (!moreObjects)
      return fail(i, "object after the last one");
    if (lines[i] != "\t{")
      return fail(i, "expected TAB \"{\"");
    ++i;
    CatalogueEntry description;
    bool moreMembers = true;
    while (i < last && lines[i].startsWith("\t\t")) {
      if (!moreMembers)
        return fail(i, "member after the last one");
      QByteArray name, inside;
      bool comma = false;
      if (!splitMember(lines[i], &name, &inside, &comma))
        return fail(i, "not a member line");
      // Checked on the raw bytes, so an escaped control character such as \n is still accepted.
      if (std::any_of(inside.cbegin(), inside.cend(), [](char c) { return uchar(c) < 32; }))
        return fail(i, "raw control character inside a string");
      QString value;
      if (!decodeJsonString(inside, &value))
        return fail(i, "value is not a JSON string");
      description.attributes.append({QString::fromUtf8(name), value});
      moreMembers = comma;
      ++i;
    }
    // An object without members is allowed, hence the emptiness test. The index has already moved
    // on, so i - 1 names the offending member line.
    if (moreMembers && !description.attributes.isEmpty())
      return fail(i - 1, "comma after the last member");
    if (i >= last || (lines[i] != "\t}" && lines[i] != "\t},"))
      return fail(i, "expected TAB \"}\"");
    moreObjects = lines[i].endsWith(',');
    descriptions->append(description);
    ++i;
  }
  if (moreObjects && !descriptions->isEmpty())
    return fail(last - 1, "comma after the last object");
  return true;
}

bool readCatalogue(const QByteArray &xml, Catalogue *entries, QString *error) {
  entries->clear();
  QXmlStreamReader reader(xml);
  if (!reader.readNextStartElement()) {
    *error = QStringLiteral("no root element");
    return false;
  }
  bool listSeen = false;
  while (reader.readNextStartElement()) {
    // Only the first plugins element is read; later ones and other children of the root are
    // skipped whole.
    if (reader.name() != QLatin1String("plugins") || listSeen) {
      reader.skipCurrentElement();
      continue;
    }
    listSeen = true;
    while (reader.readNextStartElement()) {
      CatalogueEntry e;
      e.element = reader.name().toUtf8();
      for (const QXmlStreamAttribute &attribute : reader.attributes())
        e.attributes.append({attribute.qualifiedName().toString(), attribute.value().toString()});
      entries->append(e);
      // Moves to the element's end tag so that the next call finds its sibling, not its child.
      // Nested content isn't stored, so children stays unset.
      reader.skipCurrentElement();
    }
  }
  // readNextStartElement returns false both at an end tag and on a parse error, so the loops can't
  // tell them apart.
  if (reader.hasError()) {
    *error = reader.errorString();
    return false;
  }
  return true;
}
