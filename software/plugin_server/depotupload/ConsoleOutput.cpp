#include "ConsoleOutput.h"

#include <QIODevice>
#include <QUrl>

#include <algorithm>
#include <cstdio>

namespace {

const QByteArray Redacted = "[redacted]";

// The forms of every live RedactedCredentials; one thread prints.
QList<QByteArray> &secrets() {
  static QList<QByteArray> registered;
  return registered;
}

QByteArray redacted(QByteArray bytes) {
  QList<QByteArray> forms = secrets();
  // The longest first: a password inside "user:password" must not leave "user:" and a stub.
  std::sort(forms.begin(), forms.end(), [](const QByteArray &a, const QByteArray &b) { return a.size() > b.size(); });
  for (const QByteArray &form : qAsConst(forms))
    bytes.replace(form, Redacted);
  return bytes;
}

// Controls first: a secret broken up by escape sequences is whole again once they are gone.
QByteArray cleaned(const QByteArray &bytes) { return redacted(withoutControls(bytes)); }

void write(std::FILE *stream, const QByteArray &bytes) {
  const QByteArray line = cleaned(bytes) + '\n';
  std::fwrite(line.constData(), 1, size_t(line.size()), stream);
  std::fflush(stream);
}

bool isFinalByte(char c) { return c >= 0x40 && c <= 0x7e; }

} // namespace

void printLine(const QByteArray &bytes) { write(stdout, bytes); }

void printLine(const QString &text) { printLine(text.toUtf8()); }

QString ours(const QString &message) { return QStringLiteral("depotUpload: ") + message; }

void printErrorLine(const QString &text) { write(stderr, text.toUtf8()); }

void printLinesOf(QIODevice &device) {
  if (!device.isSequential())
    device.seek(0);
  QByteArray piece;
  bool whole = false; // an escape sequence or a C1 control was seen: no more cuts
  // A line (or as much of a long one as fits) at a time into one buffer: readLine()
  // that returns a QByteArray would allocate its whole bound for every line.
  QByteArray buffer(1 << 16, Qt::Uninitialized);
  while (!device.atEnd()) {
    const qint64 read = device.readLine(buffer.data(), buffer.size());
    if (read <= 0)
      break;
    QByteArray line = QByteArray::fromRawData(buffer.constData(), int(read));
    const int zero = line.indexOf('\0');
    if (zero >= 0)
      line.truncate(zero);
    piece += line;
    // From one byte back: a C1 control's two bytes may straddle two reads.
    for (int i = std::max(0, piece.size() - line.size() - 1); !whole && i < piece.size(); ++i)
      whole = piece.at(i) == '\x1b' || (uchar(piece.at(i)) == 0xc2 && i + 1 < piece.size() &&
                                        uchar(piece.at(i + 1)) >= 0x80 && uchar(piece.at(i + 1)) <= 0x9f);
    if (zero >= 0)
      break;
    if (!whole && piece.endsWith('\n') && piece.size() >= (1 << 16)) {
      piece.chop(1);
      printLine(piece);
      piece.clear();
    }
  }
  printLine(piece);
}

QByteArray upToFirstZero(const QByteArray &bytes) {
  const int zero = bytes.indexOf('\0');
  return zero < 0 ? bytes : bytes.left(zero);
}

QByteArray withoutControls(const QByteArray &bytes, bool keepLines) {
  QByteArray out;
  out.reserve(bytes.size());
  const int size = bytes.size();
  for (int i = 0; i < size; ++i) {
    const char c = bytes.at(i);
    const auto u = uchar(c);
    // C1 controls in UTF-8 (U+0080 to U+009F); U+009B is a CSI of its own.
    const bool c1 = u == 0xc2 && i + 1 < size && uchar(bytes.at(i + 1)) >= 0x80 && uchar(bytes.at(i + 1)) <= 0x9f;
    if (c == '\x1b' || c1) {
      const char kind = i + 1 < size ? bytes.at(i + 1) : '\0';
      i += 1;
      if ((c == '\x1b' && kind == '[') || (c1 && uchar(kind) == 0x9b)) {
        // Parameters and intermediates up to the final byte.
        while (i + 1 < size && !isFinalByte(bytes.at(i + 1)))
          ++i;
        ++i;
      } else if (c == '\x1b' && (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_')) {
        // A string up to BEL or ESC backslash.
        while (i + 1 < size && bytes.at(i + 1) != '\x07' && bytes.at(i + 1) != '\x1b')
          ++i;
        if (i + 1 < size && bytes.at(i + 1) == '\x07')
          ++i;
        else if (i + 2 < size && bytes.at(i + 2) == '\\')
          i += 2;
      }
      continue;
    }
    if ((u < 0x20 && !(keepLines && (c == '\n' || c == '\t'))) || u == 0x7f)
      continue;
    out.append(c);
  }
  return out;
}

QByteArray firstLineOfText(const QByteArray &page, const QByteArray &reason, int maximumLength) {
  QByteArray text = page;
  const bool html = page.contains('<');
  if (html) {
    // Only what a browser would show, one tag becoming one line break.
    QByteArray shown;
    const QByteArray lower = page.toLower();
    int i = 0;
    while (i < page.size()) {
      if (page.at(i) != '<') {
        shown.append(page.at(i++));
        continue;
      }
      for (const char *hidden : {"<head", "<script", "<style", "<title"}) {
        const int length = int(qstrlen(hidden));
        const char after = i + length < page.size() ? lower.at(i + length) : '>';
        if (lower.mid(i, length) == hidden && !(after >= 'a' && after <= 'z')) {
          const QByteArray closing = "</" + QByteArray(hidden + 1) + '>';
          const int end = lower.indexOf(closing, i);
          i = end < 0 ? page.size() : end;
          break;
        }
      }
      const int close = page.indexOf('>', i);
      i = close < 0 ? page.size() : close + 1;
      shown.append('\n');
    }
    text = shown.replace("&amp;", "&")
               .replace("&lt;", "<")
               .replace("&gt;", ">")
               .replace("&quot;", "\"")
               .replace("&#39;", "'");
  }
  for (QByteArray line : text.split('\n')) {
    line = withoutControls(line, false).simplified();
    if (line.isEmpty() || (!reason.isEmpty() && line.compare(reason, Qt::CaseInsensitive) == 0))
      continue;
    if (line.size() > maximumLength)
      line = line.left(maximumLength) + "...";
    return line;
  }
  return QByteArray();
}

RedactedCredentials::RedactedCredentials(const QString &base64Credentials) {
  const QByteArray base64 = base64Credentials.toLatin1().replace('\n', QByteArray()).trimmed();
  const QByteArray decoded = QByteArray::fromBase64(base64);
  const int colon = decoded.indexOf(':');
  const QByteArray password = colon >= 0 ? decoded.mid(colon + 1) : QByteArray();
  for (const QByteArray &form : {base64, decoded, password, QUrl::toPercentEncoding(QString::fromUtf8(decoded)),
                                 QUrl::toPercentEncoding(QString::fromUtf8(password))})
    if (!form.isEmpty() && !_forms.contains(form))
      _forms << form;
  secrets() << _forms;
}

RedactedCredentials::~RedactedCredentials() {
  for (const QByteArray &form : qAsConst(_forms))
    secrets().removeOne(form);
}
