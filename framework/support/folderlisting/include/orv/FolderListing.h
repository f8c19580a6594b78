#ifndef ORV_FOLDERLISTING_H
#define ORV_FOLDERLISTING_H

#include <QFileInfo>
#include <QString>

#include <string>
#include <vector>

namespace orv {
namespace listing {

// Whether the bytes are UTF-8 throughout: no overlong forms, surrogates or values past U+10FFFF.
bool isValidUtf8(const std::string &bytes);
// Bytes for a message: valid UTF-8 sequences as their characters, every other byte as \xNN.
QString escapeInvalidUtf8(const std::string &bytes);

// Readable and searchable, so that its entries can be listed and opened.
bool readableFolder(const QFileInfo &info);

struct ListedPath {
  QString path;
  QFileInfo info;
};

// Everything below root, hidden and system entries included, sorted by path; folders
// reached through links are not entered. False, with the reason naming the path, when a
// folder below cannot be read or a name is not valid UTF-8 (Qt 5 would skip both in silence).
bool listFolder(const QString &root, std::vector<ListedPath> *listed, QString *errorString);

} // namespace listing
} // namespace orv

#endif
