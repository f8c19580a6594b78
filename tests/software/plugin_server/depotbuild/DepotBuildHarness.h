#ifndef DEPOTBUILD_TEST_DEPOTBUILDHARNESS_H
#define DEPOTBUILD_TEST_DEPOTBUILDHARNESS_H

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "ProcessRunner.h"

// What one depotBuild process did.
using DepotBuildResult = orvtest::ProcessResult;

namespace harness {

QString depotBuildExecutable();
QString archiveName();
QString scriptsFolder();
// The built fixture library lib<baseName>.so.
QString fixtureLibrary(const QString &baseName);

// The test's environment for depotBuild: headless, no display, a private runtime folder.
QProcessEnvironment environment();

// Runs depotBuild with no standard input; at most one minute.
DepotBuildResult run(const QStringList &arguments, const QString &workingDirectory = QString(),
                     const QProcessEnvironment &environment = harness::environment(),
                     const QString &program = depotBuildExecutable());

// Lays out plug-in folders under pluginPath from compact descriptions:
//   "Name=single+pair"    Name/lib/orvia/libsingle.so and libpair.so
//   "Name=single@flat"    the libraries directly in Name/ (also @lib: Name/lib/, @orvia: Name/orvia/)
//   "Name=single>libx.so" the fixture copied under another file name
//   "Name=fake"           libfake.so, a text file named like a library
//   "Name=link:single"    Name/lib/orvia/libsingle.so, a symbolic link to the fixture
//   "Name="               an empty plug-in folder
//   "!libx.so=single"     a plain file in pluginPath itself, not a folder
// Returns false (and a reason) when a file cannot be made.
bool makePluginFolders(const QString &pluginPath, const QStringList &descriptions, QString *error = nullptr);

bool writeFile(const QString &path, const QByteArray &content);
QByteArray readFile(const QString &path);

// Cuts the lastUpdate value out of a catalogue, putting "@LASTUPDATE@" in its place.
QString takeLastUpdate(QByteArray &serverXml);

} // namespace harness

#endif
