#ifndef ORV_HTTPTRANSFER_H
#define ORV_HTTPTRANSFER_H

#include <orv/OrviaExport.h>

#include <QByteArray>
#include <QString>

#include <functional>

namespace orv {

// One HTTP(S) GET through libcurl, never following a redirect by itself (the caller decides
// which targets it trusts). TLS peers are verified against the system's CAs, or caFile.
class ORV_EXPORT HttpTransfer {
public:
  struct Reply {
    long status = 0;
    QByteArray body;
    QByteArray location; // of a redirect
  };
  // Bytes of the file so far, and the whole size when known (else -1).
  using Progress = std::function<void(qint64 done, qint64 total)>;

  void setCaFile(const QString &path) { _caFile = path; }
  void setProgress(Progress progress) { _progress = std::move(progress); }
  // Answers larger than this are refused (catalogues and checksum lists are small).
  void setMaxBodySize(qint64 bytes) { _maxBody = bytes; }

  bool get(const QString &url, Reply *reply);

  // Streams the body of url into path while hashing it (SHA-256, lower-case hex into sha256).
  // When path already holds the start of the body (an interrupted download), asks only for
  // the rest with a range request and hashes the part on disk first; a server that ignores the
  // range starts the file again.
  bool download(const QString &url, const QString &path, QByteArray *sha256, Reply *reply);

  QString errorString() const { return _error; }

private:
  QString _caFile;
  Progress _progress;
  qint64 _maxBody = 16 << 20;
  QString _error;
};

} // namespace orv

#endif
