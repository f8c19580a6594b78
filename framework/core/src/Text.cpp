#include <orv/Text.h>

namespace orv {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8SequenceAt(const unsigned char *s, std::size_t n, std::size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80)
    return 1;
  std::size_t len;
  unsigned cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > n)
    return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

} // namespace

bool isValidUtf8(const std::string &bytes) {
  const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = utf8SequenceAt(s, n, i);
    if (len == 0)
      return false;
    i += len;
  }
  return true;
}

QString escapeInvalidUtf8(const std::string &bytes) {
  const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
  const std::size_t n = bytes.size();
  QString escaped;
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = utf8SequenceAt(s, n, i);
    if (len == 0) {
      escaped += QStringLiteral("\\x%1").arg(uint(s[i]), 2, 16, QLatin1Char('0'));
      ++i;
    } else {
      escaped += QString::fromUtf8(bytes.data() + i, int(len));
      i += len;
    }
  }
  return escaped;
}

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
