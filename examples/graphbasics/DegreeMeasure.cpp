#include <orv/Categories.h>
#include <orv/Plugin.h>
#include <orv/PluginRegistration.h>

namespace {

// Measures how many edges meet at each node.
class DegreeMeasure : public orv::Plugin {
public:
  explicit DegreeMeasure(orv::PluginContext *) {
    orv::ParameterDescription direction;
    direction.name = "direction";
    direction.type = "string";
    direction.help = "Which edges to count: \"in\", \"out\" or \"both\".";
    direction.defaultValue = "both";
    direction.mandatory = false;
    addParameter(direction);

    orv::ParameterDescription normalized;
    normalized.name = "normalized";
    normalized.type = "bool";
    normalized.help = "Divide each degree by the number of nodes minus one.";
    normalized.defaultValue = "false";
    normalized.mandatory = false;
    addParameter(normalized);
  }

  std::string category() const override { return orv::DOUBLE_ALGORITHM_CATEGORY; }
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
