#ifndef DEPOTBUILD_RELEASEDSCRIPTS_H
#define DEPOTBUILD_RELEASEDSCRIPTS_H

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

// The endpoint scripts that releases of depotBuild deployed, by SHA-256, so that
// an upgrade can tell a copy it may replace from one that its site edited.
// The list file has one line per script version, "#" lines aside:
//   exact <sha256> <name>   the bytes as deployed with the default build settings
//   logic <sha256> <name>   the bytes with the values of their setting lines
//                           blanked (ScriptSettings::blanked), whatever the settings
class ReleasedScripts {
public:
  // False, with errorString(), when the list cannot be read or has a bad line.
  bool load(const QString &listPath);

  bool isReleased(const QString &name, const QByteArray &bytes) const;
  // Released but for the values of its setting lines.
  bool hasReleasedLogic(const QString &name, const QByteArray &bytes) const;

  QString errorString() const { return _error; }

  // The list that depotBuild carries beside its scripts.
  static QString carriedList();

private:
  QHash<QString, QSet<QByteArray>> _exact;
  QHash<QString, QSet<QByteArray>> _logic;
  QString _error;
};

#endif
