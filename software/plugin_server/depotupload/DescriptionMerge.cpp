/*
 * Checks XML descriptions that come from the network and merges remote "plugin" elements into a
 * local description, streaming both. The checks walk the text with a pull reader, and the DOM
 * parser is given only text that passed them. The merge copies the local text token by token to an
 * indenting writer; at the end tag of the target element it runs once through the remote text and
 * writes what it takes over right there. Local and remote text share one rule for character data,
 * so runs of mere white space are dropped.
 */
#include "DescriptionMerge.h"

#include <QBuffer>
#include <QStack>
#include <QVector>
#include <QXmlStreamReader>

#include <functional>

#include "IndentedXmlWriter.h"

namespace {

const QString PluginTag = QStringLiteral("plugin");
const QString PluginsTag = QStringLiteral("plugins");
const QString NameAttribute = QStringLiteral("name");
const QString ReleaseAttribute = QStringLiteral("release");
const QString PathAttribute = QStringLiteral("path");
const QString RecordTag = QStringLiteral("withdrawn");

} // namespace

QString depthExcessMessage() {
  return QStringLiteral("elements nested deeper than %1 levels").arg(MaxDescriptionDepth);
}

// The increment stands behind the token test, so other tokens leave depth alone. The root makes
// depth 1, so with a limit of 256 the 257th nested start tag gives true. A syntax error ends the
// loop and gives false, unless the excess came first.
bool findDepthExcess(const QByteArray &text, DepthExcess *where) {
  QXmlStreamReader scanner(text);
  int depth = 0;
  while (!scanner.atEnd()) {
    const QXmlStreamReader::TokenType token = scanner.readNext();
    if (token == QXmlStreamReader::EndElement) {
      --depth;
    } else if (token == QXmlStreamReader::StartElement && ++depth > MaxDescriptionDepth) {
      // where is written only on an excess; a false result leaves the caller's values as they
      // were.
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
  return checkUntrustedDescription(device, errorMessage);
}

DescriptionParse checkUntrustedDescription(QIODevice &device, QString *errorMessage) {
  // A sequential device cannot be rewound, so its text is read from where it stands.
  if (!device.isSequential())
    device.seek(0);
  QXmlStreamReader scanner(&device);
  int depth = 0;
  while (!scanner.atEnd()) {
    const QXmlStreamReader::TokenType token = scanner.readNext();
    // A document type declaration stands before the root element, so the refusal comes before any
    // element is read.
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
  // The loop also ends on a syntax error or on text that stops too early, and only hasError()
  // tells these from a regular end. Whichever problem comes first in the text decides the result.
  if (scanner.hasError()) {
    if (errorMessage)
      *errorMessage = scanner.errorString();
    return DescriptionParse::NotWellFormed;
  }
  return DescriptionParse::Parsed;
}

DescriptionParse parseUntrustedDescription(const QByteArray &text, QDomDocument &document, QString *errorMessage) {
  // Emptied first, so that a refusal by the check leaves no earlier content in the caller's
  // document.
  document = QDomDocument();
  const DescriptionParse check = checkUntrustedDescription(text, errorMessage);
  if (check != DescriptionParse::Parsed)
    return check;
  QString domError;
  // The check builds nothing, so the text is read a second time here. Should the DOM parser reject
  // it all the same, the result is NotWellFormed with that parser's message.
  if (!document.setContent(text, false, &domError)) {
    document = QDomDocument();
    if (errorMessage)
      *errorMessage = domError;
    return DescriptionParse::NotWellFormed;
  }
  return DescriptionParse::Parsed;
}

namespace {

// One node of a taken-over element, held until the element is written.
struct HeldNode {
  // Start uses name and attributes, End the name alone, Instruction name and text, the other kinds
  // just text. The nodes are initialised by position further down, so the order of these fields
  // matters.
  enum Kind { Start, End, Text, CData, Comment, Instruction } kind;
  QString name; // tag, or target of an instruction
  QString text;
  QXmlStreamAttributes attributes;
};
using HeldElement = QVector<HeldNode>;

// Replays the nodes in the order they were read. A list runs from the element's own start tag to
// its end tag with balanced tags between, so the writer ends on the level it began on.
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

// The reader reports CDATA sections as Characters too. As they are kept out here, a Characters
// token seen after readToMarkup() is always a CDATA section.
bool isPlainCharacters(const QXmlStreamReader &reader) {
  return reader.tokenType() == QXmlStreamReader::Characters && !reader.isCDATA();
}

// Character data comes in pieces (a device is read in blocks); the parser of
// the DOM drops a run that is only white space, so a run is judged whole.
class TextRun {
public:
  // Reads up to the next token that is not plain character data, handing the
  // run before it to onText first; false at the end of the document.
  template <typename OnText> bool readToMarkup(QXmlStreamReader &reader, OnText onText) {
    // Pieces "a" and "b" in a row reach onText once, as "ab". The end of the document and a syntax
    // error are tokens as well: they return true once, after the pending run was handed over, and
    // the next call returns false.
    while (!reader.atEnd()) {
      reader.readNext();
      if (isPlainCharacters(reader)) {
        _text += reader.text();
        continue;
      }
      if (!_text.isEmpty()) {
        const QString run = take();
        if (!run.isEmpty())
          onText(run);
      }
      return true;
    }
    return false;
  }

private:
  // The run's text, or an empty one when it is only white space.
  QString take() {
    // The swap leaves _text empty for the next run, whatever is returned. Just the four XML white
    // space characters count, so a no-break space keeps a run. A kept run is returned whole, with
    // its leading and trailing white space.
    QString text;
    text.swap(_text);
    for (const QChar c : qAsConst(text))
      if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\n') && c != QLatin1Char('\r'))
        return text;
    return QString();
  }

  QString _text;
};

bool withdrawn(const QXmlStreamReader &reader, const WithdrawalPlan *withdrawals) {
  if (!withdrawals || withdrawals->isEmpty())
    return false;
  // The lookup takes name and release together, so one release can be withdrawn while others of
  // the same name stay.
  const QXmlStreamAttributes attributes = reader.attributes();
  return withdrawals->withdraws(attributes.value(NameAttribute).toString(),
                                attributes.value(ReleaseAttribute).toString());
}

// An entry about to be written: its path is in use when the caller watches it.
void noteWritten(const QXmlStreamReader &reader, MergeOutcome *outcome) {
  if (!outcome || outcome->watchedPaths.isEmpty())
    return;
  const QString path = reader.attributes().value(PathAttribute).toString();
  if (outcome->watchedPaths.contains(path))
    outcome->pathsInUse.insert(path);
}

// Reads the remote text and writes what it takes over to writer; openTarget is
// called before the first element taken over. Withdrawn entries are left out
// whole, with anything nested in them.
class RemoteTakeover {
public:
  RemoteTakeover(const QSet<QString> &pluginList, const WithdrawalPlan *withdrawals, MergeOutcome *outcome,
                 IndentedXmlWriter &writer, std::function<void()> openTarget)
      : _pluginList(pluginList), _withdrawals(withdrawals), _outcome(outcome), _writer(writer),
        _openTarget(std::move(openTarget)) {}

  // Pushes and pops on _open stay paired: startElement() pushes whenever it returns true, and a
  // skipped element is consumed up to its end tag, so endElement() never sees it.
  int run(QIODevice &device) {
    if (!device.isSequential())
      device.seek(0);
    QXmlStreamReader reader(&device);
    // Prefixed names and xmlns attributes stay as they are written, so a copied element keeps
    // them.
    reader.setNamespaceProcessing(false);
    TextRun text;
    while (text.readToMarkup(reader, [this](const QString &run) { hold({HeldNode::Text, QString(), run, {}}); })) {
      switch (reader.tokenType()) {
      case QXmlStreamReader::StartElement:
        if (!startElement(reader))
          reader.skipCurrentElement();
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
    // An index and not a pointer, because _held may move its elements when it grows.
    int held;       // index into _held of the element this one's nodes go to; -1: none
    bool takenOver; // this element starts a held element
  };

  // Drops nodes that lie outside every taken-over element, so callers need not test for that.
  void hold(const HeldNode &node) {
    if (!_open.isEmpty() && _open.top().held >= 0)
      _held[_open.top().held].append(node);
  }

  // False for an element to skip, with all it holds.
  bool startElement(const QXmlStreamReader &reader) {
    const QString tag = reader.qualifiedName().toString();
    if (tag == PluginTag) {
      if (withdrawn(reader, _withdrawals))
        return false;
      const QString name = reader.attributes().value(NameAttribute).toString();
      // A name found in _pluginList makes the element an ordinary one: outside a taken-over
      // element its nodes are dropped, yet its children are still visited and may be taken over;
      // inside one it stays where it is.
      const bool kept = !_pluginList.contains(name);
      if (_outcome)
        _outcome->decisions.append(RemotePlugin{name, kept});
      if (kept) {
        noteWritten(reader, _outcome);
        ++_taken;
        // A nested taken-over element starts a list of its own, which is what moves it out of its
        // parent.
        _held.append(HeldElement{{HeldNode::Start, tag, QString(), reader.attributes()}});
        _open.push({int(_held.size()) - 1, true});
        ++_takenOverOpen;
        return true;
      }
    }
    hold({HeldNode::Start, tag, QString(), reader.attributes()});
    // Other elements inherit the list of their parent, or -1 when there is none.
    _open.push({_open.isEmpty() ? -1 : _open.top().held, false});
    return true;
  }

  void endElement(const QXmlStreamReader &reader) {
    // Held before the pop, since hold() looks at the top of _open.
    hold({HeldNode::End, reader.qualifiedName().toString(), QString(), {}});
    const Open closed = _open.pop();
    // The counter drops only for a taken-over element. With B nested in A it goes from 2 to 1 at
    // B's end, where nothing is written, and to 0 at A's end, where A and then B are written.
    if (!closed.takenOver || --_takenOverOpen > 0)
      return;
    // The outermost element taken over is complete: it and those that came out of it.
    if (_taken > 0 && !_targetOpened) {
      // Called this late so that a target created for the entries never ends up empty.
      _openTarget();
      _targetOpened = true;
    }
    for (const HeldElement &element : qAsConst(_held))
      writeHeld(_writer, element);
    // Elements still open lie outside every taken-over one and carry -1, so no index goes stale.
    _held.clear();
  }

  const QSet<QString> &_pluginList;
  const WithdrawalPlan *_withdrawals;
  MergeOutcome *_outcome;
  IndentedXmlWriter &_writer;
  std::function<void()> _openTarget;
  QStack<Open> _open;
  QVector<HeldElement> _held;
  int _takenOverOpen = 0;
  int _taken = 0;
  bool _targetOpened = false;
};

void writeRecords(IndentedXmlWriter &writer, const WithdrawalPlan &withdrawals) {
  for (const WithdrawalRecord &record : withdrawals.records()) {
    QXmlStreamAttributes attributes;
    attributes.append(NameAttribute, record.first);
    attributes.append(ReleaseAttribute, record.second);
    writer.writeStartElement(RecordTag, attributes);
    writer.writeEndElement(RecordTag);
  }
}

} // namespace

int mergeRemotePlugins(QIODevice &local, const QSet<QString> &pluginList, const QByteArray *remoteText,
                       QIODevice &output, QString *error, const WithdrawalPlan *withdrawals, MergeOutcome *outcome) {
  // The cast selects the device overload; a bare nullptr would fit both.
  if (!remoteText)
    return mergeRemotePlugins(local, pluginList, static_cast<QIODevice *>(nullptr), output, error, withdrawals,
                              outcome);
  QBuffer device;
  device.setData(*remoteText);
  device.open(QIODevice::ReadOnly);
  return mergeRemotePlugins(local, pluginList, &device, output, error, withdrawals, outcome);
}

int mergeRemotePlugins(QIODevice &local, const QSet<QString> &pluginList, QIODevice *remote, QIODevice &output,
                       QString *error, const WithdrawalPlan *withdrawals, MergeOutcome *outcome) {
  // Read from the current position: unlike the remote device, local is not rewound.
  QXmlStreamReader reader(&local);
  reader.setNamespaceProcessing(false);
  IndentedXmlWriter writer(&output);
  int taken = 0;
  // Counts the open local elements that are written: 1 inside the root, 2 inside a child of it.
  int depth = 0;
  bool targetSeen = false; // the root's first "plugins" element
  bool inTarget = false;
  TextRun text;

  // Runs at most once: the target's end tag clears inTarget, and the root's end tag calls it only
  // when no target was seen.
  const auto takeOver = [&](bool createTarget) {
    if (!remote)
      return;
    RemoteTakeover takeover(pluginList, withdrawals, outcome, writer, [&] {
      if (createTarget)
        writer.writeStartElement(PluginsTag, {});
    });
    taken = takeover.run(*remote);
    // Closes the start tag that the callback wrote, which it does only when something is taken
    // over.
    if (createTarget && taken > 0)
      writer.writeEndElement(PluginsTag);
  };

  while (text.readToMarkup(reader, [&writer](const QString &run) { writer.writeText(run); })) {
    switch (reader.tokenType()) {
    case QXmlStreamReader::StartDocument:
      // The version is empty when the text has no XML declaration, and then none is added.
      if (!reader.documentVersion().isEmpty())
        writer.writeDeclaration();
      break;
    case QXmlStreamReader::DTD:
      writer.writeDocumentType(reader.text().toString());
      break;
    case QXmlStreamReader::StartElement:
      // The records are written anew after the entries; withdrawn entries leave.
      if ((withdrawals && depth == 1 && reader.qualifiedName() == RecordTag) ||
          (reader.qualifiedName() == PluginTag && withdrawn(reader, withdrawals))) {
        // Skipping consumes the end tag too, so it has to happen before depth is raised. Without
        // withdrawals the old records are copied like other elements.
        reader.skipCurrentElement();
        break;
      }
      if (reader.qualifiedName() == PluginTag)
        noteWritten(reader, outcome);
      ++depth;
      writer.writeStartElement(reader.qualifiedName().toString(), reader.attributes());
      // depth already includes this element, so 2 means a child of the root. Later or deeper
      // "plugins" elements are copied but do not become the target.
      if (depth == 2 && !targetSeen && reader.qualifiedName() == PluginsTag) {
        targetSeen = true;
        inTarget = true;
      }
      break;
    case QXmlStreamReader::EndElement:
      // The writer has not closed the element yet, so what is taken over now becomes its last
      // children.
      if (depth == 2 && inTarget) {
        inTarget = false;
        takeOver(false);
      } else if (depth == 1 && !targetSeen) {
        takeOver(true);
      }
      // Comes after a created "plugins" element and before the root's end tag is written.
      if (depth == 1 && withdrawals)
        writeRecords(writer, *withdrawals);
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
  // Nothing here undoes what already went to output, so after -1 the caller has to discard it.
  if (reader.hasError()) {
    if (error)
      *error = reader.errorString();
    return -1;
  }
  // The merge counts as done only if finish() succeeds; the reason for a failure is taken from the
  // device.
  if (!writer.finish()) {
    if (error)
      *error = output.errorString();
    return -1;
  }
  return taken;
}
