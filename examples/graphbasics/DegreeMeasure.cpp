/*
 * Describes a plug-in through text methods and two optional parameters, and registers it when its
 * library loads. ORV_PLUGIN defines a static factory whose constructor passes itself to
 * PluginLister, and the registry then builds an information object through the constructor below.
 */
#include <orv/Categories.h>
#include <orv/Plugin.h>
#include <orv/PluginRegistration.h>

namespace {

// Measures how many edges meet at each node.
class DegreeMeasure : public orv::Plugin {
public:
  explicit DegreeMeasure(orv::PluginContext *) {
    addParameter({"direction", "string", "Which edges to count: \"in\", \"out\" or \"both\".", "both", false});
    addParameter({"normalized", "bool", "Divide each degree by the number of nodes minus one.", "false", false});
  }

  std::string category() const override { return orv::DOUBLE_ALGORITHM_CATEGORY; }
  // The registry key: CsvExport declares its dependency with this exact text, so both must change
  // together.
  std::string name() const override { return "Degree Measure"; }
  std::string group() const override { return "Graph"; }
  std::string author() const override { return "Orvia examples"; }
  std::string date() const override { return "04/03/2024"; }
  std::string info() const override {
    return "Gives every node the number of edges that meet at it, counting incoming, "
           "outgoing or both.";
  }
  std::string release() const override { return "1.2.0"; }
};

ORV_PLUGIN(DegreeMeasure)

} // namespace
