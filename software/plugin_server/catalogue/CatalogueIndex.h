#ifndef ORVIA_CATALOGUEINDEX_H
#define ORVIA_CATALOGUEINDEX_H

#include <QByteArray>
#include <QString>

// The compiled index of a server.xml: an SQLite database with one row per
// entry (what the filters compare, the path, the description ready in the
// scripts' own forms) and a trigram index of the lower-cased names, so that
// the endpoint scripts touch only the entries a query matches. It records the
// size and checksums of the server.xml bytes it was made from; the scripts use
// it only while the file beside them still has those bytes.
namespace CatalogueIndex {

// "server.xml.index.sqlite"
QString indexFileName();
// "server.xml.index.php": the index of earlier releases, a PHP array the
// scripts included; today's scripts never read it.
QString legacyIndexFileName();
// The index path that belongs to a catalogue path.
QString indexPathFor(const QString &serverXmlPath);

// XXH3 64-bit as PHP's hash('xxh3') prints it: 16 lowercase hex digits.
QByteArray xxh3Hex(const QByteArray &bytes);

// Reads serverXmlPath a block at a time and replaces the index beside it
// atomically. False, with the reason, when the document is not one the index
// can describe exactly as the scripts read it (not UTF-8, not well-formed,
// namespaces, a document type): the scripts then parse it. On failure the
// previous index stays and error names the path and the reason.
bool writeIndex(const QString &serverXmlPath, QString *error);

// What an index says of the catalogue it was made from.
struct Header {
  qint64 size = -1;
  QByteArray xxh3;
  QByteArray md5;
  qint64 count = -1;
};
bool readHeader(const QString &indexPath, Header *header, QString *error);

// Whether the index beside serverXmlPath was made from the bytes that file holds now and
// has every table this release writes (an index written before a table was added answers
// its catalogue still, but not every reader of this release).
bool isCurrentFor(const QString &serverXmlPath);

// The text of an earlier release's index for these catalogue bytes, for tests
// that leave one behind.
bool legacyIndexText(const QByteArray &serverXml, QByteArray *text, QString *error);

} // namespace CatalogueIndex

#endif
