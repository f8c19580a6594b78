#include "PlatformTag.h"

namespace PlatformTag {

QString defaultOs() { return QString::fromUtf8(ORVIA_ARCHIVE_OS); }

QString defaultArch() { return QString::fromUtf8(ORVIA_ARCHIVE_ARCH); }

QString problem(const QString &tag) {
  if (tag.isEmpty())
    return QStringLiteral("it is empty");
  // A separator or ".." would put the archive into another folder; the endpoints refuse
  // separators and NUL in a request, so such an archive could never be fetched either.
  if (tag.contains(QLatin1Char('/')) || tag.contains(QLatin1Char('\\')))
    return QStringLiteral("it holds a path separator");
  if (tag.contains(QStringLiteral("..")))
    return QStringLiteral("it holds \"..\"");
  for (const QChar c : tag) {
    const uint code = c.unicode();
    if (code < 0x20 || (code >= 0x7f && code < 0xa0))
      return QStringLiteral("it holds a control character");
  }
  return QString();
}

QString archiveName(const QString &os, const QString &arch) {
  return QStringLiteral("data-") + os + arch + QStringLiteral(".zip");
}

} // namespace PlatformTag
