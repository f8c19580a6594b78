/*
 * Serialises XML nodes one at a time into a text buffer that goes to the device as UTF-8 in large
 * pieces. A node's method first settles what the node before it left open, mostly through
 * closePendingStartTag, and then records in flags what the next one has to settle: an unclosed
 * start tag, an owed line break or a preceding text. finish() has to come last, because it writes
 * the owed line break and the rest of the buffer.
 */
#include "IndentedXmlWriter.h"

#include <algorithm>

namespace {

// Compared with the length of _buffer, so it counts 65536 UTF-16 units, not bytes.
constexpr int FlushSize = 1 << 16;

// The escapes of QDom's serialiser: attribute values also escape quotes and
// the three white-space characters, text escapes carriage returns.
QString escaped(const QString &text, bool attribute) {
  // Stricter than the loop below: a lone ">" leads to the slow path but comes out unchanged, since
  // only the ">" of "]]>" is escaped.
  const auto plain = [attribute](QChar c) {
    return c != QLatin1Char('<') && c != QLatin1Char('&') && c != QLatin1Char('>') && c != QChar(0xD) &&
           (!attribute || (c != QLatin1Char('"') && c != QChar(0x9) && c != QChar(0xA)));
  };
  if (std::all_of(text.cbegin(), text.cend(), plain))
    return text;
  QString result;
  result.reserve(text.size() + 8);
  // As text, "a]]>b" becomes "a]]&gt;b"; in an attribute a line feed becomes "&#xa;", which a
  // parser would otherwise normalise to a space.
  for (int i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char('<'))
      result += QLatin1String("&lt;");
    else if (attribute && c == QLatin1Char('"'))
      result += QLatin1String("&quot;");
    else if (c == QLatin1Char('&'))
      result += QLatin1String("&amp;");
    else if (c == QLatin1Char('>') && i >= 2 && text.at(i - 1) == QLatin1Char(']') &&
             text.at(i - 2) == QLatin1Char(']'))
      result += QLatin1String("&gt;");
    else if (attribute && (c == QChar(0x9) || c == QChar(0xA) || c == QChar(0xD)))
      result += QLatin1String("&#x") + QString::number(c.unicode(), 16) + QLatin1Char(';');
    else if (!attribute && c == QChar(0xD))
      result += QLatin1String("&#xd;");
    else
      result += c;
  }
  return result;
}

} // namespace

IndentedXmlWriter::IndentedXmlWriter(QIODevice *device) : _device(device) {}

void IndentedXmlWriter::write(const QString &text) {
  _buffer += text;
  if (_buffer.size() >= FlushSize)
    flush();
}

void IndentedXmlWriter::flush() {
  const QByteArray bytes = _buffer.toUtf8();
  // A short write counts as a failure too. The flag is never reset, so one lost piece makes
  // finish() return false.
  if (_device->write(bytes) != bytes.size())
    _failed = true;
  _buffer.clear();
}

void IndentedXmlWriter::indent(int depth) { write(QString(depth, QLatin1Char(' '))); }

// Ends the start tag or line that the last node left open. A text next to it must not gain white
// space, so for a text the owed line break is dropped. Element a holding only an empty b gives
// "<a", then ">" and a break, " <b", "/>", the owed break, and "</a>" at depth 0.
void IndentedXmlWriter::closePendingStartTag(bool textFollows) {
  if (_startTagOpen) {
    write(textFollows ? QStringLiteral(">") : QStringLiteral(">\n"));
    _startTagOpen = false;
  } else if (_lineBreakPending && !textFollows) {
    write(QStringLiteral("\n"));
  }
  _lineBreakPending = false;
}

void IndentedXmlWriter::beforeMarkupNode() {
  closePendingStartTag(false);
  // After a text the node stays on the same line, as an indent there would become part of the
  // content.
  if (!_previousWasText)
    indent(_depth);
}

void IndentedXmlWriter::writeDeclaration() { write(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")); }

void IndentedXmlWriter::writeDocumentType(const QString &text) {
  closePendingStartTag(false);
  write(text + QLatin1Char('\n'));
  _previousWasText = false;
}

void IndentedXmlWriter::writeStartElement(const QString &name, const QXmlStreamAttributes &attributes) {
  beforeMarkupNode();
  QString tag = QLatin1Char('<') + name;
  for (const QXmlStreamAttribute &attribute : attributes)
    tag += QLatin1Char(' ') + attribute.qualifiedName() + QLatin1String("=\"") +
           escaped(attribute.value().toString(), true) + QLatin1Char('"');
  write(tag);
  _startTagOpen = true;
  _previousWasText = false;
  ++_depth;
}

void IndentedXmlWriter::writeEndElement(const QString &name) {
  // Lowered first, so that the end tag stands in the column of its start tag.
  --_depth;
  // Still open means that nothing was written inside. Even an empty text closes the start tag,
  // which then gives "<a></a>" instead of "<a/>".
  if (_startTagOpen) {
    write(QStringLiteral("/>"));
    _startTagOpen = false;
  } else {
    closePendingStartTag(false);
    if (!_previousWasText)
      indent(_depth);
    write(QLatin1String("</") + name + QLatin1Char('>'));
  }
  _lineBreakPending = true;
  _previousWasText = false;
}

void IndentedXmlWriter::writeText(const QString &text) {
  closePendingStartTag(true);
  write(escaped(text, false));
  _previousWasText = true;
}

void IndentedXmlWriter::writeCData(const QString &text) {
  closePendingStartTag(true);
  // Written unescaped, so the text must not contain "]]>" itself.
  write(QLatin1String("<![CDATA[") + text + QLatin1String("]]>"));
  _previousWasText = true;
}

void IndentedXmlWriter::writeComment(const QString &text) {
  beforeMarkupNode();
  // A comment ending in "-" would otherwise end in "--->".
  write(QLatin1String("<!--") + text +
        (text.endsWith(QLatin1Char('-')) ? QLatin1String(" -->") : QLatin1String("-->")));
  _lineBreakPending = true;
  _previousWasText = false;
}

void IndentedXmlWriter::writeProcessingInstruction(const QString &target, const QString &data) {
  closePendingStartTag(false);
  // Not indented at any depth, and the line break is written at once instead of being left to the
  // next node.
  write(QLatin1String("<?") + target + QLatin1Char(' ') + data + QLatin1String("?>\n"));
  _previousWasText = false;
}

bool IndentedXmlWriter::finish() {
  closePendingStartTag(false);
  // Failures of this last piece show only now, so failed() is not final before finish().
  if (!_buffer.isEmpty())
    flush();
  return !_failed;
}
