#ifndef ORV_PLUGIN_H
#define ORV_PLUGIN_H

#include <string>

#include <orv/OrviaExport.h>
#include <orv/OrviaVersion.h>
#include <orv/WithDependency.h>
#include <orv/WithParameter.h>

namespace orv {

class Graph;
class DataSet;
class PluginProgress;

class ORV_EXPORT Plugin : public WithParameter, public WithDependency {
public:
  ~Plugin() override;

  virtual std::string icon() const;
  virtual std::string category() const;
  virtual std::string name() const = 0;
  virtual std::string group() const;
  virtual std::string author() const = 0;
  virtual std::string date() const = 0;
  virtual std::string info() const = 0;
  virtual std::string release() const = 0;
  // The framework release the plug-in was built for. By default the release of the
  // headers its registration was compiled with (see PluginLister::registerPlugin),
  // not the release of the framework that loads it.
  virtual std::string orviaRelease() const;
  // Leading numbers of release() / orviaRelease(): "1.2.3" gives 1 and 2.
  virtual int major() const;
  virtual int minor() const;
  virtual int orviaMajor() const;
  virtual int orviaMinor() const;
  virtual int id() const;
  virtual std::string programmingLanguage() const;

private:
  friend class PluginLister;
  // Set by the registry on every object it makes; empty for objects made otherwise.
  std::string _registeredOrviaRelease;
};

// What a plug-in object is created for; any field may be null.
class ORV_EXPORT PluginContext {
public:
  virtual ~PluginContext();
};

class ORV_EXPORT AlgorithmContext : public PluginContext {
public:
  AlgorithmContext(Graph *graph = nullptr, DataSet *dataSet = nullptr, PluginProgress *pluginProgress = nullptr)
      : graph(graph), dataSet(dataSet), pluginProgress(pluginProgress) {}

  Graph *graph;
  DataSet *dataSet;
  PluginProgress *pluginProgress;
};

class ORV_EXPORT FactoryInterface {
public:
  virtual ~FactoryInterface();
  // A new plug-in object, owned by the caller; context may be null.
  virtual Plugin *createPluginObject(PluginContext *context) = 0;
};

} // namespace orv

#endif
