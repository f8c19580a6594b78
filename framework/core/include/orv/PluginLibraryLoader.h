#ifndef ORV_PLUGINLIBRARYLOADER_H
#define ORV_PLUGINLIBRARYLOADER_H

#include <string>

#include <orv/OrviaExport.h>

namespace orv {

class PluginLoader;

class ORV_EXPORT PluginLibraryLoader {
public:
  // Loads every library of pluginPath (the installed plug-ins folder when empty).
  static void loadPlugins(PluginLoader *loader, const std::string &pluginPath = std::string());

  // Loads one library. Each plug-in it registers is reported once through
  // loader->loaded (or PluginLister::currentLoader when loader is null) before
  // this returns; a library that fails to load or registers nothing is reported
  // through aborted. True when at least one plug-in registered.
  static bool loadPluginLibrary(const std::string &path, PluginLoader *loader = nullptr);

  // The observer of the library load in progress, if any.
  static PluginLoader *activeLoader();
};

// Starts the framework. appDirPath: the folder of the running executable, UTF-8.
ORV_EXPORT void initOrviaLib(const std::string &appDirPath);
// The folder initOrviaLib chose for installed plug-ins (<prefix>/lib/orvia/plugins).
ORV_EXPORT std::string installedPluginsPath();

} // namespace orv

#endif
