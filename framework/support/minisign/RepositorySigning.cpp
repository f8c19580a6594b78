/*
 * Opens secret keys and signs repository lists with them. openSecretKey() returns a key only once
 * it is loaded and unlocked, otherwise null with the reason in error; signRepositoryList() takes
 * such a key and builds the signature file.
 */
#include "RepositorySigning.h"

#include "SecretKey.h"
#include "Signer.h"
#include "TrustedComment.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace minisign {

std::shared_ptr<SecretKey> openSecretKey(const QString &path, const std::function<QByteArray()> &password,
                                         QString *error) {
  auto key = std::make_shared<SecretKey>();
  if (!key->load(path)) {
    *error = key->errorString();
    return nullptr;
  }
  if (key->needsPassword()) {
    QByteArray secret = password();
    const bool ok = key->unlock(secret);
    // Wiped before the result is looked at, so the password is cleared on success and failure
    // alike.
    sodium_memzero(secret.data(), size_t(secret.size()));
    if (!ok) {
      *error = key->errorString();
      return nullptr;
    }
  }
  return key;
}

QByteArray passwordFromStandardInput() {
  char line[1024];
  QByteArray password;
  // Takes at most 1023 bytes. End of input gives an empty password, not an error.
  if (std::fgets(line, sizeof line, stdin)) {
    size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
      --length;
    password = QByteArray(line, int(length));
  }
  sodium_memzero(line, sizeof line);
  return password;
}

bool signRepositoryList(const SecretKey &key, const QByteArray &text, const QString &repository, qint64 serial,
                        const QDateTime &signedAt, int validDays, QByteArray *signatureFile, QString *error) {
  Signer signer(key);
  Signature signature;
  // The serial and validity go into the signed comment, where SignedIndex::verify() looks for
  // serial and expiry.
  if (!signer.sign(text, repositoryComment(repository, serial, signedAt, validDays).text(), &signature)) {
    *error = signer.errorString();
    return false;
  }
  *signatureFile = signature.fileText();
  return true;
}

} // namespace minisign
