/*
 * Keeps the registry of plug-ins, from which they are described, created and removed by name.
 * registerPlugin builds one information object per factory, stores it and tells both the load in
 * progress and its observer; the queries answer from that stored object, while getPluginObject
 * asks the factory for a new one. checkLoadedPluginsDependencies is meant for after loading, since
 * it drops whatever depends on a name not registered by then.
 */
#include <orv/PluginLibraryLoader.h>
#include <orv/PluginLister.h>
#include <orv/PluginLoader.h>
#include <orv/Text.h>

#include "RegistrationTracking.h"

#include <memory>
#include <vector>

namespace orv {

PluginLoader *PluginLister::currentLoader = nullptr;

namespace {

// The entry owns info, but factory is a plain pointer that is not deleted here and must outlive
// the entry.
struct RegisteredPlugin {
  std::string name;
  FactoryInterface *factory;
  std::unique_ptr<Plugin> info;
  std::string orviaRelease;
};

struct Registry {
  std::vector<RegisteredPlugin> plugins;

  // The pointer returned leads into the vector, so it holds only until a plug-in is added or
  // removed. The exact pass covers every entry first, so an exact name wins over an earlier one
  // that matches only after conversion.
  RegisteredPlugin *find(const std::string &name) {
    for (auto &plugin : plugins)
      if (plugin.name == name)
        return &plugin;
    // A name that went through QString comes back as UTF-8 even when it was Latin-1.
    const QString wanted = fromFrameworkText(name);
    for (auto &plugin : plugins)
      if (fromFrameworkText(plugin.name) == wanted)
        return &plugin;
    return nullptr;
  }
};

// Never destroyed: information objects live in plug-in libraries that may be
// finalised before this library, so they must not be deleted at exit.
Registry &registry() {
  // Created on first use, so registrations made during static initialisation find it ready.
  static Registry *instance = new Registry;
  return *instance;
}

const std::list<Dependency> &noDependencies() {
  static const std::list<Dependency> empty;
  return empty;
}

} // namespace

void PluginLister::registerPlugin(FactoryInterface *factory, const char *orviaRelease) {
  if (factory == nullptr)
    return;
  PluginLoader *observer = PluginLibraryLoader::activeLoader();
  if (observer == nullptr)
    observer = currentLoader;

  std::unique_ptr<Plugin> info;
  std::string name;
  std::list<Dependency> dependencies;
  // A plug-in that throws while it is described fails its library's load, not the program.
  try {
    // Factories must cope with a null context, as this object serves only to describe the plug-in.
    info.reset(factory->createPluginObject(nullptr));
    if (info) {
      // Stamped before the object is questioned; a null release becomes empty, which makes
      // orviaRelease() fall back to the framework's own.
      info->_registeredOrviaRelease = orviaRelease ? orviaRelease : "";
      name = info->name();
      dependencies = info->dependencies();
    }
  } catch (...) {
    const std::string reason = describeCurrentException();
    // During a library load the reason is recorded and loadPluginLibrary reports it with the path;
    // the observer is told here only outside one, so it hears of it once.
    if (!noteRegistrationFailure(reason) && observer)
      observer->aborted("", reason);
    return;
  }
  if (!info) {
    if (observer)
      observer->aborted("", "a plug-in factory created no object");
    return;
  }
  Registry &reg = registry();
  RegisteredPlugin *existing = reg.find(name);
  // find may return an entry equal only after conversion; that one is left alone and a separate
  // entry is added. An exact match is replaced in place, which deletes the old information object
  // and any pointer to it goes stale.
  if (existing && existing->name == name) {
    existing->factory = factory;
    existing->info = std::move(info);
    existing->orviaRelease = existing->info->_registeredOrviaRelease;
  } else {
    // Copied first because the braces are evaluated left to right: info would already be empty
    // when the release is read.
    const std::string release = info->_registeredOrviaRelease;
    reg.plugins.push_back(RegisteredPlugin{name, factory, std::move(info), release});
    existing = &reg.plugins.back();
  }
  noteRegistration();
  if (observer)
    observer->loaded(existing->info.get(), dependencies);
}

const Plugin *PluginLister::pluginInformations(const std::string &name) {
  RegisteredPlugin *plugin = registry().find(name);
  return plugin ? plugin->info.get() : nullptr;
}

const std::list<Dependency> &PluginLister::getPluginDependencies(const std::string &name) {
  RegisteredPlugin *plugin = registry().find(name);
  return plugin ? plugin->info->dependencies() : noDependencies();
}

bool PluginLister::pluginExists(const std::string &name) { return registry().find(name) != nullptr; }

Plugin *PluginLister::getPluginObject(const std::string &name, PluginContext *context) {
  RegisteredPlugin *plugin = registry().find(name);
  if (plugin == nullptr)
    return nullptr;
  Plugin *object = plugin->factory->createPluginObject(context);
  if (object)
    object->_registeredOrviaRelease = plugin->orviaRelease;
  return object;
}

std::list<std::string> PluginLister::availablePlugins() {
  std::list<std::string> names;
  for (const auto &plugin : registry().plugins)
    names.push_back(plugin.name);
  return names;
}

std::list<std::string> PluginLister::availablePlugins(const std::string &category) {
  std::list<std::string> names;
  for (const auto &plugin : registry().plugins)
    if (plugin.info->category() == category)
      names.push_back(plugin.name);
  return names;
}

void PluginLister::removePlugin(const std::string &name) {
  // Same lookup as every other query, so a name that went through QString removes its plug-in too.
  Registry &reg = registry();
  // The vector is contiguous, so the pointer's distance from data() is the index to erase.
  const RegisteredPlugin *plugin = reg.find(name);
  if (plugin == nullptr)
    return;
  reg.plugins.erase(reg.plugins.begin() + (plugin - reg.plugins.data()));
}

// If A needs B and B needs a missing C, one pass removes B, the next finds A broken and removes
// it, and a last pass changes nothing.
void PluginLister::checkLoadedPluginsDependencies(PluginLoader *loader) {
  // Removing one plug-in can break another that depends on it: repeat until stable.
  bool removed = true;
  while (removed) {
    removed = false;
    for (const auto &plugin : registry().plugins) {
      for (const Dependency &dependency : plugin.info->dependencies()) {
        if (!pluginExists(dependency.pluginName)) {
          // A copy, because removePlugin destroys the entry that plugin refers to.
          const std::string name = plugin.name;
          if (loader)
            loader->aborted(name,
                            "'" + name + "' will be removed, it depends on missing '" + dependency.pluginName + "'.");
          removePlugin(name);
          removed = true;
          break;
        }
      }
      // Erasing invalidated the loop's iterators, so the scan has to start over.
      if (removed)
        break;
    }
  }
}

} // namespace orv
