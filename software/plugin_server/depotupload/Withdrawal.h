#ifndef WITHDRAWAL_H
#define WITHDRAWAL_H

#include <QDomDocument>
#include <QString>
#include <QStringList>
#include <QVector>

// Taking plug-ins off a site. A withdrawn entry leaves the catalogue, and the
// catalogue remembers it as a "withdrawn" element (name and release) among the
// root's children after "plugins", where the endpoints never look. Every merge
// honours those records, so no publisher whose catalogue still holds the entry
// brings it back; a later release of the same plug-in is another entry.

// --withdraw NAME (every release) or NAME@RELEASE.
struct WithdrawalRequest {
  QString name;
  QString release;
  bool anyRelease = true;

  static WithdrawalRequest fromText(const QString &text);
  QString text() const { return anyRelease ? name : name + QLatin1Char('@') + release; }
};

// An entry taken out of a catalogue.
struct WithdrawnEntry {
  QString name;
  QString release;
  QString path;
  // Asked for in this run (not only recorded by an earlier one).
  bool requested = false;
};

struct WithdrawalOutcome {
  QVector<WithdrawnEntry> removed;
  // Requests that matched no entry of either catalogue, nor a record.
  QStringList unmatched;
};

// Applies the requests and every record of both documents to both: matching
// "plugin" elements (at any depth) are removed from local and remote, and the
// local root holds the union of the records afterwards.
WithdrawalOutcome applyWithdrawals(QDomDocument &local, QDomDocument &remote,
                                   const QVector<WithdrawalRequest> &requests);

// The folders of removed entries that no entry left in document names, and
// that are one plain folder name of the repository folder (a path attribute
// that is not is never acted on).
QStringList foldersToDelete(const QVector<WithdrawnEntry> &removed, const QDomDocument &document);

#endif
