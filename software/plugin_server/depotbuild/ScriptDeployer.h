#ifndef DEPOTBUILD_SCRIPTDEPLOYER_H
#define DEPOTBUILD_SCRIPTDEPLOYER_H

#include <QString>
#include <QStringList>

// Copies the files of a (resource) folder into a destination folder, never
// replacing a file that is already there: deployed scripts may have been edited.
class ScriptDeployer {
public:
  explicit ScriptDeployer(const QString &sourceFolder);

  // One line per file that could not be deployed, naming it and the reason.
  // A file of the same name already in destinationFolder is kept and is no error.
  QStringList deployTo(const QString &destinationFolder) const;

  // The resource folder depotBuild carries its endpoint scripts in.
  static QString endpointScriptsFolder();

private:
  QString _sourceFolder;
};

#endif
