/*
 * Holds an XML tree as nested values and turns it into UTF-8 text by walking it from the root
 * down. Each element owns copies of its children, and its attributes sit in a list that is
 * searched from the front. The escaping and the test for unstorable characters share one code
 * point walk and one set of character ranges, so they agree on what gets replaced.
 */
#include "XmlElement.h"

namespace {

// The gap from 0xD800 to 0xDFFF shuts out surrogates, so a lone one counts as not storable; 0xFFFE
// and 0xFFFF fall outside as well.
bool isXmlCharacter(uint code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// Walks value by code point; a lone surrogate is reported as itself.
template <typename Visitor> void forEachCodePoint(const QString &value, Visitor visit) {
  const int n = value.size();
  for (int i = 0; i < n; ++i) {
    const QChar c = value.at(i);
    // The index counts UTF-16 units, not characters: for "a" followed by U+1F600 the visitor gets
    // index 0 with length 1, then index 1 with length 2.
    if (c.isHighSurrogate() && i + 1 < n && value.at(i + 1).isLowSurrogate()) {
      visit(QChar::surrogateToUcs4(c, value.at(i + 1)), i, 2);
      ++i;
    } else {
      visit(uint(c.unicode()), i, 1);
    }
  }
}

// Tag and attribute names go out without escaping, so callers must pass valid XML names.
void writeElement(QByteArray &out, const XmlElement &element, int depth) {
  const QByteArray indentation(depth, ' ');
  out += indentation;
  out += '<';
  out += element.tagName().toUtf8();
  for (const XmlElement::Attribute &attribute : element.attributes()) {
    out += ' ';
    out += attribute.first.toUtf8();
    out += "=\"";
    out += escapeAttributeValue(attribute.second).toUtf8();
    out += '"';
  }
  if (element.childElements().isEmpty()) {
    out += "/>\n";
    return;
  }
  out += ">\n";
  for (const XmlElement &child : element.childElements())
    writeElement(out, child, depth + 1);
  out += indentation;
  out += "</";
  out += element.tagName().toUtf8();
  out += ">\n";
}

} // namespace

XmlElement::XmlElement(const QString &tagName) : _tagName(tagName) {}

void XmlElement::setAttribute(const QString &name, const QString &value) {
  for (Attribute &attribute : _attributes) {
    if (attribute.first == name) {
      attribute.second = value;
      return;
    }
  }
  _attributes.append(Attribute(name, value));
}

bool XmlElement::hasAttribute(const QString &name) const {
  for (const Attribute &attribute : _attributes)
    if (attribute.first == name)
      return true;
  return false;
}

// A missing attribute and one set to an empty text both give an empty string; hasAttribute() tells
// them apart.
QString XmlElement::attribute(const QString &name) const {
  for (const Attribute &attribute : _attributes)
    if (attribute.first == name)
      return attribute.second;
  return QString();
}

// The reference holds until the next appendChild() on the same parent, which may move the stored
// children.
XmlElement &XmlElement::appendChild(const XmlElement &child) {
  _children.append(child);
  return _children.last();
}

XmlElement &XmlDocument::setDocumentElement(const XmlElement &root) {
  _root = root;
  return _root;
}

QByteArray XmlDocument::toByteArray() const {
  QByteArray out;
  if (!_root.tagName().isEmpty())
    writeElement(out, _root, 0);
  return out;
}

QString escapeAttributeValue(const QString &value) {
  QString escaped;
  escaped.reserve(value.size());
  forEachCodePoint(value, [&](uint code, int index, int length) {
    switch (code) {
    case '&':
      escaped += QLatin1String("&amp;");
      return;
    case '<':
      escaped += QLatin1String("&lt;");
      return;
    case '"':
      escaped += QLatin1String("&quot;");
      return;
    // A parser turns a raw line feed, carriage return or tab in an attribute into a space, so
    // these three go out as references to survive reading back.
    case '\n':
      escaped += QLatin1String("&#xa;");
      return;
    case '\r':
      escaped += QLatin1String("&#xd;");
      return;
    case '\t':
      escaped += QLatin1String("&#x9;");
      return;
    case '>':
      // Only "]]>" is forbidden in character data; a lone ">" stays as it is.
      if (index >= 2 && value.at(index - 1) == QLatin1Char(']') && value.at(index - 2) == QLatin1Char(']'))
        escaped += QLatin1String("&gt;");
      else
        escaped += QLatin1Char('>');
      return;
    default:
      break;
    }
    if (isXmlCharacter(code))
      escaped += value.midRef(index, length);
    else
      escaped += QChar(QChar::ReplacementCharacter);
  });
  return escaped;
}

bool containsNonXmlCharacters(const QString &value) {
  bool found = false;
  forEachCodePoint(value, [&](uint code, int, int) {
    if (!isXmlCharacter(code))
      found = true;
  });
  return found;
}
