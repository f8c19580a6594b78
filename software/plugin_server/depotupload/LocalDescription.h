#ifndef LOCALDESCRIPTION_H
#define LOCALDESCRIPTION_H

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include "DescriptionMerge.h"

// The server description of the folder being published, "serverDescription.xml"
// unless another name is given. It is read as a stream, never held whole: load()
// checks it and collects its plugin names, save() rewrites it with the remote
// entries merged in. It is replaced only as a whole and only from a file that
// parsed, so a failed run never loses any of it.
class LocalDescription {
public:
  explicit LocalDescription(const QString &pluginsPath,
                            const QString &fileName = QStringLiteral("serverDescription.xml"));

  QString path() const { return _path; }
  // Reads and checks the file; on failure errorString() is the line to show.
  bool load();
  // The "name" attribute of every "plugin" element, at any depth, in document order.
  QStringList pluginNames() const { return _pluginNames; }
  // Rewrites the file with an indentation of one space per level, in UTF-8,
  // taking over the entries of remoteText (null: none; else a text that
  // checkUntrustedDescription passed) that it lacks: a temporary file beside
  // it is written, flushed to disk and only then renamed over it. On failure
  // the file is as it was and errorString() says why.
  bool save(const QByteArray *remoteText = nullptr);
  // The same with the remote text in a device (a file, say), read from its start.
  bool save(QIODevice *remote);
  // The same merge with nothing written: outcome() says what save would do.
  bool preview(const QByteArray *remoteText = nullptr);
  bool preview(QIODevice *remote);
  // Later merges leave out what plan withdraws (plan outlives them). namesGone
  // are the names of which this file loses every entry, so remote entries of
  // theirs are taken over; the paths of removed are watched for pathsInUse.
  void setWithdrawals(const WithdrawalPlan *plan, const QSet<QString> &namesGone,
                      const QVector<WithdrawnEntry> &removed);
  // What the last save or preview decided.
  const MergeOutcome &outcome() const { return _outcome; }
  // How many remote elements the last save took over.
  int takenOver() const { return _takenOver; }

  QString errorString() const { return _error; }
  // The failure was the file not opening: errorString() is then the fixed line of that case.
  bool openFailed() const { return _openFailed; }

private:
  QString _path;
  QStringList _pluginNames;
  QSet<QString> _pluginSet;
  const WithdrawalPlan *_withdrawals = nullptr;
  MergeOutcome _outcome;
  QString _error;
  int _takenOver = 0;
  bool _openFailed = false;
};

#endif
