/*
 * Reads a list of SHA-256 hashes into two tables keyed by script name, then looks up the hash of a
 * given copy in one or the other. load() comes first: until it has filled the tables, both queries
 * answer false.
 */
#include "ReleasedScripts.h"

#include <QCryptographicHash>
#include <QFile>
#include <QList>

#include "ScriptSettings.h"

namespace {

QByteArray sha256Hex(const QByteArray &bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace

QString ReleasedScripts::carriedList() { return QStringLiteral(":/orvia/depotbuild/released-scripts"); }

bool ReleasedScripts::load(const QString &listPath) {
  QFile list(listPath);
  if (!list.open(QIODevice::ReadOnly)) {
    _error = QStringLiteral("cannot read \"%1\": %2").arg(listPath, list.errorString());
    return false;
  }
  const QList<QByteArray> lines = list.readAll().split('\n');
  for (int i = 0; i < lines.size(); ++i) {
    const QByteArray line = lines.at(i).trimmed();
    if (line.isEmpty() || line.startsWith('#'))
      continue;
    // simplified() folds runs of blanks into one space, so aligned columns still give three
    // fields. A name with a space in it would give four and be refused.
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() != 3 || fields.at(1).size() != 64 || (fields.at(0) != "exact" && fields.at(0) != "logic")) {
      _error = QStringLiteral("\"%1\" line %2: not \"exact|logic sha256 name\"").arg(listPath).arg(i + 1);
      // Entries from the lines before the bad one stay in the tables.
      return false;
    }
    auto &known = fields.at(0) == "exact" ? _exact : _logic;
    // toHex() writes lower-case digits and the sets compare bytes, so an upper-case hash in the
    // list would otherwise never match.
    known[QString::fromUtf8(fields.at(2))].insert(fields.at(1).toLower());
  }
  return true;
}

bool ReleasedScripts::isReleased(const QString &name, const QByteArray &bytes) const {
  return _exact.value(name).contains(sha256Hex(bytes));
}

bool ReleasedScripts::hasReleasedLogic(const QString &name, const QByteArray &bytes) const {
  return _logic.value(name).contains(sha256Hex(ScriptSettings::blanked(bytes)));
}
