/*
 * Sends a local folder tree to the server through WebDavManager, and holds SHA256SUMS back until
 * what it names has arrived. A walk prepares each remote folder, sends its files and then
 * descends; the plain walk sends files as it meets them, while the changed-only walk sends
 * archives first and defers the rest. Upload callbacks collect the arrived paths in
 * ChecksumsPublication::confirmed, which publishChecksums compares with the local list. Uploads
 * may overlap, so confirmed and the failure counters are complete only after manager.finish()
 * returns.
 */
#include "uploadfolder.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <memory>

#include "WebDavManager.h"

const char ChecksumsFileName[] = "SHA256SUMS";

namespace {

// Unconfirmed archives named in the line that holds SHA256SUMS back.
constexpr int NamedAtMost = 5;

// The files that a walk would send from folder and below it.
int filesBelow(const QString &folder) {
  const QDir dir(folder);
  int count = int(dir.entryList(QDir::Files | QDir::NoSymLinks).size());
  for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDot | QDir::NoDotDot))
    count += filesBelow(folder + QLatin1Char('/') + name);
  return count;
}

// The remote folder is there (created if it was missing); false when its state
// is unknown or it could not be made, after the event that says so.
bool prepareFolder(const QString &origin, WebDavManager &manager, bool *created = nullptr) {
  // The same string serves as the local path and as the remote path below the base path.
  const FolderTest test = manager.testFolder(origin);
  // Existed is also what a failed test gets here, so the check for FolderTest::Failed has to come
  // before any use of creation.
  const WebDavManager::Creation creation =
      test == FolderTest::Absent ? manager.createFolder(origin) : WebDavManager::Creation::Existed;
  // Without a known state of the folder nothing is created or put into it, nor
  // below it; the failed test is counted already.
  if (test == FolderTest::Failed || creation == WebDavManager::Creation::Untested) {
    manager.events().skippingFolder(origin);
    return false;
  }
  // Every request into a folder the server would not make can only fail: the
  // refused MKCOL is the one failure, and what lies below is only counted.
  if (creation == WebDavManager::Creation::Refused) {
    manager.events().skippedBelow(origin, filesBelow(origin));
    return false;
  }
  // Written only on success, and true only when this call made the folder; the changed-only walk
  // then knows that no archive can be there yet.
  if (created)
    *created = test == FolderTest::Absent;
  return true;
}

// A null result has been reported and counted already, so callers just go on to the next file.
std::unique_ptr<QFile> openLocal(const QString &path, WebDavManager &manager) {
  auto file = std::make_unique<QFile>(path);
  // Unbuffered: the transfer reads large pieces of its own; a second buffer only copies.
  if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
    manager.events().unreadableFile(file->fileName(), file->errorString());
    manager.countUnreadableFile();
    return nullptr;
  }
  return file;
}

// With one job, done runs before this returns. With more, the manager takes over the file and done
// may run later, so it must hold copies of loop variables and refer only to objects that live
// until manager.finish().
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

// sha256sum's names as the walk's paths below the top folder.
QString keyOf(QString name) {
  // Repeated prefixes go too: "././a/data-1.zip" becomes "a/data-1.zip".
  while (name.startsWith(QLatin1String("./")))
    name.remove(0, 2);
  return name;
}

// SHA256SUMS and a signature beside it go up after everything they vouch for.
bool isTopChecksums(const QString &origin, const QString &top, const QString &name) {
  return origin == top && (name == QLatin1String(ChecksumsFileName) ||
                           name == QLatin1String(ChecksumsFileName) + QStringLiteral(".minisig"));
}

// The slash is part of the comparison, so that withdrawing "foo" leaves "foobar/data-1.zip" alone.
bool isWithdrawn(const ChecksumsPublication &checksums, const QString &key) {
  for (const QString &folder : checksums.withdrawnFolders)
    if (key.startsWith(folder + QLatin1Char('/')))
      return true;
  return false;
}

// Keeps top beside the origin that changes with each recursion, since SHA256SUMS and withdrawn
// folders are special only at the top. With checksums null nothing is special, and SHA256SUMS goes
// up like any other file.
struct Walk {
  const QString top;
  WebDavManager &manager;
  ChecksumsPublication *checksums;

  void walk(const QString &origin) {
    if (!prepareFolder(origin, manager))
      return;

    const QDir originDir(origin);
    const QString localFolder = originDir.canonicalPath();
    const QStringList files = originDir.entryList(QDir::Files | QDir::NoSymLinks);
    for (const QString &name : files) {
      if (checksums && isTopChecksums(origin, top, name))
        continue;
      std::unique_ptr<QFile> file = openLocal(localFolder + QLatin1Char('/') + name, manager);
      if (!file)
        continue;
      const QString remote = origin + QLatin1Char('/') + name;
      // Copied out of the member because the callback must not capture this: uploadfolder's Walk
      // is a temporary that is gone before manager.finish() runs the last callbacks.
      ChecksumsPublication *sums = checksums;
      // The path below top: with top "repo", "repo/a/data-1.zip" gives "a/data-1.zip", the form
      // that the checksum maps use.
      const QString key = remote.mid(top.size() + 1);
      put(remote, std::move(file), manager, [sums, key](bool uploaded) {
        if (uploaded && sums)
          sums->confirmed.insert(key);
      });
    }

    const QStringList folders = originDir.entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDot | QDir::NoDotDot);
    for (const QString &name : folders)
      if (!(checksums && origin == top && checksums->withdrawnFolders.contains(name)))
        walk(origin + QLatin1Char('/') + name);
  }
};

// Holds paths rather than open files, so a long list of deferred files keeps no handles open.
struct Deferred {
  QString local;
  QString remote;
};

// Sends archives during the walk and sorts the other files into two lists for later. The callbacks
// capture this and change the counters, so the object must outlive manager.finish(), and the
// counters mean nothing before it.
struct ChangedOnlyWalk {
  const QString top;
  WebDavManager &manager;
  ChangedOnlyPlan &plan;
  ChecksumsPublication &checksums;
  QVector<Deferred> smallFiles;
  QVector<Deferred> catalogues;
  int failedArchives = 0;
  int failedFolders = 0;

  // "a/data-1.zip" is an archive; "data-1.zip" directly in the top folder is not, nor is
  // "a/data-.zip", as the pattern wants at least one character after the dash.
  bool isArchive(const QString &origin, const QString &name) const {
    static const QRegularExpression archive(QStringLiteral("^data-.+\\.zip$"));
    return origin != top && archive.match(name).hasMatch();
  }

  QString keyOf(const QString &remote) const { return remote.mid(top.size() + 1); }

  void archive(const QString &local, const QString &remote, bool folderCreated) {
    const QString key = keyOf(remote);
    const QByteArray localHash = plan.localSums.value(key);
    const qint64 size = QFileInfo(local).size();
    // A name missing from a list yields an empty hash. Without the isEmpty() test an archive in
    // neither list would compare as equal and could be left out.
    if (!folderCreated && !localHash.isEmpty() && plan.publishedSums.value(key) == localHash) {
      const WebDavManager::RemoteSize remoteSize = manager.remoteFileSize(remote);
      if (remoteSize.state == WebDavManager::RemoteSize::State::Known && remoteSize.bytes == size) {
        manager.events().unchanged(remote);
        ++plan.unchanged;
        // An archive that was left out still counts as arrived; otherwise its line would hold
        // SHA256SUMS back.
        checksums.confirmed.insert(key);
        return;
      }
    }
    std::unique_ptr<QFile> file = openLocal(local, manager);
    if (!file) {
      ++failedArchives;
      return;
    }
    // A successful PUT does not confirm an archive yet: the size on the server must match too.
    // Either failure raises failedArchives, which later holds the catalogues back.
    put(remote, std::move(file), manager, [this, remote, key, size](bool uploaded) {
      if (!uploaded) {
        ++failedArchives;
        return;
      }
      manager.startSizeCheck(remote, size, [this, key](bool confirmed) {
        if (confirmed)
          checksums.confirmed.insert(key);
        else
          ++failedArchives;
      });
      // With one job the size check is waited for here, before the next archive; with more, the
      // finish() after the walk collects it.
      if (manager.jobs() == 1)
        manager.finish();
    });
  }

  void walk(const QString &origin) {
    bool created = false;
    if (!prepareFolder(origin, manager, &created)) {
      // Whatever lies below it, new archives included, did not reach the server.
      ++failedFolders;
      return;
    }
    const QDir originDir(origin);
    const QString localFolder = originDir.canonicalPath();
    for (const QString &name : originDir.entryList(QDir::Files | QDir::NoSymLinks)) {
      const Deferred file{localFolder + QLatin1Char('/') + name, origin + QLatin1Char('/') + name};
      // The place matters as well as the name: a file named like a catalogue but below the top
      // folder goes with the small files.
      if (isArchive(origin, name))
        archive(file.local, file.remote, created);
      else if (isTopChecksums(origin, top, name))
        continue;
      else if (origin == top && plan.catalogueNames.contains(name))
        catalogues << file;
      else
        smallFiles << file;
    }
    for (const QString &name : originDir.entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDot | QDir::NoDotDot))
      if (!(origin == top && checksums.withdrawnFolders.contains(name)))
        walk(origin + QLatin1Char('/') + name);
  }

  // Sends one batch and waits for its end, so that the next batch starts only afterwards. A file
  // that fails is merely not confirmed, which matters later if SHA256SUMS names it.
  void send(const QVector<Deferred> &files) {
    for (const Deferred &file : files) {
      std::unique_ptr<QFile> opened = openLocal(file.local, manager);
      if (!opened)
        continue;
      const QString key = keyOf(file.remote);
      put(file.remote, std::move(opened), manager, [this, key](bool uploaded) {
        if (uploaded)
          checksums.confirmed.insert(key);
      });
    }
    manager.finish();
  }
};

} // namespace

QVector<ChecksumLine> parseChecksumLines(const QByteArray &text) {
  QVector<ChecksumLine> lines;
  QMap<QString, int> seen;
  // The character before the name is sha256sum's mode mark, a space for text or an asterisk for
  // binary; both are accepted and neither is kept.
  static const QRegularExpression format(QStringLiteral("^([0-9A-Fa-f]{64}) [ *](.+)$"));
  for (const QByteArray &raw : text.split('\n')) {
    // QString::fromUtf8 would end the name at a zero byte, and claim a name the line does not hold.
    if (raw.contains('\0'))
      continue;
    const QRegularExpressionMatch match = format.match(QString::fromUtf8(raw.endsWith('\r') ? raw.chopped(1) : raw));
    if (!match.hasMatch())
      continue;
    const QString name = match.captured(2);
    // Counts every occurrence but stores only the first; the counts then decide below which stored
    // lines must go.
    if (++seen[name] == 1)
      lines.append(ChecksumLine{name, match.captured(1).toLower().toLatin1()});
  }
  // A name listed twice has no one hash.
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [&seen](const ChecksumLine &line) { return seen.value(line.name) > 1; }),
              lines.end());
  return lines;
}

// Keys lose a leading "./", so that they can be compared with the paths the walks build.
QMap<QString, QByteArray> parseChecksums(const QByteArray &text) {
  QMap<QString, QByteArray> sums;
  for (const ChecksumLine &line : parseChecksumLines(text))
    sums.insert(keyOf(line.name), line.hash);
  return sums;
}

QByteArray mergedChecksums(const ChecksumsPublication &checksums, const QString &top) {
  QByteArray text = checksums.localText;
  if (!text.isEmpty() && !text.endsWith('\n'))
    text += '\n';
  for (const ChecksumLine &line : checksums.publishedLines) {
    const QString key = keyOf(line.name);
    // A published line is dropped if the local list has its own line for the name, if the file is
    // in the folder and so may differ from the published hash, or if its folder is withdrawn.
    if (checksums.localSums.contains(key) || QFileInfo::exists(top + QLatin1Char('/') + key) ||
        isWithdrawn(checksums, key))
      continue;
    text += line.hash + "  " + line.name.toUtf8() + '\n';
  }
  // A signed list vouches for the catalogues too.
  text += checksums.vouchedLines;
  return text;
}

// Must run before publishChecksums: withdrawn folders are not sent, so their lines would stay
// unconfirmed and hold the whole list back. Each line is parsed alone; one that is not in the
// format is kept as it is, while blank lines go. localSums is rebuilt to agree with the shortened
// text.
void withholdWithdrawn(ChecksumsPublication &checksums) {
  if (checksums.withdrawnFolders.isEmpty())
    return;
  QByteArray kept;
  for (const QByteArray &line : checksums.localText.split('\n')) {
    const QVector<ChecksumLine> parsed = parseChecksumLines(line);
    if (!line.isEmpty() && !(parsed.size() == 1 && isWithdrawn(checksums, keyOf(parsed.first().name))))
      kept += line + '\n';
  }
  checksums.localText = kept;
  checksums.localSums = parseChecksums(kept);
}

void uploadfolder(const QString &origin, WebDavManager &manager, ChecksumsPublication *checksums) {
  Walk{origin, manager, checksums}.walk(origin);
  manager.finish();
}

void publishChecksums(const QString &origin, WebDavManager &manager, ChecksumsPublication &checksums) {
  if (!checksums.present)
    return;
  QStringList unconfirmed;
  // Goes by the list, not the folder: a name in SHA256SUMS without a file in the folder is never
  // confirmed and also holds the list back.
  for (auto it = checksums.localSums.constBegin(); it != checksums.localSums.constEnd(); ++it)
    if (!checksums.confirmed.contains(it.key()))
      unconfirmed << origin + QLatin1Char('/') + it.key();
  const QString name = QLatin1String(ChecksumsFileName);
  if (!unconfirmed.isEmpty()) {
    // The count is the full one, the names are a sample: with 7 unconfirmed it passes 7 and the
    // first five paths.
    manager.events().checksumsUnconfirmed(name, unconfirmed.size(), unconfirmed.mid(0, NamedAtMost));
    return;
  }
  if (!checksums.publishedKnown) {
    manager.events().checksumsPublishedUnknown(name);
    return;
  }
  QByteArray text = mergedChecksums(checksums, origin);
  // QBuffer works on text itself and does not copy it, so text has to live until putFile returns.
  QBuffer body(&text);
  body.open(QIODevice::ReadOnly);
  checksums.sent = manager.putFile(origin + QLatin1Char('/') + name, &body);
  if (checksums.sent)
    checksums.sentText = text;
}

// Works in stages, each ended by manager.finish(): archives, small files, catalogues, SHA256SUMS.
void uploadChangedOnly(const QString &origin, WebDavManager &manager, ChangedOnlyPlan &plan,
                       ChecksumsPublication &checksums) {
  ChangedOnlyWalk run{origin, manager, plan, checksums, {}, {}, 0, 0};
  run.walk(origin);
  // Every archive is on the server, or known to have failed, before anything names it.
  manager.finish();
  run.send(run.smallFiles);
  // The small files have gone up regardless. A failed archive or folder stops both the catalogues
  // and SHA256SUMS, as the return also skips publishChecksums. A failed small file does not stop
  // the catalogues.
  if (run.failedArchives > 0 || run.failedFolders > 0) {
    manager.events().cataloguesHeldBack(QLatin1String(ChecksumsFileName), run.failedArchives, run.failedFolders);
    plan.cataloguesHeldBack = true;
    return;
  }
  run.send(run.catalogues);
  publishChecksums(origin, manager, checksums);
}
