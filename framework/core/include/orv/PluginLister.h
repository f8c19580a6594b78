#ifndef ORV_PLUGINLISTER_H
#define ORV_PLUGINLISTER_H

#include <list>
#include <string>

#include <orv/OrviaExport.h>
#include <orv/Plugin.h>

namespace orv {

class PluginLoader;

// The registry of every plug-in whose factory registered itself.
// Names are framework text: a name finds its plug-in in its UTF-8 form too
// (see fromFrameworkText), so names that went through QString still match.
class ORV_EXPORT PluginLister {
public:
  // Hears every registration made while no library load names an observer of its own.
  static PluginLoader *currentLoader;

  // Called by a factory when its library loads; the registry keeps the factory and
  // an information object made from it. A second factory of the same name replaces the first.
  // orviaRelease is what the plug-in's objects report by default: the default argument is
  // expanded where the factory calls this, so it names the release of the plug-in's own
  // headers, whichever framework release later loads the library.
  static void registerPlugin(FactoryInterface *factory, const char *orviaRelease = ORV_ORVIA_RELEASE);

  // The information object of a registered plug-in (owned by the registry), or null.
  static const Plugin *pluginInformations(const std::string &name);
  // Its declared dependencies; an empty list for an unknown name.
  static const std::list<Dependency> &getPluginDependencies(const std::string &name);
  static bool pluginExists(const std::string &name);
  // A new object of the plug-in, owned by the caller, or null for an unknown name.
  static Plugin *getPluginObject(const std::string &name, PluginContext *context);
  // Registered names in registration order.
  static std::list<std::string> availablePlugins();
  // Names of the plug-ins of one category, in registration order.
  static std::list<std::string> availablePlugins(const std::string &category);

  // Removes every plug-in whose dependencies are not registered, telling loader why.
  static void checkLoadedPluginsDependencies(PluginLoader *loader);
  static void removePlugin(const std::string &name);
};

} // namespace orv

#endif
