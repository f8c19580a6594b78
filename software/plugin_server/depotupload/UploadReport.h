#ifndef UPLOADREPORT_H
#define UPLOADREPORT_H

#include "UploadEvents.h"

// The run's side of UploadEvents: every event becomes the line (or lines) the
// tool prints for it, on standard output, in the order the events come.
class UploadReport : public UploadEvents {
public:
  // A server's whole error text instead of its first line.
  void setVerbose(bool on) { _verbose = on; }

  void invalidUrl(const QString &url) override;
  void redirectNotFollowed(const QString &target) override;
  void folderTested(const QString &folder, FolderTest result) override;
  void folderTestFailed(const QString &folder, const RequestFailure &failure) override;
  void creatingFolder(const QString &folder) override;
  void uploading(const QString &file) override;
  void deleting(const QString &folder) override;
  void progress(const QString &file, qint64 sent, qint64 total, qint64 elapsedMs) override;
  void requestFailed(const RequestFailure &failure) override;
  void requestTimedOut(const QString &text) override;
  void notSent(const QByteArray &method, const QString &url) override;
  void sizeMismatch(const QString &file, qint64 stored, qint64 sent) override;
  void sizeUnreadable(const QString &file, qint64 sent) override;
  void remoteDescriptionRead(bool parsed, const QString &error) override;

  void skippingFolder(const QString &folder) override;
  void skippedBelow(const QString &folder, int files) override;
  void unreadableFile(const QString &path, const QString &reason) override;
  void unchanged(const QString &file) override;
  void checksumsUnconfirmed(const QString &name, int count, const QStringList &shown) override;
  void checksumsPublishedUnknown(const QString &name) override;
  void cataloguesHeldBack(const QString &checksumsName, int failedArchives, int failedFolders) override;

private:
  bool _verbose = false;
};

#endif
