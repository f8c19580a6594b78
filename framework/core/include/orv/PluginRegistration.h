#ifndef ORV_PLUGINREGISTRATION_H
#define ORV_PLUGINREGISTRATION_H

#include <orv/PluginLister.h>

namespace orv {

// Factory of one plug-in class; its construction registers it with the registry.
template <typename PluginClass> class PluginFactory : public FactoryInterface {
public:
  explicit PluginFactory(const char *orviaRelease = ORV_ORVIA_RELEASE) {
    PluginLister::registerPlugin(this, orviaRelease);
  }
  Plugin *createPluginObject(PluginContext *context) override { return new PluginClass(context); }
};

} // namespace orv

// Registers PluginClass (constructible from a PluginContext*) when its library loads, with
// the release of the headers this line is compiled with.
#define ORV_PLUGIN(PluginClass)                                                                                        \
  static orv::PluginFactory<PluginClass> PluginClass##FactoryInitializer(ORV_ORVIA_RELEASE);

#endif
