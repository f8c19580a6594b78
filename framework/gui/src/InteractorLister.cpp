/*
 * Keeps the interactor plug-in names in one list, empty until initInteractorsDependencies() fills
 * it and replaced as a whole by each later call.
 */
#include <orv/Categories.h>
#include <orv/InteractorLister.h>
#include <orv/PluginLister.h>

namespace orv {

namespace {
std::list<std::string> &knownInteractors() {
  static std::list<std::string> names;
  return names;
}
} // namespace

void InteractorLister::initInteractorsDependencies() {
  knownInteractors() = PluginLister::availablePlugins(INTERACTOR_CATEGORY);
}

const std::list<std::string> &InteractorLister::interactors() { return knownInteractors(); }

} // namespace orv
