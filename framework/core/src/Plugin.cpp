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
std::string Plugin::orviaRelease() const { return ORV_ORVIA_RELEASE; }
int Plugin::major() const { return releaseNumber(release(), 0); }
int Plugin::minor() const { return releaseNumber(release(), 1); }
int Plugin::orviaMajor() const { return releaseNumber(orviaRelease(), 0); }
int Plugin::orviaMinor() const { return releaseNumber(orviaRelease(), 1); }
int Plugin::id() const { return 0; }
std::string Plugin::programmingLanguage() const { return "C++"; }

ImportModule::ImportModule(const PluginContext *context) {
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
  return _nodes++;
}

unsigned Graph::addEdge(unsigned, unsigned) { return _edges++; }

PluginProgress::~PluginProgress() = default;

ProgressState PluginProgress::progress(int step, int maxStep) {
  _step = step;
  _maxStep = maxStep;
  return ORV_CONTINUE;
}

void PluginProgress::setComment(const std::string &comment) { _comment = comment; }
void PluginProgress::setError(const std::string &error) { _error = error; }

} // namespace orv
