#ifndef INDENTEDXMLWRITER_H
#define INDENTEDXMLWRITER_H

#include <QIODevice>
#include <QString>
#include <QXmlStreamAttributes>

// Writes XML the way QDomDocument::toByteArray(1) lays it out (one space per
// level, a line per element, text kept inline with its neighbours), one node
// at a time, so that a description of any size is rewritten in the same bytes
// without a tree. Attributes come out in the order given. Whether a line ends
// after a node depends on whether a text node follows, so that line break
// waits for the next node.
class IndentedXmlWriter {
public:
  explicit IndentedXmlWriter(QIODevice *device);

  // "<?xml version="1.0" encoding="UTF-8"?>" and a line break.
  void writeDeclaration();
  // A document type declaration as it stood in the source.
  void writeDocumentType(const QString &text);
  void writeStartElement(const QString &name, const QXmlStreamAttributes &attributes);
  void writeEndElement(const QString &name);
  // One text node; whitespace-only text is the caller's to drop.
  void writeText(const QString &text);
  void writeCData(const QString &text);
  void writeComment(const QString &text);
  void writeProcessingInstruction(const QString &target, const QString &data);
  // Ends the last line. False when any write to the device failed.
  bool finish();

  int depth() const { return _depth; }
  bool failed() const { return _failed; }

private:
  void beforeMarkupNode();
  void closePendingStartTag(bool textFollows);
  void write(const QString &text);
  void flush();
  void indent(int depth);

  QIODevice *_device;
  QString _buffer;
  int _depth = 0;
  bool _startTagOpen = false;
  bool _lineBreakPending = false;
  bool _previousWasText = false;
  bool _failed = false;
};

#endif
