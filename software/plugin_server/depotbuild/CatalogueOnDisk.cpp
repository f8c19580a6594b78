#include "CatalogueOnDisk.h"

#include <QFile>

#include "CatalogueIndex.h"

namespace {

// The bytes with the first lastUpdate="..." value taken out; empty when there is none.
QByteArray withoutLastUpdate(const QByteArray &bytes) {
  static const QByteArray attribute("lastUpdate=\"");
  const int rootEnd = bytes.indexOf('>');
  const int start = bytes.indexOf(attribute);
  if (start < 0 || rootEnd < start)
    return QByteArray();
  const int valueStart = start + attribute.size();
  const int valueEnd = bytes.indexOf('"', valueStart);
  if (valueEnd < 0 || valueEnd > rootEnd)
    return QByteArray();
  return bytes.left(valueStart) + bytes.mid(valueEnd);
}

QByteArray contentOf(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

namespace CatalogueOnDisk {

bool sameEntries(const QString &serverXmlPath, const QByteArray &content) {
  QFile file(serverXmlPath);
  // A lastUpdate value has a fixed length, so a catalogue of other entries differs in size.
  if (!file.open(QIODevice::ReadOnly) || file.size() != content.size())
    return false;
  const QByteArray comparable = withoutLastUpdate(content);
  return !comparable.isEmpty() && withoutLastUpdate(file.readAll()) == comparable;
}

bool indexCurrent(const QString &serverXmlPath) {
  CatalogueIndex::Header header;
  QString unreadable;
  if (!CatalogueIndex::readHeader(CatalogueIndex::indexPathFor(serverXmlPath), &header, &unreadable))
    return false;
  const QByteArray catalogue = contentOf(serverXmlPath);
  return header.size == catalogue.size() && header.xxh3 == CatalogueIndex::xxh3Hex(catalogue) &&
         CatalogueIndex::hasCurrentTables(CatalogueIndex::indexPathFor(serverXmlPath));
}

} // namespace CatalogueOnDisk
