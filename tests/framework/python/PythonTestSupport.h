#ifndef ORV_TESTS_PYTHONTESTSUPPORT_H
#define ORV_TESTS_PYTHONTESTSUPPORT_H

#include <orv/Graph.h>
#include <orv/PluginProgress.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <OutputCapture.h>

#include <cstdio>
#include <unistd.h>

namespace orvtest {

// Graph and progress objects that count their destructions, to show that
// holders and carriers never delete what they point to.
struct CountingGraph : orv::Graph {
  static int destroyed;
  ~CountingGraph() override { ++destroyed; }
};

struct CountingProgress : orv::PluginProgress {
  static int destroyed;
  ~CountingProgress() override { ++destroyed; }
};

// Everything written on file descriptor 2 (C stdio and Python's sys.stderr).
using StderrCapture = OutputCapture;

// A private copy of the test modules, so that Python's byte-code cache never lands in the sources.
inline bool copyTestModules(const QTemporaryDir &target) {
  const QDir source(QStringLiteral(ORVIA_TEST_PYTHON_MODULES));
  const QStringList modules = source.entryList({QStringLiteral("*.py")}, QDir::Files);
  if (modules.isEmpty())
    return false;
  for (const QString &module : modules)
    if (!QFile::copy(source.filePath(module), QDir(target.path()).filePath(module)))
      return false;
  return true;
}

inline bool writeFile(const QString &path, const QByteArray &content) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace orvtest

#endif
