#ifndef DEPOTBUILD_REPOSITORYVERIFIER_H
#define DEPOTBUILD_REPOSITORYVERIFIER_H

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
  void checkEntries(const QString &archivePath);

  QString _folder;
  QStringList _mismatches;
  int _archives = 0;
};

#endif
