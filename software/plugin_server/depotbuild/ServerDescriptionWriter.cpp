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
  if (containsNonXmlCharacters(value))
    warnings << QStringLiteral("plugin %1: characters that XML cannot hold in \"%2\" written as U+FFFD")
                    .arg(RepositoryNames::quoted(pluginNode.attribute(QStringLiteral("name"))), name);
  pluginNode.setAttribute(name, value);
}

} // namespace

ServerDescriptionWriter::ServerDescriptionWriter(const QString &serverName, const QDateTime &lastUpdate)
    : _serverName(serverName), _lastUpdate(lastUpdate) {}

QString ServerDescriptionWriter::lastUpdateText(const QDateTime &moment) {
  // The C locale keeps the digits ASCII whatever the user's locale.
  return QLocale::c().toString(moment.toLocalTime(), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
}

XmlDocument ServerDescriptionWriter::build(const QMap<QString, QStringList> &directoryPlugins) const {
  _warnings.clear();
  _refusals.clear();
  XmlDocument serverDocument;
  XmlElement &rootNode = serverDocument.setDocumentElement(XmlElement(QStringLiteral("server")));
  rootNode.setAttribute(QStringLiteral("serverName"), _serverName);
  rootNode.setAttribute(QStringLiteral("lastUpdate"), lastUpdateText(_lastUpdate));
  rootNode.setAttribute(QStringLiteral("release"), QString::fromLatin1(packagerRelease));

  XmlElement pluginsListNode(QStringLiteral("plugins"));
  for (auto folder = directoryPlugins.constBegin(); folder != directoryPlugins.constEnd(); ++folder) {
    for (const QString &pluginName : folder.value()) {
      const orv::Plugin *info = orv::PluginLister::pluginInformations(orv::toFrameworkText(pluginName));
      if (info == nullptr) {
        _warnings << QStringLiteral("no information for plugin %1 loaded from %2: left out of server.xml")
                         .arg(RepositoryNames::quoted(pluginName), RepositoryNames::quoted(folder.key()));
        continue;
      }
      const QString nameProblem = RepositoryNames::pluginNameProblem(pluginName);
      if (!nameProblem.isEmpty()) {
        _refusals << QStringLiteral("plugin %1 loaded from %2 left out of server.xml: %3")
                         .arg(RepositoryNames::quoted(pluginName), RepositoryNames::quoted(folder.key()), nameProblem);
        continue;
      }
      XmlElement pluginNode(QStringLiteral("plugin"));
      setPluginAttribute(pluginNode, QStringLiteral("name"), pluginName, _warnings);
      setPluginAttribute(pluginNode, QStringLiteral("path"), folder.key(), _warnings);
      setPluginAttribute(pluginNode, QStringLiteral("category"), orv::fromFrameworkText(info->category()), _warnings);
      setPluginAttribute(pluginNode, QStringLiteral("author"), orv::fromFrameworkText(info->author()), _warnings);
      setPluginAttribute(pluginNode, QStringLiteral("date"), orv::fromFrameworkText(info->date()), _warnings);
      setPluginAttribute(pluginNode, QStringLiteral("desc"), orv::fromFrameworkText(info->info()), _warnings);
      setPluginAttribute(pluginNode, QStringLiteral("release"), orv::fromFrameworkText(info->release()), _warnings);
      setPluginAttribute(pluginNode, QStringLiteral("orvia"), orv::fromFrameworkText(info->orviaRelease()), _warnings);

      XmlElement depsNode(QStringLiteral("dependencies"));
      const std::list<orv::Dependency> deps = orv::PluginLister::getPluginDependencies(info->name());
      for (const orv::Dependency &dependency : deps) {
        XmlElement dep(QStringLiteral("dependency"));
        dep.setAttribute(QStringLiteral("name"), orv::fromFrameworkText(dependency.pluginName));
        depsNode.appendChild(dep);
      }
      pluginNode.appendChild(depsNode);
      pluginsListNode.appendChild(pluginNode);
    }
  }
  rootNode.appendChild(pluginsListNode);
  return serverDocument;
}

bool ServerDescriptionWriter::write(const QMap<QString, QStringList> &directoryPlugins, const QString &filePath,
                                    QString *errorString) const {
  const QByteArray content = build(directoryPlugins).toByteArray();
  // Written beside the target and renamed over it once on disk: a full disk or a run that
  // stops half-way leaves the old file.
  orv::ReplacingFile outputXML(filePath);
  if (!outputXML.open() || !outputXML.write(content) || !outputXML.commit()) {
    if (errorString)
      *errorString = QStringLiteral("cannot write \"%1\": %2").arg(filePath, outputXML.errorString());
    return false;
  }
  return true;
}
