#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

namespace minisign {

// The trusted comment of a repository signature: "key=value" pairs separated by single spaces,
// keys of [a-z0-9-], values percent-encoded (so neither space nor '=' nor a line end occurs in
// them), for instance
//   repository=Orvia%20plug-ins serial=12 signed=2026-12-21T17:00:00Z expires=2027-01-20T17:00:00Z
class TrustedComment {
public:
  bool parse(const QByteArray &text);
  QByteArray text() const;

  void set(const QByteArray &key, const QString &value);
  bool contains(const QByteArray &key) const;
  QString value(const QByteArray &key) const;

  QString errorString() const { return _error; }

private:
  QList<QPair<QByteArray, QString>> _pairs;
  QString _error;
};

} // namespace minisign

namespace minisign {

// The comment a repository's SHA256SUMS.minisig carries: the repository's name, its serial,
// when it was signed and until when it holds (UTC, ISO 8601).
TrustedComment repositoryComment(const QString &name, qint64 serial, const QDateTime &signedAt, int validDays);

// The serial of a signature file's trusted comment, -1 when it carries none. Read unverified:
// a publisher only needs it to count on.
qint64 serialOfSignature(const QByteArray &signatureText);

} // namespace minisign
