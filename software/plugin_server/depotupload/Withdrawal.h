#ifndef WITHDRAWAL_H
#define WITHDRAWAL_H

#include <QIODevice>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

// Taking plug-ins off a site. A withdrawn entry leaves the catalogue, and the
// catalogue remembers it as a "withdrawn" element (name and release) among the
// root's children after "plugins", where the endpoints never look. Every merge
// honours those records, so no publisher whose catalogue still holds the entry
// brings it back; a later release of the same plug-in is another entry.
//
// Catalogues are read as streams, never held: a first read of each finds its
// records and the entries that requests name (a WithdrawalPlan), a second the
// entries the plan takes out, and the merge itself leaves them out as it writes.

// --withdraw NAME (every release) or NAME@RELEASE.
struct WithdrawalRequest {
  QString name;
  QString release;
  bool anyRelease = true;

  static WithdrawalRequest fromText(const QString &text);
  QString text() const { return anyRelease ? name : name + QLatin1Char('@') + release; }
  bool matches(const QString &entryName, const QString &entryRelease) const {
    return entryName == name && (anyRelease || entryRelease == release);
  }
};

// A name and a release: of a record, or of an entry that a request matched.
using WithdrawalRecord = QPair<QString, QString>;

// What one catalogue says about withdrawals: its records (the root's
// "withdrawn" children) and every distinct name and release of a "plugin"
// element (at any depth) that a request matches, with the requests that did.
struct CatalogueWithdrawals {
  QVector<WithdrawalRecord> records;
  QVector<WithdrawalRecord> requested;
  QSet<int> matchedRequests;
};
// False with error set when the text stops being XML.
bool scanWithdrawals(QIODevice &catalogue, const QVector<WithdrawalRequest> &requests, CatalogueWithdrawals *found,
                     QString *error);

// The withdrawals of one merge: the records of both catalogues and the entries
// the requests matched, in that order and each once.
class WithdrawalPlan {
public:
  WithdrawalPlan() = default;
  WithdrawalPlan(const QVector<WithdrawalRequest> &requests, const CatalogueWithdrawals &local,
                 const CatalogueWithdrawals &remote);

  bool isEmpty() const { return _records.isEmpty(); }
  const QVector<WithdrawalRecord> &records() const { return _records; }
  bool withdraws(const QString &name, const QString &release) const {
    return !_records.isEmpty() && _recordSet.contains(WithdrawalRecord{name, release});
  }
  // A request of this run names the entry (not only a record of an earlier one).
  bool requested(const QString &name, const QString &release) const;
  // Requests that matched no entry of either catalogue, nor a record.
  const QStringList &unmatched() const { return _unmatched; }

private:
  QVector<WithdrawalRequest> _requests;
  QVector<WithdrawalRecord> _records;
  QSet<WithdrawalRecord> _recordSet;
  QStringList _unmatched;
};

// An entry taken out of a catalogue.
struct WithdrawnEntry {
  QString name;
  QString release;
  QString path;
  // Asked for in this run (not only recorded by an earlier one).
  bool requested = false;
};

// The entries of a catalogue that a plan takes out, in document order, and the
// names of which it takes out every entry.
struct WithdrawnEntries {
  QVector<WithdrawnEntry> entries;
  QSet<QString> namesGone;
};
bool findWithdrawn(QIODevice &catalogue, const WithdrawalPlan &plan, WithdrawnEntries *found, QString *error);

// The folders of removed entries that no entry left names (pathsInUse: those of
// the removed paths that a remaining entry has), and that are one plain folder
// name of the repository folder (a path attribute that is not is never acted on).
QStringList foldersToDelete(const QVector<WithdrawnEntry> &removed, const QSet<QString> &pathsInUse);

#endif
