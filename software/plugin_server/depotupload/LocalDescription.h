#ifndef LOCALDESCRIPTION_H
#define LOCALDESCRIPTION_H

#include <QDomDocument>
#include <QString>

// The server description of the folder being published, "serverDescription.xml"
// unless another name is given.
// It is replaced only as a whole and only from a document that parsed, so a
// failed run never loses any of it.
class LocalDescription {
public:
  explicit LocalDescription(const QString &pluginsPath,
                            const QString &fileName = QStringLiteral("serverDescription.xml"));

  QString path() const { return _path; }
  // Reads and parses the file; on failure errorString() is the line to show.
  bool load();
  QDomDocument &document() { return _document; }
  // Rewrites the file with an indentation of one space per level, in UTF-8: a
  // temporary file beside it is written, flushed to disk and only then renamed
  // over it. On failure the file is as it was and errorString() says why.
  bool save();

  QString errorString() const { return _error; }
  // The failure was the file not opening: errorString() is then the fixed line of that case.
  bool openFailed() const { return _openFailed; }

private:
  QString _path;
  QDomDocument _document;
  QString _error;
  bool _openFailed = false;
};

#endif
