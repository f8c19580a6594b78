#ifndef DEPOTBUILD_DEPOTBUILDRUN_H
#define DEPOTBUILD_DEPOTBUILDRUN_H

#include <QString>
#include <QStringList>

#include <functional>

// The usage line, printed when pluginPath is missing and first in the help.
QString depotBuildUsage();

// "data-" + os tag + architecture tag + ".zip" for the tags of the build, a run's default.
QString dataArchiveName();

// One packaging run: arguments as QCoreApplication::arguments() gives them
// (program name first, Qt's own options already removed). Returns the exit status.
// Needs the "depotbuild" resources, and the GUI application object once startApplication
// has been called, which the run does before it loads the first library.
int runDepotBuild(const QStringList &arguments, const QString &applicationDirPath,
                  const std::function<void()> &startApplication = {});

#endif
