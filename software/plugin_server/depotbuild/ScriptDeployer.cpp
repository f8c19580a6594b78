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

// One deployment into one destination folder: the settings file first, then each script.
class Deployment {
public:
  Deployment(const QString &destinationFolder, ScriptDeployer::Outcome &outcome)
      : _destination(destinationFolder), _outcome(outcome) {}

  void readShipped(const QString &sourceFolder, const QString &releasedList);
  void deploySettings();
  void deployScripts();

private:
  void fail(const QString &name, const QString &target, const QString &reason) {
    _outcome.failures << QStringLiteral("cannot copy %1 to \"%2\": %3").arg(name, target, reason);
  }
  bool carriesSettingsOf(const QString &copyPath, QString *reason);
  void createSettings(const QString &target);
  void deployScript(const QString &name, const QByteArray &bytes);
  bool replaces(const QString &name, const QByteArray &copy, const QByteArray &bytes) const;

  const QString _notAFile = QStringLiteral("the path exists and is not a file");
  const QDir _destination;
  ScriptDeployer::Outcome &_outcome;
  ReleasedScripts _released;
  QMap<QString, QByteArray> _shipped;
  QVector<ScriptSettings::Setting> _siteSettings;
  bool _settingsCarried = false;
  bool _settingsLost = false;
};

void Deployment::readShipped(const QString &sourceFolder, const QString &releasedList) {
  // Without the list no copy counts as released: all are kept.
  if (!_released.load(releasedList))
    _outcome.failures << _released.errorString();
  const QDir source(sourceFolder);
  for (const QString &name : source.entryList(QDir::Files)) {
    QString reason;
    if (!readFile(source.absoluteFilePath(name), &_shipped[name], &reason)) {
      _shipped.remove(name);
      fail(name, _destination.absoluteFilePath(name), reason);
    }
  }
}

// The settings first: a copy of pluginserver.php is replaced only once its
// settings are safe in the settings file.
void Deployment::deploySettings() {
  const QString settingsFileName = ScriptDeployer::settingsFileName();
  if (!_shipped.contains(settingsFileName))
    return;
  const QString target = _destination.absoluteFilePath(settingsFileName);
  const QFileInfo settingsInfo(target);
  if (settingsInfo.isFile()) {
    QString reason;
    QByteArray existing;
    if (readFile(target, &existing, &reason)) {
      _siteSettings = ScriptSettings::read(existing);
    } else {
      _outcome.failures << QStringLiteral("cannot read \"%1\": %2").arg(target, reason);
      _settingsLost = true;
    }
  } else if (settingsInfo.exists() || settingsInfo.isSymLink()) {
    fail(settingsFileName, target, _notAFile);
    _settingsLost = true;
  } else {
    createSettings(target);
  }
}

// A copy of pluginserver.php that a release deployed, or that differs from one only in its
// setting lines, hands its settings over.
bool Deployment::carriesSettingsOf(const QString &copyPath, QString *reason) {
  const QString script = QLatin1String(settingsScript);
  QByteArray copy;
  if (!QFileInfo(copyPath).isFile() || !readFile(copyPath, &copy, reason))
    return false;
  if (!_released.isReleased(script, copy) && !_released.hasReleasedLogic(script, copy) &&
      ScriptSettings::blanked(copy) != ScriptSettings::blanked(_shipped.value(script)))
    return false;
  _siteSettings = ScriptSettings::read(copy);
  return true;
}

void Deployment::createSettings(const QString &target) {
  const QString settingsFileName = ScriptDeployer::settingsFileName();
  QString reason;
  _settingsCarried = carriesSettingsOf(_destination.absoluteFilePath(QLatin1String(settingsScript)), &reason);
  const QByteArray text = ScriptSettings::withSettings(_shipped.value(settingsFileName), _siteSettings);
  if (writeFile(target, text, &reason)) {
    makeEditable(target);
  } else {
    fail(settingsFileName, target, reason);
    _settingsLost = true;
    _settingsCarried = false;
  }
}

void Deployment::deployScripts() {
  for (auto script = _shipped.cbegin(); script != _shipped.cend(); ++script)
    if (script.key() != ScriptDeployer::settingsFileName())
      deployScript(script.key(), script.value());
}

void Deployment::deployScript(const QString &name, const QByteArray &bytes) {
  const QString target = _destination.absoluteFilePath(name);
  const QFileInfo targetInfo(target);
  QString reason;
  if (!targetInfo.exists() && !targetInfo.isSymLink()) {
    if (writeFile(target, bytes, &reason))
      makeEditable(target);
    else
      fail(name, target, reason);
    return;
  }
  // A folder or a dangling link of that name is not a script we may keep.
  if (!targetInfo.isFile())
    return fail(name, target, _notAFile);
  QByteArray copy;
  if (!readFile(target, &copy, &reason))
    return fail(name, target, reason);
  if (copy == bytes)
    return;
  if (replaces(name, copy, bytes)) {
    if (!writeFile(target, bytes, &reason))
      fail(name, target, reason);
  } else if (ScriptSettings::blanked(copy) == ScriptSettings::blanked(bytes)) {
    _outcome.keptCopies << QStringLiteral("keeping \"%1\": its settings are edited there; they belong in %2")
                               .arg(target, ScriptDeployer::settingsFileName());
  } else {
    _outcome.keptCopies << QStringLiteral("keeping edited \"%1\": it is out of date").arg(target);
  }
}

bool Deployment::replaces(const QString &name, const QByteArray &copy, const QByteArray &bytes) const {
  const bool holdsSettings = name == QLatin1String(settingsScript);
  if (holdsSettings && _settingsLost)
    return false;
  if (_released.isReleased(name, copy))
    return true;
  const bool sameLogic = ScriptSettings::blanked(copy) == ScriptSettings::blanked(bytes);
  if (_released.hasReleasedLogic(name, copy) || sameLogic)
    return (holdsSettings && _settingsCarried) || keepsSettings(copy, bytes, _siteSettings);
  return false;
}

} // namespace

ScriptDeployer::ScriptDeployer(const QString &sourceFolder, const QString &releasedList)
    : _sourceFolder(sourceFolder), _releasedList(releasedList) {}

QString ScriptDeployer::endpointScriptsFolder() { return QStringLiteral(":/orvia/depotbuild/php/"); }

QString ScriptDeployer::settingsFileName() { return QStringLiteral("pluginserver-settings.php"); }

ScriptDeployer::Outcome ScriptDeployer::deployTo(const QString &destinationFolder) const {
  Outcome outcome;
  Deployment deployment(destinationFolder, outcome);
  deployment.readShipped(_sourceFolder, _releasedList);
  deployment.deploySettings();
  deployment.deployScripts();
  return outcome;
}
