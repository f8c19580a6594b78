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

// Where a test lays out its folders, and the placeholders its tables use: {W} the
// work folder, {P} the plug-ins folder, {D} the repository, {A} the archive name.
struct Places {
  QString work;
  QString plugins() const { return work + "/plugins"; }
  QString repository() const { return work + "/repo"; }
  QString expand(QString text) const;
  QStringList expand(const QStringList &texts) const;
  // The path's bytes on disk: UTF-8 with %XX for bytes that are not.
  QByteArray bytes(const QString &text) const { return QByteArray::fromPercentEncoding(expand(text).toUtf8()); }
};

// A line pattern: literal text in which {ANY} stands for one or more characters and {...} for any.
bool lineMatches(const QString &pattern, const QString &line);
// Empty when the lines match the patterns one by one, else what differs. A last
// pattern "{REST}" stands for one or more further lines of any text.
QString compareLines(const QString &channel, const QStringList &patterns, const QStringList &lines);

// "name@path" of every plugin entry of a catalogue, in order; "<unreadable>" for a broken one.
QStringList catalogueEntries(const QByteArray &serverXml);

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
//   "Name=link:single"    Name/lib/orvia/libsingle.so, a symbolic link to the fixture (outside Name)
//   "Name=inlink:single"  Name/lib/orvia/libsingle.so, a relative link to a copy in Name/store/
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
