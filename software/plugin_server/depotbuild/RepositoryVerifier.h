#ifndef DEPOTBUILD_REPOSITORYVERIFIER_H
#define DEPOTBUILD_REPOSITORYVERIFIER_H

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// Checks a repository folder as an operator would with sha256sum and unzip -t: every
// <folder>/data-*.zip is hashed again and compared with its .sha256 and its line in
// SHA256SUMS, every line of SHA256SUMS must name an archive that exists, and every entry
// of every archive is inflated and checked against its CRC-32.
class RepositoryVerifier {
public:
  explicit RepositoryVerifier(const QString &repositoryFolder);

  // Runs the checks; true when everything agrees.
  bool verify();
  // One message per mismatch, each naming the file.
  QStringList mismatches() const { return _mismatches; }
  int archiveCount() const { return _archives; }

private:
  // False when SHA256SUMS cannot be read; its lines go into listed, bad ones into the mismatches.
  bool readSums(const QString &sumsPath, QMap<QString, QByteArray> *listed);
  void checkArchive(const QString &path, const QString &relative, QMap<QString, QByteArray> *listed,
                    const QString &sumsPath);
  void checkEntries(const QString &archivePath);

  QString _folder;
  QStringList _mismatches;
  int _archives = 0;
};

#endif
