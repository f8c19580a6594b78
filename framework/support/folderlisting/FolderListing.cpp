#include <orv/FolderListing.h>

#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace orv {
namespace listing {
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

bool fail(QString *errorString, const QString &message) {
  if (errorString)
    *errorString = message;
  return false;
}

// Qt 5 lists no entry whose name is not valid UTF-8, so such a file would be missing from
// the archive without a word. A zip entry name is UTF-8 or CP437 to its readers, so the
// bytes cannot be kept either: such names are refused, each named with its bytes escaped.
bool refuseNamesNotUtf8(const QStringList &folders, QString *errorString) {
  QStringList refused;
  for (const QString &folder : folders) {
    const QByteArray nativeFolder = QFile::encodeName(folder);
    DIR *dir = ::opendir(nativeFolder.constData());
    if (dir == nullptr)
      return fail(errorString, QStringLiteral("%1: %2").arg(folder, qt_error_string(errno)));
    while (const dirent *entry = ::readdir(dir)) {
      const std::string name(entry->d_name);
      if (!isValidUtf8(name))
        refused << QStringLiteral("%1/%2: the name is not valid UTF-8, so no archive can hold it as it is")
                       .arg(escapeInvalidUtf8(std::string(nativeFolder.constData())), escapeInvalidUtf8(name));
    }
    ::closedir(dir);
  }
  refused.sort();
  return refused.isEmpty() || fail(errorString, refused.join('\n'));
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

bool readableFolder(const QFileInfo &info) { return info.isReadable() && info.isExecutable(); }

bool listFolder(const QString &root, std::vector<ListedPath> *listed, QString *errorString) {
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  QStringList folders{root};
  while (it.hasNext()) {
    const QString path = it.next();
    const QFileInfo info = it.fileInfo();
    // The iterator silently skips folders it cannot list: an archive without them would look complete.
    if (info.isDir() && !info.isSymLink() && !readableFolder(info))
      return fail(errorString, QStringLiteral("%1: cannot read folder").arg(path));
    if (info.isDir() && !info.isSymLink())
      folders << path;
    listed->push_back(ListedPath{path, info});
  }
  std::sort(listed->begin(), listed->end(), [](const ListedPath &a, const ListedPath &b) { return a.path < b.path; });
  return refuseNamesNotUtf8(folders, errorString);
}

} // namespace listing
} // namespace orv
