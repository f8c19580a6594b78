#ifndef ORV_SIGNEDINDEX_H
#define ORV_SIGNEDINDEX_H

#include <orv/OrviaExport.h>

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

namespace orv {

// A repository's SHA256SUMS and its SHA256SUMS.minisig: accepted only when the signature comes
// from a pinned key, its serial is not lower than the last one accepted from that repository
// (an old list replayed) and it has not expired (a list frozen in time).
class ORV_EXPORT SignedIndex {
public:
  // keys: the pinned public keys' texts. lastSerial: -1 when none was accepted yet.
  bool verify(const QByteArray &sums, const QByteArray &signature, const QStringList &keys, qint64 lastSerial,
              const QDateTime &now);
  // Without a signature: the lines are read, nothing is vouched for.
  bool readUnsigned(const QByteArray &sums);

  // The signed hash (lower-case hex) of a path relative to the repository, or empty.
  QByteArray hashOf(const QString &path) const { return _hashes.value(path); }
  bool isSigned() const { return _signed; }
  qint64 serial() const { return _serial; }
  QString repositoryName() const { return _name; }
  QDateTime expires() const { return _expires; }
  QString errorString() const { return _error; }

private:
  bool readLines(const QByteArray &sums);

  QMap<QString, QByteArray> _hashes;
  bool _signed = false;
  qint64 _serial = -1;
  QString _name;
  QDateTime _expires;
  QString _error;
};

} // namespace orv

#endif
