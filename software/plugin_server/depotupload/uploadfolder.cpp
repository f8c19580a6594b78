#include "uploadfolder.h"

#include <QDir>
#include <QFile>

#include "ConsoleOutput.h"
#include "WebDavManager.h"

void uploadfolder(const QString &origin, WebDavManager &manager) {
  const WebDavManager::FolderTest test = manager.testFolder(origin);
  // Without a known state of the folder nothing is created or put into it, nor
  // below it; the failed test is counted already.
  if (test == WebDavManager::FolderTest::Failed) {
    printLine(QStringLiteral("skipping ") + origin + QStringLiteral(": nothing is uploaded into it"));
    return;
  }
  if (test == WebDavManager::FolderTest::Absent && !manager.mkdir(origin) &&
      manager.lastFolderTestFailed()) {
    printLine(QStringLiteral("skipping ") + origin + QStringLiteral(": nothing is uploaded into it"));
    return;
  }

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
