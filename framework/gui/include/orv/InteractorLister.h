#ifndef ORV_INTERACTORLISTER_H
#define ORV_INTERACTORLISTER_H

#include <list>
#include <string>

#include <orv/OrviaExport.h>

namespace orv {

// Knows the interactor plug-ins and which views they serve.
class ORV_EXPORT InteractorLister {
public:
  // Records every registered interactor plug-in; called once the plug-ins are loaded.
  static void initInteractorsDependencies();
  static const std::list<std::string> &interactors();
};

} // namespace orv

#endif
