#include "uploadfolder.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <memory>

#include "ConsoleOutput.h"
#include "WebDavManager.h"

namespace {

const char ChecksumsName[] = "SHA256SUMS";

// The remote folder is there (created if it was missing); false when its state
// is unknown, after the line that says so.
bool prepareFolder(const QString &origin, WebDavManager &manager, bool *created = nullptr) {
  const WebDavManager::FolderTest test = manager.testFolder(origin);
  // Without a known state of the folder nothing is created or put into it, nor
  // below it; the failed test is counted already.
  if (test == WebDavManager::FolderTest::Failed) {
    printLine(QStringLiteral("skipping ") + origin + QStringLiteral(": nothing is uploaded into it"));
    return false;
  }
  if (test == WebDavManager::FolderTest::Absent && !manager.mkdir(origin) && manager.lastFolderTestFailed()) {
    printLine(QStringLiteral("skipping ") + origin + QStringLiteral(": nothing is uploaded into it"));
    return false;
  }
  if (created)
    *created = test == WebDavManager::FolderTest::Absent;
  return true;
}

std::unique_ptr<QFile> openLocal(const QString &path, WebDavManager &manager) {
  auto file = std::make_unique<QFile>(path);
  // Unbuffered: the transfer reads large pieces of its own; a second buffer only copies.
  if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
    printLine(QStringLiteral("could not open file! :'("));
    printLine(QStringLiteral("file: ") + file->fileName() + QStringLiteral(" (") + file->errorString() +
              QLatin1Char(')'));
    manager.countUnreadableFile();
    return nullptr;
  }
  return file;
}

void put(const QString &remote, std::unique_ptr<QFile> file, WebDavManager &manager,
         std::function<void(bool)> done = {}) {
  if (manager.jobs() > 1) {
    manager.startPutFile(remote, std::move(file), std::move(done));
    return;
  }
  const bool uploaded = manager.putFile(remote, file.get());
  file->close();
  if (done)
    done(uploaded);
}

void walk(const QString &origin, WebDavManager &manager) {
  if (!prepareFolder(origin, manager))
    return;

  const QDir originDir(origin);
  const QString localFolder = originDir.canonicalPath();
  const QStringList files = originDir.entryList(QDir::Files | QDir::NoSymLinks);
  for (const QString &name : files) {
    std::unique_ptr<QFile> file = openLocal(localFolder + QLatin1Char('/') + name, manager);
    if (file)
      put(origin + QLatin1Char('/') + name, std::move(file), manager);
  }

  const QStringList folders = originDir.entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDot | QDir::NoDotDot);
  for (const QString &name : folders)
    walk(origin + QLatin1Char('/') + name, manager);
}

struct Deferred {
  QString local;
  QString remote;
};

struct ChangedOnlyWalk {
  const QString top;
  WebDavManager &manager;
  ChangedOnlyPlan &plan;
  QVector<Deferred> smallFiles;
  QVector<Deferred> catalogues;
  QVector<Deferred> checksums;
  int failedArchives = 0;

  bool isArchive(const QString &origin, const QString &name) const {
    static const QRegularExpression archive(QStringLiteral("^data-.+\\.zip$"));
    return origin != top && archive.match(name).hasMatch();
  }

  void archive(const QString &local, const QString &remote, bool folderCreated) {
    const QString key = remote.mid(top.size() + 1);
    const QByteArray localHash = plan.localSums.value(key);
    const qint64 size = QFileInfo(local).size();
    if (!folderCreated && !localHash.isEmpty() && plan.publishedSums.value(key) == localHash) {
      const qint64 remoteSize = manager.remoteFileSize(remote);
      if (remoteSize == size) {
        printLine(QStringLiteral("unchanged ") + remote);
        ++plan.unchanged;
        return;
      }
    }
    std::unique_ptr<QFile> file = openLocal(local, manager);
    if (!file) {
      ++failedArchives;
      return;
    }
    put(remote, std::move(file), manager, [this, remote, size](bool uploaded) {
      if (!uploaded) {
        ++failedArchives;
        return;
      }
      manager.startSizeCheck(remote, size, [this](bool confirmed) {
        if (!confirmed)
          ++failedArchives;
      });
      if (manager.jobs() == 1)
        manager.finish();
    });
  }

  void walk(const QString &origin) {
    bool created = false;
    if (!prepareFolder(origin, manager, &created)) {
      if (origin == top)
        ++failedArchives;
      return;
    }
    const QDir originDir(origin);
    const QString localFolder = originDir.canonicalPath();
    for (const QString &name : originDir.entryList(QDir::Files | QDir::NoSymLinks)) {
      const Deferred file{localFolder + QLatin1Char('/') + name, origin + QLatin1Char('/') + name};
      if (isArchive(origin, name))
        archive(file.local, file.remote, created);
      else if (origin == top && name == QLatin1String(ChecksumsName))
        checksums << file;
      else if (origin == top && plan.catalogueNames.contains(name))
        catalogues << file;
      else
        smallFiles << file;
    }
    for (const QString &name : originDir.entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDot | QDir::NoDotDot))
      walk(origin + QLatin1Char('/') + name);
  }

  void send(const QVector<Deferred> &files) {
    for (const Deferred &file : files) {
      std::unique_ptr<QFile> opened = openLocal(file.local, manager);
      if (opened)
        put(file.remote, std::move(opened), manager);
    }
    manager.finish();
  }
};

} // namespace

void uploadfolder(const QString &origin, WebDavManager &manager) {
  walk(origin, manager);
  manager.finish();
}

QMap<QString, QByteArray> parseChecksums(const QByteArray &text) {
  QMap<QString, QByteArray> sums;
  static const QRegularExpression line(QStringLiteral("^([0-9A-Fa-f]{64}) [ *](.+)$"));
  for (const QByteArray &raw : text.split('\n')) {
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(raw.endsWith('\r') ? raw.chopped(1) : raw));
    if (match.hasMatch())
      sums.insert(match.captured(2), match.captured(1).toLower().toLatin1());
  }
  return sums;
}

void uploadChangedOnly(const QString &origin, WebDavManager &manager, ChangedOnlyPlan &plan) {
  ChangedOnlyWalk run{origin, manager, plan, {}, {}, {}, 0};
  run.walk(origin);
  // Every archive is on the server, or known to have failed, before anything names it.
  manager.finish();
  run.send(run.smallFiles);
  if (run.failedArchives > 0) {
    printLine(QStringLiteral("not sending the catalogues and ") + QLatin1String(ChecksumsName) +
              QStringLiteral(": %1 archives did not reach the server").arg(run.failedArchives));
    return;
  }
  run.send(run.catalogues);
  run.send(run.checksums);
}
