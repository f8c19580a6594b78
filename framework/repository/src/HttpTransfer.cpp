/*
 * Moves bytes over HTTP with libcurl, either into memory under a size cap or onto disk with resume
 * and a running SHA-256. Both public calls fill a Sink and pass it to perform(), which runs one
 * request; libcurl hands each piece of the body to writeBody(), which puts it where the Sink says.
 * A false return means the transfer or the local file failed. An HTTP error status still returns
 * true, so callers must look at the reply's status.
 */
#include <orv/HttpTransfer.h>

#include <QFile>

#include <curl/curl.h>
#include <sodium.h>

#include <mutex>

namespace orv {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one request writes to: file and hash together for a download, memory alone for get(). The
// pointers are borrowed and must outlive perform().
struct Sink {
  QByteArray *memory = nullptr;
  qint64 maxMemory = 0;
  QFile *file = nullptr;
  crypto_hash_sha256_state *hash = nullptr;
  bool overflow = false;
  bool writeFailed = false;
  QString writeError;
  long status = 0;
  CURL *curl = nullptr;
  bool started = false;
  bool restart = false; // a 200 answer to a range request
  // Bytes already on disk when the request starts; above 0 it becomes a range request.
  qint64 offset = 0;
};

// libcurl takes a return value other than the number of bytes offered as an error and ends the
// transfer. The flags set before returning 0 tell perform() the real cause.
size_t writeBody(char *data, size_t size, size_t count, void *user) {
  auto *sink = static_cast<Sink *>(user);
  const size_t bytes = size * count;
  // The status line has arrived before the first body byte, so it can be read here once and steer
  // all later pieces.
  if (!sink->started) {
    sink->started = true;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &sink->status);
    // With 1,000 bytes on disk the request asks for "1000-". A 206 answer is appended, but a 200
    // starts again at byte 0, so the file and the hash, which already cover those 1,000 bytes, are
    // both reset.
    if (sink->file && sink->offset > 0 && sink->status == 200) {
      // The server sent the whole file again.
      sink->restart = true;
      sink->file->resize(0);
      sink->file->seek(0);
      crypto_hash_sha256_init(sink->hash);
    }
  }
  if (sink->file) {
    // Only the body of a successful answer is the file.
    if (sink->status != 200 && sink->status != 206)
      return bytes;
    if (sink->file->write(data, qint64(bytes)) != qint64(bytes)) {
      sink->writeFailed = true;
      sink->writeError = sink->file->errorString();
      return 0;
    }
    crypto_hash_sha256_update(sink->hash, reinterpret_cast<const unsigned char *>(data), bytes);
    return bytes;
  }
  // Checked before appending, so the body may reach maxMemory exactly but never pass it.
  if (sink->memory->size() + qint64(bytes) > sink->maxMemory) {
    sink->overflow = true;
    return 0;
  }
  sink->memory->append(data, int(bytes));
  return bytes;
}

struct ProgressState {
  HttpTransfer::Progress *progress = nullptr;
  qint64 offset = 0;
};

// libcurl counts only the current request, so the resumed part is added: offset 1,000 and total
// 4,000 report 5,000. A total of 0 means the length is unknown and is passed on as -1. Returning
// non-zero would cancel the transfer.
int reportProgress(void *user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto *state = static_cast<ProgressState *>(user);
  if (*state->progress)
    (*state->progress)(state->offset + now, total > 0 ? state->offset + total : -1);
  return 0;
}

QString hex(const unsigned char *bytes, int size) {
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), size).toHex());
}

} // namespace

static bool perform(const QString &url, const QString &caFile, Sink *sink, HttpTransfer::Progress *progress,
                    HttpTransfer::Reply *reply, QString *error) {
  initCurlOnce();
  CURL *curl = curl_easy_init();
  if (!curl) {
    *error = QStringLiteral("%1: cannot start libcurl").arg(url);
    return false;
  }
  sink->curl = curl;
  char curlError[CURL_ERROR_SIZE] = {0};
  const QByteArray address = url.toUtf8();
  const QByteArray ca = caFile.toLocal8Bit();
  curl_easy_setopt(curl, CURLOPT_URL, address.constData());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is handed back in reply->location instead of being followed, so that the caller can
  // check the target before anything is requested from it.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.isEmpty()) {
    // Instead of the system's CAs: the CA folder would otherwise still be searched.
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled server: less than 1 byte/s for 60 s ends the transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
  const QByteArray range = QByteArray::number(sink->offset) + "-";
  if (sink->offset > 0)
    curl_easy_setopt(curl, CURLOPT_RANGE, range.constData());
  ProgressState progressState{progress, sink->offset};
  if (progress && *progress) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, reportProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &progressState);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char *location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  reply->status = status;
  // The location belongs to the curl handle, so it is copied before the cleanup below frees it.
  reply->location = location ? QByteArray(location) : QByteArray();
  curl_easy_cleanup(curl);
  // The sink's own flags come before the curl code: when writeBody() stops a transfer, libcurl
  // reports just a general write error.
  if (sink->overflow) {
    *error = QStringLiteral("%1: answer larger than %2 bytes").arg(url).arg(sink->maxMemory);
    return false;
  }
  if (sink->writeFailed) {
    *error = QStringLiteral("%1: %2").arg(sink->file->fileName(), sink->writeError);
    return false;
  }
  if (code != CURLE_OK) {
    *error = QStringLiteral("%1: %2").arg(url, QString::fromUtf8(curlError[0] ? curlError : curl_easy_strerror(code)));
    return false;
  }
  return true;
}

bool HttpTransfer::get(const QString &url, Reply *reply) {
  Sink sink;
  reply->body.clear();
  sink.memory = &reply->body;
  sink.maxMemory = _maxBody;
  return perform(url, _caFile, &sink, nullptr, reply, &_error);
}

// Resumes whatever is already at path. sha256 is set only when the reply's status ends up as 200;
// after a failed transfer the file is left in place for the next attempt.
bool HttpTransfer::download(const QString &url, const QString &path, QByteArray *sha256, Reply *reply) {
  if (sodium_init() < 0) {
    _error = QStringLiteral("libsodium cannot start");
    return false;
  }
  QFile file(path);
  // ReadWrite creates a missing file but does not truncate an existing one.
  if (!file.open(QIODevice::ReadWrite)) {
    _error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
  }
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  // Hash what an earlier, interrupted download left.
  QByteArray block(1 << 16, Qt::Uninitialized);
  // SHA-256 runs over the bytes in order, so the old part must be hashed before new data arrives.
  // Reading to the end also leaves the file position where writeBody() has to append.
  for (;;) {
    const qint64 n = file.read(block.data(), block.size());
    if (n < 0) {
      _error = QStringLiteral("%1: %2").arg(path, file.errorString());
      return false;
    }
    if (n == 0)
      break;
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char *>(block.constData()),
                              static_cast<unsigned long long>(n));
  }
  Sink sink;
  sink.file = &file;
  sink.hash = &hash;
  sink.offset = file.size();
  const bool ok = perform(url, _caFile, &sink, &_progress, reply, &_error);
  // Flushed even when the transfer failed, so the bytes received so far are on disk for a resume.
  if (!file.flush()) {
    _error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
  }
  if (!ok)
    return false;
  // 416 means that the range starts at or past the end of the server's file. writeBody() dropped
  // the body of that answer, so the hash covers just the bytes on disk.
  if (reply->status == 416 && sink.offset > 0) {
    // The part on disk is already the whole file.
    reply->status = 200;
  } else if (reply->status != 200 && reply->status != 206) {
    return true; // the caller reads the status
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&hash, digest);
  *sha256 = hex(digest, crypto_hash_sha256_BYTES).toLatin1();
  reply->status = 200;
  return true;
}

} // namespace orv
