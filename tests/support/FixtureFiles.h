#ifndef ORV_TESTS_FIXTUREFILES_H
#define ORV_TESTS_FIXTUREFILES_H

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <string>

// A library file is initialised only once per process and path, so every load
// that must run a library's registrations again gets a fresh copy of it.
inline QString stageLibrary(const QString &fixture, const QString &folder, const QString &fileName) {
  QDir().mkpath(folder);
  const QString target = QDir(folder).filePath(fileName);
  QFile::remove(target);
  if (!QFile::copy(fixture, target))
    return QString();
  return target;
}

// False when the fixture is not on disk as given: a test must not go on without it.
inline bool writeFile(const QString &path, const QByteArray &content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush();
}

inline std::string toLocal8Bit(const QString &path) {
  const QByteArray bytes = QFile::encodeName(path);
  return std::string(bytes.constData(), std::size_t(bytes.size()));
}

#endif
