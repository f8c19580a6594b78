/*
 * Supplies the default behaviour of the plug-in base classes and the storage behind Graph. Plugin
 * derives its version numbers by splitting release texts, and ImportModule takes its working
 * objects from the context it is built with. Graph hands out consecutive ids that index parallel
 * vectors, so a node or edge must be added before its properties can be set.
 */
#include <orv/Categories.h>
#include <orv/DataSet.h>
#include <orv/Graph.h>
#include <orv/ImportModule.h>
#include <orv/PluginLoader.h>
#include <orv/PluginProgress.h>

#include <cstdlib>

namespace orv {

namespace {
// The n-th dot-separated number of a release text ("4.3.1", n = 1 gives 3); 0 when absent.
int releaseNumber(const std::string &release, int n) {
  std::size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    // Each round moves pos just past the next dot: for "4.3.1" and n = 2 it goes 0, 2, 4, and atoi
    // then reads "1". atoi stops at the first non-digit, so a later dot needs no cutting.
    pos = release.find('.', pos);
    if (pos == std::string::npos)
      return 0;
    ++pos;
  }
  return std::atoi(release.c_str() + pos);
}
} // namespace

WithParameter::~WithParameter() = default;
WithDependency::~WithDependency() = default;
Plugin::~Plugin() = default;
PluginContext::~PluginContext() = default;
FactoryInterface::~FactoryInterface() = default;
PluginLoader::~PluginLoader() = default;

std::string Plugin::icon() const { return ":/orvia/gui/icons/32/plugin.png"; }
std::string Plugin::category() const { return ""; }
std::string Plugin::group() const { return ""; }
// PluginLister stamps the registered release after construction, so a plug-in's own constructor
// still sees the fallback.
std::string Plugin::orviaRelease() const {
  return _registeredOrviaRelease.empty() ? std::string(ORV_ORVIA_RELEASE) : _registeredOrviaRelease;
}
int Plugin::major() const { return releaseNumber(release(), 0); }
int Plugin::minor() const { return releaseNumber(release(), 1); }
int Plugin::orviaMajor() const { return releaseNumber(orviaRelease(), 0); }
int Plugin::orviaMinor() const { return releaseNumber(orviaRelease(), 1); }
int Plugin::id() const { return 0; }
std::string Plugin::programmingLanguage() const { return "C++"; }

ImportModule::ImportModule(const PluginContext *context) {
  // The cast gives null for a null context or one of another type, and the members are then not
  // assigned here. That case is normal: PluginLister::registerPlugin builds its information object
  // with a null context.
  if (const auto *algorithmContext = dynamic_cast<const AlgorithmContext *>(context)) {
    graph = algorithmContext->graph;
    pluginProgress = algorithmContext->pluginProgress;
    dataSet = algorithmContext->dataSet;
  }
}

ImportModule::~ImportModule() = default;

std::string ImportModule::icon() const { return ":/orvia/gui/icons/32/plugin_import_export.png"; }
std::string ImportModule::category() const { return IMPORT_CATEGORY; }
std::list<std::string> ImportModule::fileExtensions() const { return {}; }
std::string ImportModule::getGroup() const { return "Import"; }

Graph::~Graph() = default;

// Imports hand over their people's names here; keep them.
unsigned Graph::addNode(const std::string &label) {
  _labels.push_back(label);
  // An empty property map per node keeps the vector as long as the id range; the id returned is
  // the count before the increment, so the first node is 0.
  _nodeProperties.emplace_back();
  return _nodes++;
}

unsigned Graph::addEdge(unsigned source, unsigned target) {
  _ends.emplace_back(source, target);
  _edgeProperties.emplace_back();
  return _edges++;
}

// Returns false for an id that addNode has not handed out; setting the same name again overwrites
// the value.
bool Graph::setNodeProperty(unsigned node, const std::string &name, const std::string &value) {
  if (node >= _nodeProperties.size())
    return false;
  _nodeProperties[node][name] = value;
  return true;
}

std::string Graph::nodeProperty(unsigned node, const std::string &name) const {
  return lookUp(_nodeProperties, node, name);
}

bool Graph::setEdgeProperty(unsigned edge, const std::string &name, const std::string &value) {
  if (edge >= _edgeProperties.size())
    return false;
  _edgeProperties[edge][name] = value;
  return true;
}

std::string Graph::edgeProperty(unsigned edge, const std::string &name) const {
  return lookUp(_edgeProperties, edge, name);
}

// An unknown id and an unset name both give an empty string, so callers can't tell either from a
// property set to "".
std::string Graph::lookUp(const std::vector<Properties> &all, unsigned id, const std::string &name) {
  if (id >= all.size())
    return std::string();
  const auto found = all[id].find(name);
  return found == all[id].end() ? std::string() : found->second;
}

PluginProgress::~PluginProgress() = default;

// The base version only records the position and never asks the caller to stop.
ProgressState PluginProgress::progress(int step, int maxStep) {
  _step = step;
  _maxStep = maxStep;
  return ORV_CONTINUE;
}

void PluginProgress::setComment(const std::string &comment) { _comment = comment; }
void PluginProgress::setError(const std::string &error) { _error = error; }

} // namespace orv
