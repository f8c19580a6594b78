#ifndef DESCRIPTIONMERGE_H
#define DESCRIPTIONMERGE_H

#include <QByteArray>
#include <QDomDocument>
#include <QString>
#include <QStringList>
#include <QVector>

// A catalogue is three levels deep. The DOM parser and the indented writer
// recurse once per level: far deeper text would overflow the stack.
constexpr int MaxDescriptionDepth = 256;

// Where text first nests elements deeper than MaxDescriptionDepth, found with a
// stream reader (which does not recurse). False when it never does, or when
// the text stops being XML before (the DOM parser then reports that).
struct DepthExcess {
  qint64 line = 0;
  qint64 column = 0;
};
bool findDepthExcess(const QByteArray &text, DepthExcess *where = nullptr);
QString depthExcessMessage();

// Parses a server description that came from the network. A document type
// declaration, or nesting deeper than MaxDescriptionDepth, is refused before any
// DOM parser sees the text, so no external entity is ever fetched, no entity is
// ever expanded and the stack holds. On failure the document is left empty and
// errorMessage (when given) says why.
enum class DescriptionParse { Parsed, NotWellFormed, DocumentTypeRefused, NestedTooDeep };
DescriptionParse parseUntrustedDescription(const QByteArray &text, QDomDocument &document,
                                           QString *errorMessage = nullptr);

// The "name" attribute of every "plugin" element, at any depth, in document order.
QStringList pluginNames(const QDomDocument &document);

// Takes over every "plugin" element of remoteDocument whose name pluginList
// lacks, in remote order, as the last children of the local document's first
// "plugins" element (created under the root when missing). Returns one
// decision per remote element, in remote order.
struct RemotePlugin {
  QString name;
  bool kept = false;
};
QVector<RemotePlugin> mergeRemotePlugins(QDomDocument &localDocument, const QStringList &pluginList,
                                         const QDomDocument &remoteDocument);

#endif
