#ifndef DEPOTBUILD_DEPOTBUILDLOG_H
#define DEPOTBUILD_DEPOTBUILDLOG_H

#include <QLoggingCategory>

// Diagnostics of depotBuild's classes; what the user must see is printed by the run.
Q_DECLARE_LOGGING_CATEGORY(lcDepotBuild)

#endif
