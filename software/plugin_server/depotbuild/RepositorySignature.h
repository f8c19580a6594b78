#ifndef DEPOTBUILD_REPOSITORYSIGNATURE_H
#define DEPOTBUILD_REPOSITORYSIGNATURE_H

#include <QString>

namespace minisign {
class SecretKey;
} // namespace minisign

// Signs folder/SHA256SUMS into folder/SHA256SUMS.minisig, for a repository served straight
// from its build folder. The serial is one more than the signature it replaces (1 for the
// first); the file is replaced atomically. False and a message naming the path.
bool signRepositorySums(const QString &folder, const minisign::SecretKey &key, const QString &repositoryName,
                        int validDays, QString *errorString);

#endif
