/*
 * Reads and writes the key=value text inside a trusted comment. parse and text mirror each other
 * through an ordered list of pairs that holds the values decoded, so escaping happens only at the
 * text boundary. repositoryComment fills such a list through set, and serialOfSignature goes the
 * other way, from a whole signature file to one number.
 */
#include "TrustedComment.h"

#include <QUrl>

namespace minisign {

namespace {
bool isKey(const QByteArray &key) {
  if (key.isEmpty())
    return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  }
  return true;
}
} // namespace

bool TrustedComment::parse(const QByteArray &text) {
  _pairs.clear();
  if (text.isEmpty())
    return true;
  // Two spaces in a row, or one at either end, give an empty piece, which has no '=' and is
  // refused.
  for (const QByteArray &pair : text.split(' ')) {
    const int equals = pair.indexOf('=');
    const QByteArray key = pair.left(equals);
    if (equals < 0 || !isKey(key)) {
      _error = QStringLiteral("trusted comment is not in key=value form: %1").arg(QString::fromUtf8(text));
      return false;
    }
    if (contains(key)) {
      _error = QStringLiteral("trusted comment names %1 twice").arg(QString::fromLatin1(key));
      return false;
    }
    _pairs.append({key, QUrl::fromPercentEncoding(pair.mid(equals + 1))});
  }
  return true;
}

QByteArray TrustedComment::text() const {
  QByteArray text;
  for (const auto &pair : _pairs) {
    if (!text.isEmpty())
      text += ' ';
    text += pair.first + '=' + QUrl::toPercentEncoding(pair.second, ":-._~");
  }
  return text;
}

void TrustedComment::set(const QByteArray &key, const QString &value) {
  Q_ASSERT(isKey(key));
  // Replacing in place keeps a key unique and its position in the text unchanged.
  for (auto &pair : _pairs) {
    if (pair.first == key) {
      pair.second = value;
      return;
    }
  }
  _pairs.append({key, value});
}

bool TrustedComment::contains(const QByteArray &key) const {
  for (const auto &pair : _pairs) {
    if (pair.first == key)
      return true;
  }
  return false;
}

QString TrustedComment::value(const QByteArray &key) const {
  for (const auto &pair : _pairs) {
    if (pair.first == key)
      return pair.second;
  }
  return QString();
}

} // namespace minisign

#include "Signature.h"

namespace minisign {

TrustedComment repositoryComment(const QString &name, qint64 serial, const QDateTime &signedAt, int validDays) {
  TrustedComment comment;
  comment.set("repository", name);
  comment.set("serial", QString::number(serial));
  comment.set("signed", signedAt.toUTC().toString(Qt::ISODate));
  // Days are added in UTC, so each is exactly 24 hours whatever the local clock does.
  comment.set("expires", signedAt.toUTC().addDays(validDays).toString(Qt::ISODate));
  return comment;
}

qint64 serialOfSignature(const QByteArray &signatureText) {
  Signature signature;
  TrustedComment comment;
  if (!signature.parse(signatureText) || !comment.parse(signature.trustedComment))
    return -1;
  // A missing serial reads as an empty string, which fails the conversion and gives -1, as a
  // negative number does; 0 is a valid serial.
  bool ok = false;
  const qint64 serial = comment.value("serial").toLongLong(&ok);
  return ok && serial >= 0 ? serial : -1;
}

} // namespace minisign
