#include "LocalDescription.h"

#include <QDomProcessingInstruction>
#include <QFile>
#include <QTextCodec>
#include <QTextStream>

#include "DescriptionMerge.h"
#include "FileReplacement.h"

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
  QString reason;
  if (FileReplacement::replace(_path, serialise(_document), FileReplacement::permissionsOf(_path, 0644), &reason)) {
    _error.clear();
    return true;
  }
  _error = QStringLiteral("could not write ") + _path + QStringLiteral(": ") + reason;
  return false;
}
