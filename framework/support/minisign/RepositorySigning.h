#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>

namespace minisign {

class SecretKey;

// The publishing tools' side: open a secret key file, asking for the password only when the
// key is protected, and sign a repository's SHA256SUMS with the repository comment.
std::shared_ptr<SecretKey> openSecretKey(const QString &path, const std::function<QByteArray()> &password,
                                         QString *error);

// One line of standard input without its line end, read straight from the C stream so that
// nothing after it is swallowed; wiped by the caller.
QByteArray passwordFromStandardInput();

// The four-line SHA256SUMS.minisig for text.
bool signRepositoryList(const SecretKey &key, const QByteArray &text, const QString &repository, qint64 serial,
                        const QDateTime &signedAt, int validDays, QByteArray *signatureFile, QString *error);

} // namespace minisign
