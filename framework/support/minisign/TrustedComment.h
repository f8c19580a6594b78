#pragma once

#include <QByteArray>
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
