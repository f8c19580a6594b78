#include "CatalogueOnDisk.h"

#include <QFile>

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

} // namespace CatalogueOnDisk
