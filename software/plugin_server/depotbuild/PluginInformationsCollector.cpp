#include "PluginInformationsCollector.h"

#include <orv/Plugin.h>
#include <orv/Text.h>

#include "Console.h"

PluginInformationsCollector::~PluginInformationsCollector() = default;

void PluginInformationsCollector::start(const std::string &) {}

void PluginInformationsCollector::loading(const std::string &) {}

void PluginInformationsCollector::loaded(const orv::Plugin *info, const std::list<orv::Dependency> &) {
  // Only the name is kept: the catalogue writer asks the registry again later.
  _directoryPlugins[_currentDirectory].append(orv::fromFrameworkText(info->name()));
}

void PluginInformationsCollector::aborted(const std::string &plugin, const std::string &message) {
  printLine(stdout, QStringLiteral("failed to load plugin ") + orv::fromFrameworkText(plugin) +
                        QStringLiteral(": ") + orv::fromFrameworkText(message));
}

void PluginInformationsCollector::finished(bool, const std::string &) {}
