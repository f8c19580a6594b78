#ifndef ORVIA_TESTS_CATALOGUE_H
#define ORVIA_TESTS_CATALOGUE_H

#include <QByteArray>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QVector>

// One catalogue entry as a test writes it: attributes in file order.
struct CatalogueEntry {
  QVector<QPair<QString, QString>> attributes;
  // Raw XML placed inside the element (dependencies), never listed.
  QByteArray children;
  QByteArray element = "plugin";

  QString value(const QString &key) const;
  bool operator==(const CatalogueEntry &other) const { return attributes == other.attributes; }
};
using Catalogue = QVector<CatalogueEntry>;
Q_DECLARE_METATYPE(Catalogue)

CatalogueEntry entry(std::initializer_list<QPair<QString, QString>> attributes);

// XML attribute value text, with line feed, carriage return and tab as character
// references so that an XML reader gives them back unchanged.
QByteArray xmlAttributeText(const QString &value);

// A server.xml whose root holds one "plugins" element with these entries,
// then afterPlugins verbatim (further lists, merged entries).
QByteArray catalogueXml(const Catalogue &entries, const QByteArray &afterPlugins = QByteArray());

// The exact answer of list.php for these descriptions; values must hold no
// control characters, whose JSON escape has more than one valid form.
QByteArray expectedListing(const Catalogue &descriptions);

// Reads an answer of list.php, insisting on its exact layout (line by line,
// commas, no final line end) and decoding each value with a JSON parser.
// Returns false with the reason in error when the layout is broken.
bool readListing(const QByteArray &answer, Catalogue *descriptions, QString *error);

// The entries of the first "plugins" element of a server.xml, read with QXmlStreamReader.
bool readCatalogue(const QByteArray &xml, Catalogue *entries, QString *error);

#endif
