/*
 * Defines the logging category orvia.depotbuild, which by default shows warnings and worse.
 */
#include "DepotBuildLog.h"

Q_LOGGING_CATEGORY(lcDepotBuild, "orvia.depotbuild", QtWarningMsg)
