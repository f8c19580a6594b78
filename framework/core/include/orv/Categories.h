#ifndef ORV_CATEGORIES_H
#define ORV_CATEGORIES_H

#include <string>

namespace orv {

// File-static on purpose: every source that includes this gets its own copies,
// so they exist before anything of that source registers a plug-in.
static const std::string ALGORITHM_CATEGORY = "Algorithm";
static const std::string PROPERTY_ALGORITHM_CATEGORY = "Property";
static const std::string BOOLEAN_ALGORITHM_CATEGORY = "Selection";
static const std::string COLOR_ALGORITHM_CATEGORY = "Coloring";
static const std::string DOUBLE_ALGORITHM_CATEGORY = "Measure";
static const std::string INTEGER_ALGORITHM_CATEGORY = "Measure";
static const std::string LAYOUT_ALGORITHM_CATEGORY = "Layout";
static const std::string SIZE_ALGORITHM_CATEGORY = "Resizing";
static const std::string STRING_ALGORITHM_CATEGORY = "Labeling";
static const std::string IMPORT_CATEGORY = "Import";
static const std::string EXPORT_CATEGORY = "Export";
// Used by the glyph managers and the interactor lister to find their plug-ins.
static const std::string GLYPH_CATEGORY = "Node shape";
static const std::string EDGE_EXTREMITY_CATEGORY = "Edge extremity";
static const std::string INTERACTOR_CATEGORY = "Interactor";

} // namespace orv

#endif
