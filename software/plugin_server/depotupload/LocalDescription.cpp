#include "LocalDescription.h"

#include <QDomProcessingInstruction>
#include <QFile>
#include <QSaveFile>
#include <QTextCodec>
#include <QTextStream>

#include "ConsoleOutput.h"

LocalDescription::LocalDescription(const QString &pluginsPath)
    : _path(pluginsPath + QStringLiteral("/serverDescription.xml")) {}

bool LocalDescription::load() {
  QFile file(_path);
  if (!file.open(QIODevice::ReadOnly)) {
    printLine(QStringLiteral("could not open ") + _path + QStringLiteral(" in Read mode."));
    return false;
  }
  QString message;
  int line = 0;
  int column = 0;
  if (!_document.setContent(file.readAll(), false, &message, &line, &column)) {
    printLine(QStringLiteral("could not parse ") + _path + QStringLiteral(": ") + message +
              QStringLiteral(" at line ") + QString::number(line) + QStringLiteral(", column ") +
              QString::number(column) + QStringLiteral("; the file is left as it is"));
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
  QSaveFile file(_path);
  if (file.open(QIODevice::WriteOnly)) {
    file.write(serialise(_document));
    if (file.commit())
      return true;
  }
  printLine(QStringLiteral("could not write ") + _path + QStringLiteral(": ") + file.errorString());
  return false;
}
