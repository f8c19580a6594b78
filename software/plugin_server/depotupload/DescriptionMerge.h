#ifndef DESCRIPTIONMERGE_H
#define DESCRIPTIONMERGE_H

#include <QByteArray>
#include <QDomDocument>
#include <QIODevice>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include "Withdrawal.h"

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
// The same refusals and the well-formedness check, streaming, without building
// a document: Parsed means that mergeRemotePlugins may read the text.
DescriptionParse checkUntrustedDescription(const QByteArray &text, QString *errorMessage = nullptr);
// The same for the text in a device, read from its start.
DescriptionParse checkUntrustedDescription(QIODevice &text, QString *errorMessage = nullptr);
DescriptionParse parseUntrustedDescription(const QByteArray &text, QDomDocument &document,
                                           QString *errorMessage = nullptr);

// What a merge decided. decisions: one per remote "plugin" element not
// withdrawn, in remote order (kept: taken over; else the local description
// has its name). watchedPaths is the caller's: pathsInUse are those of them
// that an entry written has.
struct RemotePlugin {
  QString name;
  bool kept = false;
};
struct MergeOutcome {
  QVector<RemotePlugin> decisions;
  QSet<QString> watchedPaths;
  QSet<QString> pathsInUse;
};

// Rewrites the description read from local into output in the layout of
// QDomDocument::toByteArray(1) (UTF-8, a fresh declaration when it had one),
// attributes in the order they stand, and takes over every "plugin" element of
// remoteText (at any depth, in remote order) whose name pluginList lacks: they
// become the last children of the local root's first "plugins" element (created
// under the root when missing). A taken-over element nested in another
// taken-over one comes out of it and follows it. Nothing is held but the
// element being taken over. With withdrawals, every "plugin" element of either
// side that they withdraw is left out, with what it holds, and the root's
// "withdrawn" records are replaced by all of theirs, after its other children.
// remoteText is null, or a text that checkUntrustedDescription passed; local
// must be well-formed. Returns how many elements were taken over, or -1 with
// error set when reading or writing failed.
int mergeRemotePlugins(QIODevice &local, const QSet<QString> &pluginList, const QByteArray *remoteText,
                       QIODevice &output, QString *error, const WithdrawalPlan *withdrawals = nullptr,
                       MergeOutcome *outcome = nullptr);
// The same with the remote text in a device (a file, say), read from its start.
int mergeRemotePlugins(QIODevice &local, const QSet<QString> &pluginList, QIODevice *remote, QIODevice &output,
                       QString *error, const WithdrawalPlan *withdrawals = nullptr, MergeOutcome *outcome = nullptr);

#endif
