#include "uploadfolder.h"

#include <QDir>
#include <QFile>

#include "ConsoleOutput.h"
#include "WebDavManager.h"

void uploadfolder(const QString &origin, WebDavManager &manager) {
  if (!manager.folderExists(origin))
    manager.mkdir(origin);

  const QDir originDir(origin);
  const QString localFolder = originDir.canonicalPath();
  const QStringList files = originDir.entryList(QDir::Files | QDir::NoSymLinks);
  for (const QString &name : files) {
    QFile file(localFolder + QLatin1Char('/') + name);
    // Unbuffered: the network layer keeps a buffer of its own; a second one only copies.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
      printLine(QStringLiteral("could not open file! :'("));
      printLine(QStringLiteral("file: ") + file.fileName() + QStringLiteral(" (") + file.errorString() +
                QLatin1Char(')'));
      manager.countUnreadableFile();
      continue;
    }
    manager.putFile(origin + QLatin1Char('/') + name, &file);
    file.close();
  }

  const QStringList folders = originDir.entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDot | QDir::NoDotDot);
  for (const QString &name : folders)
    uploadfolder(origin + QLatin1Char('/') + name, manager);
}
