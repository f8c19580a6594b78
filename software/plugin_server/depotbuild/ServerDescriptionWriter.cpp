/*
 * Turns the plug-in names of each repository folder into catalogue records and those records into
 * an XML document, which then replaces the target file. Control runs from write() to build(),
 * which asks registryRecords() for the entries of loaded folders and takes the entries of kept
 * folders as they are given. A name the registry does not know ends as a warning and an unlistable
 * one as a refusal, so neither stops the rest of the catalogue. Both lists live in the object and
 * are emptied by the next build(), so read them before building again.
 */
#include "ServerDescriptionWriter.h"

#include <QLocale>

#include <orv/OrviaVersion.h>
#include <orv/PluginLister.h>
#include <orv/ReplacingFile.h>
#include <orv/Text.h>

#include "RepositoryNames.h"

const char ServerDescriptionWriter::packagerRelease[] = ORV_ORVIA_VERSION;

namespace {

// Sets a plug-in attribute, noting once when its text cannot be stored as it is.
void setPluginAttribute(XmlElement &pluginNode, const QString &name, const QString &value, QStringList &warnings) {
  // The value goes into the element unchanged even when the warning is raised; the replacement by
  // U+FFFD happens only when the document is turned into bytes.
  if (containsNonXmlCharacters(value))
    warnings << QStringLiteral("plugin %1: characters that XML cannot hold in \"%2\" written as U+FFFD")
                    .arg(RepositoryNames::quoted(pluginNode.attribute(QStringLiteral("name"))), name);
  pluginNode.setAttribute(name, value);
}

} // namespace

ServerDescriptionWriter::ServerDescriptionWriter(const QString &serverName, const QDateTime &lastUpdate)
    : _serverName(serverName), _lastUpdate(lastUpdate) {}

// The moment is converted to the machine's own zone first: 10:00 UTC on a machine two hours ahead
// is written as 12:00:00.
QString ServerDescriptionWriter::lastUpdateText(const QDateTime &moment) {
  // The C locale keeps the digits ASCII whatever the user's locale.
  return QLocale::c().toString(moment.toLocalTime(), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
}

bool CatalogueRecord::operator==(const CatalogueRecord &other) const {
  // Dependencies compare in order, so the same names in another order make two records unequal. A
  // field added to the struct has to be added here too, or records that differ in it alone would
  // count as equal.
  return name == other.name && category == other.category && author == other.author && date == other.date &&
         desc == other.desc && release == other.release && orvia == other.orvia && dependencies == other.dependencies;
}

QVector<CatalogueRecord> ServerDescriptionWriter::registryRecords(const QString &folder, const QStringList &pluginNames,
                                                                  QStringList *warnings, QStringList *refusals) {
  QVector<CatalogueRecord> records;
  for (const QString &pluginName : pluginNames) {
    // The lookup comes before the name check, so a name that is both unknown and unlistable gives
    // a warning and no refusal. warnings must point to a list, while refusals may be null.
    const orv::Plugin *info = orv::PluginLister::pluginInformations(orv::toFrameworkText(pluginName));
    if (info == nullptr) {
      *warnings << QStringLiteral("no information for plugin %1 loaded from %2: left out of server.xml")
                       .arg(RepositoryNames::quoted(pluginName), RepositoryNames::quoted(folder));
      continue;
    }
    // An empty text means the name is acceptable. Without a refusals list the plug-in is still
    // skipped, only silently.
    const QString nameProblem = RepositoryNames::pluginNameProblem(pluginName);
    if (!nameProblem.isEmpty()) {
      if (refusals)
        *refusals << QStringLiteral("plugin %1 loaded from %2 left out of server.xml: %3")
                         .arg(RepositoryNames::quoted(pluginName), RepositoryNames::quoted(folder), nameProblem);
      continue;
    }
    CatalogueRecord record;
    record.name = pluginName;
    record.category = orv::fromFrameworkText(info->category());
    record.author = orv::fromFrameworkText(info->author());
    record.date = orv::fromFrameworkText(info->date());
    record.desc = orv::fromFrameworkText(info->info());
    record.release = orv::fromFrameworkText(info->release());
    record.orvia = orv::fromFrameworkText(info->orviaRelease());
    // The registry is asked under the name the plug-in gives itself, and only the names of what it
    // depends on are kept.
    for (const orv::Dependency &dependency : orv::PluginLister::getPluginDependencies(info->name()))
      record.dependencies << orv::fromFrameworkText(dependency.pluginName);
    records << record;
  }
  return records;
}

XmlDocument ServerDescriptionWriter::build(const QMap<QString, QStringList> &directoryPlugins,
                                           const FolderRecords &kept) const {
  // build() is const but rewrites these mutable lists, so one writer must not build in two threads
  // at once.
  _warnings.clear();
  _refusals.clear();
  XmlDocument serverDocument;
  XmlElement &rootNode = serverDocument.setDocumentElement(XmlElement(QStringLiteral("server")));
  rootNode.setAttribute(QStringLiteral("serverName"), _serverName);
  rootNode.setAttribute(QStringLiteral("lastUpdate"), lastUpdateText(_lastUpdate));
  rootNode.setAttribute(QStringLiteral("release"), QString::fromLatin1(packagerRelease));

  // Loaded and kept folders, in one folder order.
  QMap<QString, const QStringList *> folders;
  // A null pointer marks a kept folder; any other points into directoryPlugins, which outlives
  // this map. With a and c loaded and b and c kept, the map runs a, b, c, and c comes from the
  // registry because loaded folders go in first.
  for (auto folder = directoryPlugins.constBegin(); folder != directoryPlugins.constEnd(); ++folder)
    folders.insert(folder.key(), &folder.value());
  for (auto folder = kept.constBegin(); folder != kept.constEnd(); ++folder)
    if (!folders.contains(folder.key()))
      folders.insert(folder.key(), nullptr);

  XmlElement pluginsListNode(QStringLiteral("plugins"));
  const auto append = [&](const QString &folder, const CatalogueRecord &record) {
    XmlElement pluginNode(QStringLiteral("plugin"));
    setPluginAttribute(pluginNode, QStringLiteral("name"), record.name, _warnings);
    setPluginAttribute(pluginNode, QStringLiteral("path"), folder, _warnings);
    setPluginAttribute(pluginNode, QStringLiteral("category"), record.category, _warnings);
    setPluginAttribute(pluginNode, QStringLiteral("author"), record.author, _warnings);
    setPluginAttribute(pluginNode, QStringLiteral("date"), record.date, _warnings);
    setPluginAttribute(pluginNode, QStringLiteral("desc"), record.desc, _warnings);
    setPluginAttribute(pluginNode, QStringLiteral("release"), record.release, _warnings);
    setPluginAttribute(pluginNode, QStringLiteral("orvia"), record.orvia, _warnings);
    // appendChild() stores a copy, so each node is filled before it is handed on. Something added
    // to depsNode or pluginNode after its append would not reach the document.
    XmlElement depsNode(QStringLiteral("dependencies"));
    for (const QString &dependency : record.dependencies) {
      XmlElement dep(QStringLiteral("dependency"));
      dep.setAttribute(QStringLiteral("name"), dependency);
      depsNode.appendChild(dep);
    }
    pluginNode.appendChild(depsNode);
    pluginsListNode.appendChild(pluginNode);
  };
  for (auto folder = folders.constBegin(); folder != folders.constEnd(); ++folder) {
    if (!folder.value()) {
      for (const CatalogueRecord &record : kept.value(folder.key()))
        append(folder.key(), record);
      continue;
    }
    // One name at a time, so that each warning comes in the order of the entries.
    for (const QString &pluginName : *folder.value())
      for (const CatalogueRecord &record : registryRecords(folder.key(), {pluginName}, &_warnings, &_refusals))
        append(folder.key(), record);
  }
  rootNode.appendChild(pluginsListNode);
  return serverDocument;
}

bool ServerDescriptionWriter::write(const QMap<QString, QStringList> &directoryPlugins, const QString &filePath,
                                    QString *errorString, const FolderRecords &kept) const {
  const QByteArray content = build(directoryPlugins, kept).toByteArray();
  // Written beside the target and renamed over it once on disk: a full disk or a run that
  // stops half-way leaves the old file.
  orv::ReplacingFile outputXML(filePath);
  // The chain stops at the first step that fails, so commit() is reached only after the complete
  // content was accepted.
  if (!outputXML.open() || !outputXML.write(content) || !outputXML.commit()) {
    if (errorString)
      *errorString = QStringLiteral("cannot write \"%1\": %2").arg(filePath, outputXML.errorString());
    return false;
  }
  return true;
}
