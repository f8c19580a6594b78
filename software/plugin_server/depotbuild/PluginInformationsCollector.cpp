#include "PluginInformationsCollector.h"

#include <orv/Plugin.h>
#include <orv/Text.h>

#include "DepotBuildLog.h"
#include "RepositoryNames.h"

PluginInformationsCollector::~PluginInformationsCollector() = default;

void PluginInformationsCollector::start(const std::string &) {}

void PluginInformationsCollector::loading(const std::string &) {}

void PluginInformationsCollector::loaded(const orv::Plugin *info, const std::list<orv::Dependency> &) {
  // Only the name is kept: the catalogue writer asks the registry again later.
  _directoryPlugins[_currentDirectory].append(orv::fromFrameworkText(info->name()));
  qCDebug(lcDepotBuild) << "loaded" << _directoryPlugins[_currentDirectory].last() << "from" << _currentDirectory;
}

void PluginInformationsCollector::aborted(const std::string &plugin, const std::string &message) {
  // One line each, even for a library path or a reason with a line break in it.
  _failures << QStringLiteral("failed to load plugin ") + RepositoryNames::oneLine(orv::fromFrameworkText(plugin)) +
                   QStringLiteral(": ") + RepositoryNames::oneLine(orv::fromFrameworkText(message));
  qCDebug(lcDepotBuild) << "load failed:" << _failures.last();
}

QStringList PluginInformationsCollector::takeFailures() {
  QStringList failures;
  failures.swap(_failures);
  return failures;
}

void PluginInformationsCollector::finished(bool, const std::string &) {}
