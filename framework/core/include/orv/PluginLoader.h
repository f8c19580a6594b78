/*
 * Defines the callbacks through which plug-in loading reports its course to an observer.
 */
#ifndef ORV_PLUGINLOADER_H
#define ORV_PLUGINLOADER_H

#include <list>
#include <string>

#include <orv/OrviaExport.h>
#include <orv/WithDependency.h>

namespace orv {

class Plugin;

// Observer of plug-in loading.
class ORV_EXPORT PluginLoader {
public:
  virtual ~PluginLoader();
  virtual void start(const std::string &path) = 0;
  // Has an empty body, unlike the pure virtual callbacks around it, so an observer that needs no
  // file count can leave it out.
  virtual void numberOfFiles(int) {}
  virtual void loading(const std::string &filename) = 0;
  virtual void loaded(const Plugin *info, const std::list<Dependency> &dependencies) = 0;
  virtual void aborted(const std::string &plugin, const std::string &message) = 0;
  virtual void finished(bool state, const std::string &message) = 0;
};

} // namespace orv

#endif
