#ifndef UPLOADEVENTS_H
#define UPLOADEVENTS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// What a PROPFIND found. Only 404 says "absent" (as does a 2xx that is no
// folder); no status at all, or any other one, is a failed test.
enum class FolderTest { Exists, Absent, Failed };

// A failed request as the run shows it: what went wrong, the first line of
// the server's text (or the whole body, kept for a verbose run) and the URL.
struct RequestFailure {
  QString errorText;
  QByteArray body;
  QByteArray wholeBody;
  QString requestUrl;
};

// What the WebDAV client and the walks report while they work, in the order
// it happens. They never print: the run owns the object that receives these
// and decides what becomes of them. Every default does nothing.
class UploadEvents {
public:
  virtual ~UploadEvents() = default;

  virtual void invalidUrl(const QString &url) { Q_UNUSED(url) }
  virtual void redirectNotFollowed(const QString &target) { Q_UNUSED(target) }
  virtual void folderTested(const QString &folder, FolderTest result) {
    Q_UNUSED(folder)
    Q_UNUSED(result)
  }
  // After the failure that made the test fail.
  virtual void folderTestFailed(const QString &folder, const RequestFailure &failure) {
    Q_UNUSED(folder)
    Q_UNUSED(failure)
  }
  virtual void creatingFolder(const QString &folder) { Q_UNUSED(folder) }
  virtual void uploading(const QString &file) { Q_UNUSED(file) }
  virtual void deleting(const QString &folder) { Q_UNUSED(folder) }
  virtual void progress(const QString &file, qint64 sent, qint64 total, qint64 elapsedMs) {
    Q_UNUSED(file)
    Q_UNUSED(sent)
    Q_UNUSED(total)
    Q_UNUSED(elapsedMs)
  }
  virtual void requestFailed(const RequestFailure &failure) { Q_UNUSED(failure) }
  virtual void requestTimedOut(const QString &text) { Q_UNUSED(text) }
  // A dry run's request that would change the server.
  virtual void notSent(const QByteArray &method, const QString &url) {
    Q_UNUSED(method)
    Q_UNUSED(url)
  }
  virtual void sizeMismatch(const QString &file, qint64 stored, qint64 sent) {
    Q_UNUSED(file)
    Q_UNUSED(stored)
    Q_UNUSED(sent)
  }
  virtual void sizeUnreadable(const QString &file, qint64 sent) {
    Q_UNUSED(file)
    Q_UNUSED(sent)
  }
  virtual void remoteDescriptionRead(bool parsed, const QString &error) {
    Q_UNUSED(parsed)
    Q_UNUSED(error)
  }

  // The walks.
  virtual void skippingFolder(const QString &folder) { Q_UNUSED(folder) }
  // A folder that could not be created: files below it were not tried.
  virtual void skippedBelow(const QString &folder, int files) {
    Q_UNUSED(folder)
    Q_UNUSED(files)
  }
  virtual void unreadableFile(const QString &path, const QString &reason) {
    Q_UNUSED(path)
    Q_UNUSED(reason)
  }
  virtual void unchanged(const QString &file) { Q_UNUSED(file) }
  virtual void checksumsUnconfirmed(const QString &name, int count, const QStringList &shown) {
    Q_UNUSED(name)
    Q_UNUSED(count)
    Q_UNUSED(shown)
  }
  virtual void checksumsPublishedUnknown(const QString &name) { Q_UNUSED(name) }
  virtual void cataloguesHeldBack(const QString &checksumsName, int failedArchives, int failedFolders) {
    Q_UNUSED(checksumsName)
    Q_UNUSED(failedArchives)
    Q_UNUSED(failedFolders)
  }
};

#endif
