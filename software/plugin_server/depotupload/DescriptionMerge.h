#ifndef DESCRIPTIONMERGE_H
#define DESCRIPTIONMERGE_H

#include <QByteArray>
#include <QDomDocument>
#include <QString>
#include <QStringList>

// Parses a server description that came from the network. A document type
// declaration is refused before any DOM parser sees the text, so no external
// entity is ever fetched and no entity is ever expanded. On failure the document
// is left empty and errorMessage (when given) says why.
enum class DescriptionParse { Parsed, NotWellFormed, DocumentTypeRefused };
DescriptionParse parseUntrustedDescription(const QByteArray &text, QDomDocument &document,
                                           QString *errorMessage = nullptr);

// The "name" attribute of every "plugin" element, at any depth, in document order.
QStringList pluginNames(const QDomDocument &document);

// Takes over every "plugin" element of remoteDocument whose name pluginList
// lacks, in remote order, as the last children of the local document's first
// "plugins" element (created under the root when missing), and prints one
// "keeping remote plugin: " or "discarding remote plugin: " line per element.
// Returns how many elements were taken over.
int mergeRemotePlugins(QDomDocument &localDocument, const QStringList &pluginList,
                       const QDomDocument &remoteDocument);

#endif
