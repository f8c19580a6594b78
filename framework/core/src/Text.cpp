/*
 * Converts between the framework's 8-bit text and QString. Valid UTF-8 is read as such and other
 * bytes as Latin-1, while the way back gives UTF-8, so a lone byte E9 returns as the two bytes C3
 * A9.
 */
#include <orv/Text.h>

#include <orv/FolderListing.h>

namespace orv {

// One implementation with the folder listing, which refuses the names this rejects.
bool isValidUtf8(const std::string &bytes) { return listing::isValidUtf8(bytes); }

QString escapeInvalidUtf8(const std::string &bytes) { return listing::escapeInvalidUtf8(bytes); }

QString fromFrameworkText(const std::string &text) {
  if (isValidUtf8(text))
    return QString::fromUtf8(text.data(), int(text.size()));
  return QString::fromLatin1(text.data(), int(text.size()));
}

QString fromFrameworkText(const char *text) { return text ? fromFrameworkText(std::string(text)) : QString(); }

std::string toFrameworkText(const QString &text) {
  const QByteArray utf8 = text.toUtf8();
  return std::string(utf8.constData(), std::size_t(utf8.size()));
}

} // namespace orv
