/*
 * Lets a plug-in record which other plug-ins it needs, by name and release, for the registry to
 * read back.
 */
#ifndef ORV_WITHDEPENDENCY_H
#define ORV_WITHDEPENDENCY_H

#include <list>
#include <string>

#include <orv/OrviaExport.h>

namespace orv {

struct ORV_EXPORT Dependency {
  Dependency(const std::string &pluginName, const std::string &pluginRelease)
      : pluginName(pluginName), pluginRelease(pluginRelease) {}
  std::string pluginName;
  std::string pluginRelease;
};

// The other plug-ins a plug-in needs.
class ORV_EXPORT WithDependency {
public:
  virtual ~WithDependency();

  const std::list<Dependency> &dependencies() const { return _dependencies; }

protected:
  // Appends without looking for duplicates or checking that the plug-in exists, so declaration
  // order is kept.
  void addDependency(const std::string &name, const std::string &release) { _dependencies.emplace_back(name, release); }

private:
  std::list<Dependency> _dependencies;
};

} // namespace orv

#endif
