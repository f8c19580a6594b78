#ifndef DEPOTBUILD_XMLELEMENT_H
#define DEPOTBUILD_XMLELEMENT_H

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

// An XML element that keeps its attributes in the order they were set.
// Qt 5's DOM stores attributes in a hash, so its output order changes from run to run.
class XmlElement {
public:
  using Attribute = QPair<QString, QString>;

  explicit XmlElement(const QString &tagName = QString());

  QString tagName() const { return _tagName; }

  // A new attribute goes last; setting an existing one keeps its place.
  void setAttribute(const QString &name, const QString &value);
  bool hasAttribute(const QString &name) const;
  QString attribute(const QString &name) const;
  const QVector<Attribute> &attributes() const { return _attributes; }

  // Stores a copy of child and returns the stored element.
  XmlElement &appendChild(const XmlElement &child);
  const QVector<XmlElement> &childElements() const { return _children; }

private:
  QString _tagName;
  QVector<Attribute> _attributes;
  QVector<XmlElement> _children;
};

// A document without declaration, doctype or comment: just its root element.
class XmlDocument {
public:
  // Replaces the root and returns the stored element.
  XmlElement &setDocumentElement(const XmlElement &root);
  const XmlElement &documentElement() const { return _root; }

  // UTF-8, one tag per line, one space of indentation per level, LF after every line,
  // "/>" for elements without children.
  QByteArray toByteArray() const;

private:
  XmlElement _root;
};

// An attribute value as written between double quotes.
// Characters that XML 1.0 cannot carry at all become U+FFFD.
QString escapeAttributeValue(const QString &value);

// True when value holds a character that XML 1.0 cannot carry, not even as a reference.
bool containsNonXmlCharacters(const QString &value);

#endif
