#ifndef LOCALDESCRIPTION_H
#define LOCALDESCRIPTION_H

#include <QDomDocument>
#include <QString>

// The server description of the folder being published, "serverDescription.xml".
// It is replaced only as a whole and only from a document that parsed, so a
// failed run never loses any of it.
class LocalDescription {
public:
  explicit LocalDescription(const QString &pluginsPath);

  QString path() const { return _path; }
  // Reads and parses the file; prints why when it cannot.
  bool load();
  QDomDocument &document() { return _document; }
  // Rewrites the file with an indentation of one space per level, in UTF-8.
  bool save();

private:
  QString _path;
  QDomDocument _document;
};

#endif
