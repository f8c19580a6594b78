#ifndef ORV_ORVIAEXPORT_H
#define ORV_ORVIAEXPORT_H

// The framework's libraries hide every symbol that ORV_EXPORT does not mark;
// the build generates the macro (OrviaExportMacros.h).
#include <orv/OrviaExportMacros.h>

#endif
