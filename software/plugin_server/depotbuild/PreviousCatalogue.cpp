/*
 * Reads an existing catalogue XML file back into records grouped by each plugin's path attribute.
 * read() walks the tokens and hands every plugin element to recordOf(), which moves the same
 * reader on to the end of that element. The caller's records are filled only after the whole file
 * has parsed.
 */
#include "PreviousCatalogue.h"

#include <QFile>
#include <QXmlStreamReader>

namespace PreviousCatalogue {

namespace {

CatalogueRecord recordOf(QXmlStreamReader &xml) {
  // The reader must stand on the plugin's start tag. The attributes are taken now because the next
  // readNext() replaces them.
  const QXmlStreamAttributes attributes = xml.attributes();
  CatalogueRecord record;
  record.name = attributes.value(QStringLiteral("name")).toString();
  record.category = attributes.value(QStringLiteral("category")).toString();
  record.author = attributes.value(QStringLiteral("author")).toString();
  record.date = attributes.value(QStringLiteral("date")).toString();
  record.desc = attributes.value(QStringLiteral("desc")).toString();
  record.release = attributes.value(QStringLiteral("release")).toString();
  record.orvia = attributes.value(QStringLiteral("orvia")).toString();
  // <plugin><dependencies><dependency name=""/>...</dependencies></plugin>
  int depth = 1;
  // Depth 1 is the plugin element itself. One dependency inside its list takes it to 2, 3, 2, 1,
  // and the plugin's end tag to 0, which ends the loop. atEnd() is also true after a parse error,
  // so a damaged file cannot keep it running.
  while (depth > 0 && !xml.atEnd()) {
    const QXmlStreamReader::TokenType token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      ++depth;
      if (xml.name() == QLatin1String("dependency"))
        record.dependencies << xml.attributes().value(QStringLiteral("name")).toString();
    } else if (token == QXmlStreamReader::EndElement) {
      --depth;
    }
  }
  return record;
}

} // namespace

bool read(const QString &serverXmlPath, FolderRecords *records, QString *errorString) {
  records->clear();
  QFile file(serverXmlPath);
  // A missing file is no error: it leaves the records empty.
  if (!file.exists())
    return true;
  if (!file.open(QIODevice::ReadOnly)) {
    *errorString = QStringLiteral("cannot read \"%1\": %2").arg(serverXmlPath, file.errorString());
    return false;
  }
  QXmlStreamReader xml(&file);
  FolderRecords found;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("plugin"))
      continue;
    // The path must be read before recordOf() moves the reader past this element. Plugins with the
    // same path gather under one key.
    const QString path = xml.attributes().value(QStringLiteral("path")).toString();
    found[path] << recordOf(xml);
  }
  // A parse error ends the loop above just as the end of the file does, so only this check tells
  // them apart. The partial result is dropped and the caller's records stay empty.
  if (xml.hasError()) {
    *errorString = QStringLiteral("cannot read \"%1\": line %2: %3")
                       .arg(serverXmlPath)
                       .arg(xml.lineNumber())
                       .arg(xml.errorString());
    return false;
  }
  *records = found;
  return true;
}

} // namespace PreviousCatalogue
