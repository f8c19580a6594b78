#ifndef ORV_GLYPHMANAGER_H
#define ORV_GLYPHMANAGER_H

#include <list>
#include <string>
#include <utility>

#include <orv/OrviaExport.h>

namespace orv {

// Singletons that know the glyph plug-ins of one category.
class ORV_EXPORT GlyphManagerBase {
public:
  // Takes every registered plug-in of the manager's category.
  void loadGlyphPlugins();
  const std::list<std::string> &glyphNames() const { return _names; }

protected:
  explicit GlyphManagerBase(std::string category) : _category(std::move(category)) {}

private:
  std::string _category;
  std::list<std::string> _names;
};

class ORV_EXPORT GlyphManager : public GlyphManagerBase {
public:
  static GlyphManager &getInst();

private:
  GlyphManager();
};

class ORV_EXPORT EdgeExtremityGlyphManager : public GlyphManagerBase {
public:
  static EdgeExtremityGlyphManager &getInst();

private:
  EdgeExtremityGlyphManager();
};

} // namespace orv

#endif
