#ifndef DEPOTBUILD_SCRIPTDEPLOYER_H
#define DEPOTBUILD_SCRIPTDEPLOYER_H

#include <QString>
#include <QStringList>

// Deploys the endpoint scripts as a package manager treats configuration files.
// A copy already in the destination that some release deployed (ReleasedScripts)
// is replaced by this release's; a copy edited by its site is kept, and said to be
// out of date. The site's settings live in their own file, created when missing
// and never touched again; a copy of pluginserver.php that differs from a release
// only in its setting lines hands them over to that file when it is created.
class ScriptDeployer {
public:
  struct Outcome {
    // One line per file that could not be deployed, naming it and the reason.
    QStringList failures;
    // One line per edited copy that was kept.
    QStringList keptCopies;
  };

  // releasedList: the list of released script versions (ReleasedScripts).
  ScriptDeployer(const QString &sourceFolder, const QString &releasedList);

  Outcome deployTo(const QString &destinationFolder) const;

  // The resource folder depotBuild carries its endpoint scripts in.
  static QString endpointScriptsFolder();
  // "pluginserver-settings.php", the site's own.
  static QString settingsFileName();

private:
  QString _sourceFolder;
  QString _releasedList;
};

#endif
