#include "PluginInformationsCollector.h"

#include <orv/Plugin.h>
#include <orv/Text.h>

#include "DepotBuildLog.h"

PluginInformationsCollector::~PluginInformationsCollector() = default;

void PluginInformationsCollector::start(const std::string &) {}

void PluginInformationsCollector::loading(const std::string &) {}

void PluginInformationsCollector::loaded(const orv::Plugin *info, const std::list<orv::Dependency> &) {
  // Only the name is kept: the catalogue writer asks the registry again later.
  _directoryPlugins[_currentDirectory].append(orv::fromFrameworkText(info->name()));
  qCDebug(lcDepotBuild) << "loaded" << _directoryPlugins[_currentDirectory].last() << "from" << _currentDirectory;
}

void PluginInformationsCollector::aborted(const std::string &plugin, const std::string &message) {
  _failures << QStringLiteral("failed to load plugin ") + orv::fromFrameworkText(plugin) + QStringLiteral(": ") +
                   orv::fromFrameworkText(message);
  qCDebug(lcDepotBuild) << "load failed:" << _failures.last();
}

QStringList PluginInformationsCollector::takeFailures() {
  QStringList failures;
  failures.swap(_failures);
  return failures;
}

void PluginInformationsCollector::finished(bool, const std::string &) {}
