/*
 * Provides one manager for each of two plug-in categories, created on first use. Its names stay
 * empty until loadGlyphPlugins() runs, and each run replaces the list instead of adding to it.
 */
#include <orv/Categories.h>
#include <orv/GlyphManager.h>
#include <orv/PluginLister.h>

namespace orv {

void GlyphManagerBase::loadGlyphPlugins() { _names = PluginLister::availablePlugins(_category); }

GlyphManager::GlyphManager() : GlyphManagerBase(GLYPH_CATEGORY) {}

GlyphManager &GlyphManager::getInst() {
  static GlyphManager instance;
  return instance;
}

EdgeExtremityGlyphManager::EdgeExtremityGlyphManager() : GlyphManagerBase(EDGE_EXTREMITY_CATEGORY) {}

EdgeExtremityGlyphManager &EdgeExtremityGlyphManager::getInst() {
  static EdgeExtremityGlyphManager instance;
  return instance;
}

} // namespace orv
