#include "ScriptDeployer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <orv/ReplacingFile.h>

ScriptDeployer::ScriptDeployer(const QString &sourceFolder) : _sourceFolder(sourceFolder) {}

QString ScriptDeployer::endpointScriptsFolder() { return QStringLiteral(":/orvia/depotbuild/php/"); }

QStringList ScriptDeployer::deployTo(const QString &destinationFolder) const {
  QStringList failures;
  const QDir source(_sourceFolder);
  const QDir destination(destinationFolder);
  for (const QString &name : source.entryList(QDir::Files)) {
    const QString target = destination.absoluteFilePath(name);
    const QFileInfo targetInfo(target);
    if (targetInfo.isFile())
      continue;
    if (targetInfo.exists() || targetInfo.isSymLink()) {
      // A folder or a dangling link of that name is not a script we may keep.
      failures << QStringLiteral("cannot copy %1 to \"%2\": the path exists and is not a file").arg(name, target);
      continue;
    }
    QFile script(source.absoluteFilePath(name));
    if (!script.open(QIODevice::ReadOnly)) {
      failures << QStringLiteral("cannot copy %1 to \"%2\": %3").arg(name, target, script.errorString());
      continue;
    }
    // Not QFile::copy: it does not see a final write that fails, and would leave a cut script.
    orv::ReplacingFile copy(target);
    if (!copy.open() || !copy.write(script.readAll()) || !copy.commit()) {
      failures << QStringLiteral("cannot copy %1 to \"%2\": %3").arg(name, target, copy.errorString());
      continue;
    }
    // Resources are read-only; the deployed copy is meant to be edited (the site URL line).
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                      QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
  }
  return failures;
}
