#ifndef DEPOTBUILD_CATALOGUEONDISK_H
#define DEPOTBUILD_CATALOGUEONDISK_H

#include <QByteArray>
#include <QString>

// What a run finds of the catalogue the last run left, so that a run that changes no
// entry leaves server.xml and its index as they are: no write, no flush, and the
// file keeps its bytes, times and HTTP validators. Its lastUpdate then still names
// the moment its entries were last built.
namespace CatalogueOnDisk {

// True when the file at serverXmlPath holds content, apart from the value of the
// root's lastUpdate attribute.
bool sameEntries(const QString &serverXmlPath, const QByteArray &content);

} // namespace CatalogueOnDisk

#endif
