#ifndef ORVIA_CATALOGUEINDEX_H
#define ORVIA_CATALOGUEINDEX_H

#include <QByteArray>
#include <QString>

// The compiled index of a server.xml: a PHP file returning an array, which the
// endpoint scripts load (from OPcache) instead of parsing the XML. It records the
// size and checksums of the server.xml bytes it was made from; the scripts use it
// only while the file beside them still has those bytes.
namespace CatalogueIndex {

// "server.xml.index.php"
QString indexFileName();
// The index path that belongs to a catalogue path.
QString indexPathFor(const QString &serverXmlPath);

// XXH3 64-bit as PHP's hash('xxh3') prints it: 16 lowercase hex digits.
QByteArray xxh3Hex(const QByteArray &bytes);

// The index text for these catalogue bytes. False, with the reason, when the
// document is not one the index can describe exactly as SimpleXML reads it
// (not well-formed, namespaces, a document type): the scripts then parse it.
bool indexText(const QByteArray &serverXml, QByteArray *text, QString *error);

// Reads serverXmlPath and replaces the index beside it atomically. On failure the
// previous index stays and error names the path and the reason.
bool writeIndex(const QString &serverXmlPath, QString *error);

} // namespace CatalogueIndex

#endif
