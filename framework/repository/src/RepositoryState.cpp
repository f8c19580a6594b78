/*
 * Keeps the known repositories and the installed plug-ins in two JSON files inside one state
 * folder. load() has to run first: it sets the folder on which save() and downloadsFolder() build
 * their paths, and it fills the in-memory lists that save() later writes back whole. Repositories
 * are stored as an array, plug-ins as an object keyed by name. A failure returns false and leaves
 * its reason in _error.
 */
#include <orv/RepositoryState.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace orv {

namespace {

bool readJson(const QString &path, QJsonObject *object, QString *error) {
  QFile file(path);
  // A missing file counts as success and leaves the object as it was, so a first run starts with
  // empty state. A file that exists but cannot be opened is an error.
  if (!file.exists())
    return true;
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
  }
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
  // A parse failure yields a null document, so this one test catches broken JSON as well as valid
  // JSON whose top level is an array.
  if (!document.isObject()) {
    *error = QStringLiteral("%1: not the client's state (%2)").arg(path, parseError.errorString());
    return false;
  }
  *object = document.object();
  return true;
}

bool writeJson(const QString &path, const QJsonObject &object, QString *error) {
  // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
  // write leaves the earlier state file intact.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(object).toJson()) < 0 || !file.commit()) {
    *error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
  }
  return true;
}

QJsonArray toArray(const QStringList &list) {
  QJsonArray array;
  for (const QString &item : list)
    array.append(item);
  return array;
}

// A value that is not an array gives an empty list, and an item that is not a string becomes an
// empty string.
QStringList toList(const QJsonValue &value) {
  QStringList list;
  for (const QJsonValue &item : value.toArray())
    list.append(item.toString());
  return list;
}

} // namespace

QString RepositoryState::defaultFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/orvia/plugin-client");
}

// Strips outer blanks and then every trailing slash, so " host/repo// " becomes "host/repo".
// repository() applies it to both sides of its comparison, while the stored URL keeps its own
// spelling.
QString RepositoryState::normalizedUrl(const QString &url) {
  QString normalized = url.trimmed();
  while (normalized.endsWith(QLatin1Char('/')))
    normalized.chop(1);
  return normalized;
}

QString RepositoryState::downloadsFolder() const { return _folder + QStringLiteral("/downloads"); }

bool RepositoryState::load(const QString &folder) {
  _folder = folder;
  // The lists are emptied before anything can fail, and both files are read before either list is
  // filled. A damaged installed.json therefore leaves both lists empty rather than half loaded.
  _repositories.clear();
  _installed.clear();
  // mkpath() also succeeds for a folder that already exists. downloadsFolder() depends on _folder,
  // which is why that is assigned first.
  if (!QDir().mkpath(folder) || !QDir().mkpath(downloadsFolder())) {
    _error = QStringLiteral("%1: cannot create the state folder").arg(folder);
    return false;
  }
  QJsonObject repositories;
  QJsonObject installed;
  if (!readJson(folder + QStringLiteral("/repositories.json"), &repositories, &_error) ||
      !readJson(folder + QStringLiteral("/installed.json"), &installed, &_error))
    return false;
  for (const QJsonValue &value : repositories.value(QStringLiteral("repositories")).toArray()) {
    const QJsonObject object = value.toObject();
    RepositoryRecord record;
    record.url = object.value(QStringLiteral("url")).toString();
    record.keys = toList(object.value(QStringLiteral("keys")));
    // A missing serial reads as -1, which is below the zero that SignedIndex::verify() demands as
    // a minimum. JSON numbers are doubles here, so serials are exact up to 2^53.
    record.acceptedSerial = qint64(object.value(QStringLiteral("acceptedSerial")).toDouble(-1));
    record.siteBaseUrl = object.value(QStringLiteral("siteBaseUrl")).toString();
    _repositories.append(record);
  }
  for (auto it = installed.constBegin(); it != installed.constEnd(); ++it) {
    const QJsonObject object = it.value().toObject();
    InstalledPlugin plugin;
    // The name is stored only as the object's key, so save() has to write it there and not as a
    // field.
    plugin.name = it.key();
    plugin.release = object.value(QStringLiteral("release")).toString();
    plugin.repository = object.value(QStringLiteral("repository")).toString();
    plugin.folder = object.value(QStringLiteral("folder")).toString();
    plugin.archive = object.value(QStringLiteral("archive")).toString();
    plugin.archiveSha256 = object.value(QStringLiteral("archiveSha256")).toString().toLatin1();
    plugin.wasSigned = object.value(QStringLiteral("signed")).toBool();
    const QJsonObject files = object.value(QStringLiteral("files")).toObject();
    for (auto file = files.constBegin(); file != files.constEnd(); ++file)
      plugin.files.insert(file.key(), file.value().toString().toLatin1());
    _installed.insert(plugin.name, plugin);
  }
  return true;
}

bool RepositoryState::save() {
  QJsonArray repositories;
  for (const RepositoryRecord &record : _repositories) {
    QJsonObject object;
    object.insert(QStringLiteral("url"), record.url);
    object.insert(QStringLiteral("keys"), toArray(record.keys));
    object.insert(QStringLiteral("acceptedSerial"), double(record.acceptedSerial));
    // Left out when empty; load() reads a missing key back as an empty string, so nothing is lost.
    if (!record.siteBaseUrl.isEmpty())
      object.insert(QStringLiteral("siteBaseUrl"), record.siteBaseUrl);
    repositories.append(object);
  }
  QJsonObject installed;
  for (const InstalledPlugin &plugin : _installed) {
    QJsonObject object;
    object.insert(QStringLiteral("release"), plugin.release);
    object.insert(QStringLiteral("repository"), plugin.repository);
    object.insert(QStringLiteral("folder"), plugin.folder);
    object.insert(QStringLiteral("archive"), plugin.archive);
    object.insert(QStringLiteral("archiveSha256"), QString::fromLatin1(plugin.archiveSha256));
    object.insert(QStringLiteral("signed"), plugin.wasSigned);
    QJsonObject files;
    for (auto it = plugin.files.constBegin(); it != plugin.files.constEnd(); ++it)
      files.insert(it.key(), QString::fromLatin1(it.value()));
    object.insert(QStringLiteral("files"), files);
    installed.insert(plugin.name, object);
  }
  // The repositories go first, and && stops at the first failure, so installed.json is not touched
  // when repositories.json cannot be written.
  return writeJson(_folder + QStringLiteral("/repositories.json"),
                   QJsonObject{{QStringLiteral("repositories"), repositories}}, &_error) &&
         writeJson(_folder + QStringLiteral("/installed.json"), installed, &_error);
}

// Returns a pointer into the list itself, so changes made through it reach the next save(). It
// must not be kept across load(), which clears the list. Null means that no record matches.
RepositoryRecord *RepositoryState::repository(const QString &url) {
  const QString wanted = normalizedUrl(url);
  for (RepositoryRecord &record : _repositories) {
    if (normalizedUrl(record.url) == wanted)
      return &record;
  }
  return nullptr;
}

} // namespace orv
