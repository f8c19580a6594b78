#ifndef ORV_TEXT_H
#define ORV_TEXT_H

#include <QString>
#include <string>

#include <orv/OrviaExport.h>

namespace orv {

// 8-bit framework text: UTF-8 when the bytes are valid UTF-8, Latin-1 otherwise.
ORV_EXPORT QString fromFrameworkText(const std::string &text);
ORV_EXPORT QString fromFrameworkText(const char *text);
// Qt text handed to the framework is always UTF-8.
ORV_EXPORT std::string toFrameworkText(const QString &text);
ORV_EXPORT bool isValidUtf8(const std::string &bytes);
// Bytes for a message: valid UTF-8 sequences as their characters, every other byte as \xNN.
ORV_EXPORT QString escapeInvalidUtf8(const std::string &bytes);

} // namespace orv

#endif
