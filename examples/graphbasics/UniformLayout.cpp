/*
 * Describes a grid layout plug-in with one optional parameter and registers it through the static
 * factory that ORV_PLUGIN defines.
 */
#include <orv/Categories.h>
#include <orv/Plugin.h>
#include <orv/PluginRegistration.h>

namespace {

// Places the nodes on a square grid in the order they were created.
class UniformLayout : public orv::Plugin {
public:
  // The context stays unnamed because it may be null; the parameter is declared the same way for
  // every object, including the registry's information object.
  explicit UniformLayout(orv::PluginContext *) {
    addParameter({"spacing", "double", "Distance between two neighbouring grid positions.", "1.0", false});
  }

  std::string category() const override { return orv::LAYOUT_ALGORITHM_CATEGORY; }
  std::string name() const override { return "Uniform Layout"; }
  std::string group() const override { return "Basic"; }
  std::string author() const override { return "Orvia examples"; }
  std::string date() const override { return "04/03/2024"; }
  std::string info() const override {
    return "Puts the nodes on a square grid, row by row, in the order in which they were added.";
  }
  std::string release() const override { return "1.0.1"; }
};

ORV_PLUGIN(UniformLayout)

} // namespace
