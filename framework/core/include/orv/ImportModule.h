#ifndef ORV_IMPORTMODULE_H
#define ORV_IMPORTMODULE_H

#include <list>
#include <string>

#include <orv/Plugin.h>

namespace orv {

class ORV_EXPORT ImportModule : public Plugin {
public:
  // An AlgorithmContext gives the module its graph, data set and progress reporter.
  explicit ImportModule(const PluginContext *context);
  ~ImportModule() override;

  std::string icon() const override;
  std::string category() const override;
  virtual std::list<std::string> fileExtensions() const;
  virtual std::string getGroup() const;
  virtual bool importGraph() = 0;

  Graph *graph = nullptr;
  PluginProgress *pluginProgress = nullptr;
  DataSet *dataSet = nullptr;
};

} // namespace orv

#endif
