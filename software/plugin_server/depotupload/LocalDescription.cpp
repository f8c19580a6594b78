#include "LocalDescription.h"

#include <QDomProcessingInstruction>
#include <QFile>
#include <QTextCodec>
#include <QTextStream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DescriptionMerge.h"

LocalDescription::LocalDescription(const QString &pluginsPath, const QString &fileName)
    : _path(pluginsPath + QLatin1Char('/') + fileName) {}

bool LocalDescription::load() {
  _openFailed = false;
  QFile file(_path);
  if (!file.open(QIODevice::ReadOnly)) {
    _error = QStringLiteral("could not open ") + _path + QStringLiteral(" in Read mode.");
    _openFailed = true;
    return false;
  }
  const QByteArray text = file.readAll();
  QString message;
  int line = 0;
  int column = 0;
  DepthExcess excess;
  bool parsed = false;
  if (findDepthExcess(text, &excess)) {
    message = depthExcessMessage();
    line = int(excess.line);
    column = int(excess.column);
  } else {
    parsed = _document.setContent(text, false, &message, &line, &column);
  }
  if (!parsed) {
    _error = QStringLiteral("could not parse ") + _path + QStringLiteral(": ") + message + QStringLiteral(" at line ") +
             QString::number(line) + QStringLiteral(", column ") + QString::number(column) +
             QStringLiteral("; the file is left as it is");
    _document = QDomDocument();
    return false;
  }
  return true;
}

namespace {

bool hasXmlDeclaration(const QDomDocument &document) {
  const QDomNode first = document.firstChild();
  return first.isProcessingInstruction() && first.nodeName() == QLatin1String("xml");
}

QByteArray serialise(const QDomDocument &document) {
  if (!hasXmlDeclaration(document))
    return document.toByteArray(1);
  // A declaration naming another encoding would no longer match the UTF-8
  // bytes: write a fresh declaration that names UTF-8.
  QByteArray bytes;
  QTextStream stream(&bytes);
  stream.setCodec(QTextCodec::codecForName("UTF-8"));
  document.save(stream, 1, QDomNode::EncodingFromTextStream);
  stream.flush();
  return bytes;
}

} // namespace

bool LocalDescription::save() {
  const QByteArray bytes = serialise(_document);
  const QByteArray target = QFile::encodeName(_path);
  const int slash = target.lastIndexOf('/');
  // Hidden, so that a copy left behind by a crash is never uploaded.
  QByteArray temporary = target.left(slash + 1) + ".serverDescription.xml.XXXXXX";

  // QSaveFile is not used: Qt 5.15 drops the error of its last flush and of fsync,
  // and then renames a truncated file over the good one.
  int failure = 0;
  const int descriptor = mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) {
    failure = errno;
  } else {
    struct stat old {};
    if (::stat(target.constData(), &old) == 0)
      (void)::fchmod(descriptor, old.st_mode & 07777);
    else
      (void)::fchmod(descriptor, 0644);
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0 && failure == 0) {
      const ssize_t written = ::write(descriptor, data, size_t(left));
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
        failure = written < 0 ? errno : ENOSPC;
      else {
        data += written;
        left -= written;
      }
    }
    if (failure == 0 && ::fsync(descriptor) != 0)
      failure = errno;
    if (::close(descriptor) != 0 && failure == 0)
      failure = errno;
    if (failure == 0 && ::rename(temporary.constData(), target.constData()) != 0)
      failure = errno;
    if (failure != 0)
      ::unlink(temporary.constData());
  }
  if (failure == 0) {
    _error.clear();
    return true;
  }
  _error = QStringLiteral("could not write ") + _path + QStringLiteral(": ") +
           QString::fromLocal8Bit(std::strerror(failure));
  return false;
}
