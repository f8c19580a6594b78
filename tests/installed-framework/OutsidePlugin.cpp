/*
 * Defines two minimal plug-ins that contain only descriptive data, one depending on the other, so
 * that registration, catalogue entries and dependencies can be tried from outside the framework's
 * own build.
 */
#include <orv/Categories.h>
#include <orv/Plugin.h>
#include <orv/PluginRegistration.h>

namespace {

// Built against the installed framework only; the test finds it by its name in the catalogue.
class OutsideLayout : public orv::Plugin {
public:
  // Name and version correspond to what OutsideBase returns from name() and release(); change them
  // together. The context is not used.
  explicit OutsideLayout(orv::PluginContext *) { addDependency("Outside Base", "2.0"); }

  std::string category() const override { return orv::LAYOUT_ALGORITHM_CATEGORY; }
  std::string name() const override { return "Outside Layout"; }
  std::string author() const override { return "Outside Author"; }
  std::string date() const override { return "01/02/2024"; }
  std::string info() const override { return "Puts every node where an outside author wants it."; }
  std::string release() const override { return "2.5.1"; }
};

// Leaves category() to the base class, unlike OutsideLayout.
class OutsideBase : public orv::Plugin {
public:
  explicit OutsideBase(orv::PluginContext *) {}

  std::string name() const override { return "Outside Base"; }
  std::string author() const override { return "Outside Author"; }
  std::string date() const override { return "01/02/2024"; }
  std::string info() const override { return "What the layout builds on."; }
  std::string release() const override { return "2.0"; }
};

// Both classes sit in the unnamed namespace, so they must be registered inside it, in this file.
ORV_PLUGIN(OutsideBase)
ORV_PLUGIN(OutsideLayout)

} // namespace
