#include "ScriptDeployer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <orv/ReplacingFile.h>

#include "ReleasedScripts.h"
#include "ScriptSettings.h"

namespace {

// The script whose setting lines the settings file took over.
const char settingsScript[] = "pluginserver.php";

bool readFile(const QString &path, QByteArray *bytes, QString *error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = file.errorString();
    return false;
  }
  *bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    *error = file.errorString();
    return false;
  }
  return true;
}

// Not QFile::copy: it does not see a final write that fails, and would leave a cut
// script. The rename keeps a replaced copy's permissions.
bool writeFile(const QString &target, const QByteArray &bytes, QString *error) {
  orv::ReplacingFile copy(target);
  if (!copy.open() || !copy.write(bytes) || !copy.commit()) {
    *error = copy.errorString();
    return false;
  }
  return true;
}

// Resources are read-only; a new copy is the site's to read and edit.
void makeEditable(const QString &path) {
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                  QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

// True when replacing copy by shipped changes no setting: each setting of the copy
// has the value that the site's settings file, or else shipped itself, gives it.
bool keepsSettings(const QByteArray &copy, const QByteArray &shipped,
                   const QVector<ScriptSettings::Setting> &siteSettings) {
  const QVector<ScriptSettings::Setting> defaults = ScriptSettings::read(shipped);
  for (const ScriptSettings::Setting &setting : ScriptSettings::read(copy)) {
    QByteArray effective;
    if (!ScriptSettings::valueOf(siteSettings, setting.name, &effective) &&
        !ScriptSettings::valueOf(defaults, setting.name, &effective))
      return false;
    if (effective != setting.value)
      return false;
  }
  return true;
}

} // namespace

ScriptDeployer::ScriptDeployer(const QString &sourceFolder, const QString &releasedList)
    : _sourceFolder(sourceFolder), _releasedList(releasedList) {}

QString ScriptDeployer::endpointScriptsFolder() { return QStringLiteral(":/orvia/depotbuild/php/"); }

QString ScriptDeployer::settingsFileName() { return QStringLiteral("pluginserver-settings.php"); }

ScriptDeployer::Outcome ScriptDeployer::deployTo(const QString &destinationFolder) const {
  Outcome outcome;
  const auto fail = [&](const QString &name, const QString &target, const QString &reason) {
    outcome.failures << QStringLiteral("cannot copy %1 to \"%2\": %3").arg(name, target, reason);
  };
  const QString notAFile = QStringLiteral("the path exists and is not a file");

  ReleasedScripts released;
  // Without the list no copy counts as released: all are kept.
  if (!released.load(_releasedList))
    outcome.failures << released.errorString();

  const QDir source(_sourceFolder);
  const QDir destination(destinationFolder);
  QMap<QString, QByteArray> shipped;
  for (const QString &name : source.entryList(QDir::Files)) {
    QString reason;
    if (!readFile(source.absoluteFilePath(name), &shipped[name], &reason)) {
      shipped.remove(name);
      fail(name, destination.absoluteFilePath(name), reason);
    }
  }

  // The settings first: a copy of pluginserver.php is replaced only once its
  // settings are safe in the settings file.
  QVector<ScriptSettings::Setting> siteSettings;
  bool settingsCarried = false;
  bool settingsLost = false;
  const QString settingsTarget = destination.absoluteFilePath(settingsFileName());
  const QFileInfo settingsInfo(settingsTarget);
  if (shipped.contains(settingsFileName())) {
    QString reason;
    QByteArray existing;
    if (settingsInfo.isFile()) {
      if (readFile(settingsTarget, &existing, &reason)) {
        siteSettings = ScriptSettings::read(existing);
      } else {
        outcome.failures << QStringLiteral("cannot read \"%1\": %2").arg(settingsTarget, reason);
        settingsLost = true;
      }
    } else if (settingsInfo.exists() || settingsInfo.isSymLink()) {
      fail(settingsFileName(), settingsTarget, notAFile);
      settingsLost = true;
    } else {
      QByteArray copy;
      const QString copyPath = destination.absoluteFilePath(QLatin1String(settingsScript));
      if (QFileInfo(copyPath).isFile() && readFile(copyPath, &copy, &reason) &&
          (released.isReleased(QLatin1String(settingsScript), copy) ||
           released.hasReleasedLogic(QLatin1String(settingsScript), copy) ||
           ScriptSettings::blanked(copy) == ScriptSettings::blanked(shipped.value(QLatin1String(settingsScript))))) {
        siteSettings = ScriptSettings::read(copy);
        settingsCarried = true;
      }
      const QByteArray text = ScriptSettings::withSettings(shipped.value(settingsFileName()), siteSettings);
      if (writeFile(settingsTarget, text, &reason)) {
        makeEditable(settingsTarget);
      } else {
        fail(settingsFileName(), settingsTarget, reason);
        settingsLost = true;
        settingsCarried = false;
      }
    }
  }

  for (auto script = shipped.cbegin(); script != shipped.cend(); ++script) {
    const QString &name = script.key();
    if (name == settingsFileName())
      continue;
    const QString target = destination.absoluteFilePath(name);
    const QFileInfo targetInfo(target);
    QString reason;
    if (!targetInfo.exists() && !targetInfo.isSymLink()) {
      if (writeFile(target, script.value(), &reason))
        makeEditable(target);
      else
        fail(name, target, reason);
      continue;
    }
    if (!targetInfo.isFile()) {
      // A folder or a dangling link of that name is not a script we may keep.
      fail(name, target, notAFile);
      continue;
    }
    QByteArray copy;
    if (!readFile(target, &copy, &reason)) {
      fail(name, target, reason);
      continue;
    }
    if (copy == script.value())
      continue;
    const bool holdsSettings = name == QLatin1String(settingsScript);
    const bool sameLogic = ScriptSettings::blanked(copy) == ScriptSettings::blanked(script.value());
    bool replace = false;
    if (holdsSettings && settingsLost)
      replace = false;
    else if (released.isReleased(name, copy))
      replace = true;
    else if (released.hasReleasedLogic(name, copy) || sameLogic)
      replace = (holdsSettings && settingsCarried) || keepsSettings(copy, script.value(), siteSettings);
    if (replace) {
      if (!writeFile(target, script.value(), &reason))
        fail(name, target, reason);
    } else if (sameLogic) {
      outcome.keptCopies << QStringLiteral("keeping \"%1\": its settings are edited there; they belong in %2")
                                .arg(target, settingsFileName());
    } else {
      outcome.keptCopies << QStringLiteral("keeping edited \"%1\": it is out of date").arg(target);
    }
  }
  return outcome;
}
