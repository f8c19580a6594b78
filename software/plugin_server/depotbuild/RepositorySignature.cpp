/*
 * Signs a repository's checksum list and stores the signature beside it. The old signature is read
 * first, because the new serial continues from it, and it is left alone when reading the list or
 * signing fails.
 */
#include "RepositorySignature.h"

#include <QDateTime>
#include <QFile>

#include <minisign/RepositorySigning.h>
#include <minisign/SecretKey.h>
#include <minisign/TrustedComment.h>
#include <orv/ReplacingFile.h>

bool signRepositorySums(const QString &folder, const minisign::SecretKey &key, const QString &repositoryName,
                        int validDays, QString *errorString) {
  QFile sums(folder + QStringLiteral("/SHA256SUMS"));
  if (!sums.open(QIODevice::ReadOnly)) {
    *errorString = QStringLiteral("%1: %2").arg(sums.fileName(), sums.errorString());
    return false;
  }
  const QString signaturePath = folder + QStringLiteral("/SHA256SUMS.minisig");
  QFile previous(signaturePath);
  // A previous file that cannot be opened counts as serial 0, and so does a negative result, which
  // makes the new serial 1. A previous serial of 7 gives 8. No more than 65536 bytes of the old
  // file are read.
  const qint64 serial =
      (previous.open(QIODevice::ReadOnly) ? qMax<qint64>(minisign::serialOfSignature(previous.read(65536)), 0) : 0) + 1;
  QByteArray signature;
  if (!minisign::signRepositoryList(key, sums.readAll(), repositoryName, serial, QDateTime::currentDateTimeUtc(),
                                    validDays, &signature, errorString))
    return false;
  orv::ReplacingFile out(signaturePath);
  if (!out.open() || !out.write(signature) || !out.commit()) {
    *errorString = QStringLiteral("cannot write \"%1\": %2").arg(signaturePath, out.errorString());
    return false;
  }
  return true;
}
