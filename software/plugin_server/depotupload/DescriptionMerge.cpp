#include "DescriptionMerge.h"

#include <QBuffer>
#include <QDomElement>
#include <QDomNodeList>
#include <QStack>
#include <QVector>
#include <QXmlStreamReader>

#include <functional>

#include "ConsoleOutput.h"
#include "IndentedXmlWriter.h"

namespace {

const QString PluginTag = QStringLiteral("plugin");
const QString PluginsTag = QStringLiteral("plugins");
const QString NameAttribute = QStringLiteral("name");

// Every element named "plugin" under and including root, in document order.
QVector<QDomElement> pluginElements(const QDomElement &root) {
  QVector<QDomElement> elements;
  if (root.tagName() == PluginTag)
    elements.append(root);
  const QDomNodeList nodes = root.elementsByTagName(PluginTag);
  elements.reserve(elements.size() + nodes.size());
  for (int i = 0; i < nodes.size(); ++i)
    elements.append(nodes.item(i).toElement());
  return elements;
}

} // namespace

QString depthExcessMessage() {
  return QStringLiteral("elements nested deeper than %1 levels").arg(MaxDescriptionDepth);
}

bool findDepthExcess(const QByteArray &text, DepthExcess *where) {
  QXmlStreamReader scanner(text);
  int depth = 0;
  while (!scanner.atEnd()) {
    const QXmlStreamReader::TokenType token = scanner.readNext();
    if (token == QXmlStreamReader::EndElement) {
      --depth;
    } else if (token == QXmlStreamReader::StartElement && ++depth > MaxDescriptionDepth) {
      if (where) {
        where->line = scanner.lineNumber();
        where->column = scanner.columnNumber();
      }
      return true;
    }
  }
  return false;
}

DescriptionParse checkUntrustedDescription(const QByteArray &text, QString *errorMessage) {
  // Through a device the reader decodes a block at a time; given the bytes it
  // would decode them all at once, twice their size again.
  QBuffer device;
  device.setData(text);
  device.open(QIODevice::ReadOnly);
  QXmlStreamReader scanner(&device);
  int depth = 0;
  while (!scanner.atEnd()) {
    const QXmlStreamReader::TokenType token = scanner.readNext();
    if (token == QXmlStreamReader::DTD) {
      if (errorMessage)
        *errorMessage = QStringLiteral("document type declarations are refused");
      return DescriptionParse::DocumentTypeRefused;
    }
    if (token == QXmlStreamReader::EndElement) {
      --depth;
    } else if (token == QXmlStreamReader::StartElement && ++depth > MaxDescriptionDepth) {
      if (errorMessage)
        *errorMessage = depthExcessMessage();
      return DescriptionParse::NestedTooDeep;
    }
  }
  if (scanner.hasError()) {
    if (errorMessage)
      *errorMessage = scanner.errorString();
    return DescriptionParse::NotWellFormed;
  }
  return DescriptionParse::Parsed;
}

DescriptionParse parseUntrustedDescription(const QByteArray &text, QDomDocument &document, QString *errorMessage) {
  document = QDomDocument();
  const DescriptionParse check = checkUntrustedDescription(text, errorMessage);
  if (check != DescriptionParse::Parsed)
    return check;
  QString domError;
  if (!document.setContent(text, false, &domError)) {
    document = QDomDocument();
    if (errorMessage)
      *errorMessage = domError;
    return DescriptionParse::NotWellFormed;
  }
  return DescriptionParse::Parsed;
}

QStringList pluginNames(const QDomDocument &document) {
  QStringList names;
  const QDomElement root = document.documentElement();
  if (root.isNull())
    return names;
  for (const QDomElement &plugin : pluginElements(root))
    names.append(plugin.attribute(NameAttribute));
  return names;
}

namespace {

// One node of a taken-over element, held until the element is written.
struct HeldNode {
  enum Kind { Start, End, Text, CData, Comment, Instruction } kind;
  QString name; // tag, or target of an instruction
  QString text;
  QXmlStreamAttributes attributes;
};
using HeldElement = QVector<HeldNode>;

void writeHeld(IndentedXmlWriter &writer, const HeldElement &nodes) {
  for (const HeldNode &node : nodes) {
    switch (node.kind) {
    case HeldNode::Start:
      writer.writeStartElement(node.name, node.attributes);
      break;
    case HeldNode::End:
      writer.writeEndElement(node.name);
      break;
    case HeldNode::Text:
      writer.writeText(node.text);
      break;
    case HeldNode::CData:
      writer.writeCData(node.text);
      break;
    case HeldNode::Comment:
      writer.writeComment(node.text);
      break;
    case HeldNode::Instruction:
      writer.writeProcessingInstruction(node.name, node.text);
      break;
    }
  }
}

// Character data comes in pieces (a device is read in blocks); the parser of
// the DOM drops a run that is only white space, so a run is judged whole.
class TextRun {
public:
  void add(const QXmlStreamReader &reader) { _text += reader.text(); }
  bool isEmpty() const { return _text.isEmpty(); }
  // The run's text, or an empty one when it is only white space.
  QString take() {
    QString text;
    text.swap(_text);
    for (const QChar c : qAsConst(text))
      if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\n') && c != QLatin1Char('\r'))
        return text;
    return QString();
  }

private:
  QString _text;
};

bool isPlainCharacters(const QXmlStreamReader &reader) {
  return reader.tokenType() == QXmlStreamReader::Characters && !reader.isCDATA();
}

// Reads the remote text and writes what it takes over to writer; openTarget is
// called before the first element taken over.
class RemoteTakeover {
public:
  RemoteTakeover(const QSet<QString> &pluginList, IndentedXmlWriter &writer, std::function<void()> openTarget)
      : _pluginList(pluginList), _writer(writer), _openTarget(std::move(openTarget)) {}

  int run(const QByteArray &remoteText) {
    QBuffer device;
    device.setData(remoteText);
    device.open(QIODevice::ReadOnly);
    QXmlStreamReader reader(&device);
    reader.setNamespaceProcessing(false);
    TextRun text;
    while (!reader.atEnd()) {
      reader.readNext();
      if (isPlainCharacters(reader)) {
        text.add(reader);
        continue;
      }
      if (!text.isEmpty()) {
        const QString run = text.take();
        if (!run.isEmpty())
          hold({HeldNode::Text, QString(), run, {}});
      }
      switch (reader.tokenType()) {
      case QXmlStreamReader::StartElement:
        startElement(reader);
        break;
      case QXmlStreamReader::EndElement:
        endElement(reader);
        break;
      case QXmlStreamReader::Characters:
        hold({HeldNode::CData, QString(), reader.text().toString(), {}});
        break;
      case QXmlStreamReader::Comment:
        hold({HeldNode::Comment, QString(), reader.text().toString(), {}});
        break;
      case QXmlStreamReader::ProcessingInstruction:
        hold({HeldNode::Instruction,
              reader.processingInstructionTarget().toString(),
              reader.processingInstructionData().toString(),
              {}});
        break;
      case QXmlStreamReader::EntityReference:
        hold({HeldNode::Text, QString(), QLatin1Char('&') + reader.name().toString() + QLatin1Char(';'), {}});
        break;
      default:
        break;
      }
    }
    return _taken;
  }

private:
  struct Open {
    int held;       // index into _held of the element this one's nodes go to; -1: none
    bool takenOver; // this element starts a held element
  };

  void hold(const HeldNode &node) {
    if (!_open.isEmpty() && _open.top().held >= 0)
      _held[_open.top().held].append(node);
  }

  void startElement(const QXmlStreamReader &reader) {
    const QString tag = reader.qualifiedName().toString();
    if (tag == QLatin1String("plugin")) {
      const QString name = reader.attributes().value(QLatin1String("name")).toString();
      if (_pluginList.contains(name)) {
        printLine(QStringLiteral("discarding remote plugin: ") + name);
      } else {
        printLine(QStringLiteral("keeping remote plugin: ") + name);
        ++_taken;
        _held.append(HeldElement{{HeldNode::Start, tag, QString(), reader.attributes()}});
        _open.push({int(_held.size()) - 1, true});
        ++_takenOverOpen;
        return;
      }
    }
    hold({HeldNode::Start, tag, QString(), reader.attributes()});
    _open.push({_open.isEmpty() ? -1 : _open.top().held, false});
  }

  void endElement(const QXmlStreamReader &reader) {
    hold({HeldNode::End, reader.qualifiedName().toString(), QString(), {}});
    const Open closed = _open.pop();
    if (!closed.takenOver || --_takenOverOpen > 0)
      return;
    // The outermost element taken over is complete: it and those that came out of it.
    if (_taken > 0 && !_targetOpened) {
      _openTarget();
      _targetOpened = true;
    }
    for (const HeldElement &element : qAsConst(_held))
      writeHeld(_writer, element);
    _held.clear();
  }

  const QSet<QString> &_pluginList;
  IndentedXmlWriter &_writer;
  std::function<void()> _openTarget;
  QStack<Open> _open;
  QVector<HeldElement> _held;
  int _takenOverOpen = 0;
  int _taken = 0;
  bool _targetOpened = false;
};

} // namespace

int mergeRemotePlugins(QIODevice &local, const QSet<QString> &pluginList, const QByteArray *remoteText,
                       QIODevice &output, QString *error) {
  QXmlStreamReader reader(&local);
  reader.setNamespaceProcessing(false);
  IndentedXmlWriter writer(&output);
  int taken = 0;
  int depth = 0;
  bool targetSeen = false; // the root's first "plugins" element
  bool inTarget = false;
  TextRun text;

  const auto takeOver = [&](bool createTarget) {
    if (!remoteText)
      return;
    RemoteTakeover takeover(pluginList, writer, [&] {
      if (createTarget)
        writer.writeStartElement(PluginsTag, {});
    });
    taken = takeover.run(*remoteText);
    if (createTarget && taken > 0)
      writer.writeEndElement(PluginsTag);
  };

  while (!reader.atEnd()) {
    reader.readNext();
    if (isPlainCharacters(reader)) {
      text.add(reader);
      continue;
    }
    if (!text.isEmpty()) {
      const QString run = text.take();
      if (!run.isEmpty())
        writer.writeText(run);
    }
    switch (reader.tokenType()) {
    case QXmlStreamReader::StartDocument:
      if (!reader.documentVersion().isEmpty())
        writer.writeDeclaration();
      break;
    case QXmlStreamReader::DTD:
      writer.writeDocumentType(reader.text().toString());
      break;
    case QXmlStreamReader::StartElement:
      ++depth;
      writer.writeStartElement(reader.qualifiedName().toString(), reader.attributes());
      if (depth == 2 && !targetSeen && reader.qualifiedName() == PluginsTag) {
        targetSeen = true;
        inTarget = true;
      }
      break;
    case QXmlStreamReader::EndElement:
      if (depth == 2 && inTarget) {
        inTarget = false;
        takeOver(false);
      } else if (depth == 1 && !targetSeen) {
        takeOver(true);
      }
      --depth;
      writer.writeEndElement(reader.qualifiedName().toString());
      break;
    case QXmlStreamReader::Characters:
      writer.writeCData(reader.text().toString());
      break;
    case QXmlStreamReader::Comment:
      writer.writeComment(reader.text().toString());
      break;
    case QXmlStreamReader::ProcessingInstruction:
      writer.writeProcessingInstruction(reader.processingInstructionTarget().toString(),
                                        reader.processingInstructionData().toString());
      break;
    case QXmlStreamReader::EntityReference:
      writer.writeText(QLatin1Char('&') + reader.name().toString() + QLatin1Char(';'));
      break;
    default:
      break;
    }
  }
  if (reader.hasError()) {
    if (error)
      *error = reader.errorString();
    return -1;
  }
  if (!writer.finish()) {
    if (error)
      *error = output.errorString();
    return -1;
  }
  return taken;
}
