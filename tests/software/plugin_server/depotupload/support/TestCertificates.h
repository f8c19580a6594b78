#ifndef TESTCERTIFICATES_H
#define TESTCERTIFICATES_H

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// A certificate and its private key, made with the openssl command.
struct TlsIdentity {
  QSslCertificate certificate;
  QSslKey key;
  QString certificatePath;
  QString keyPath;

  bool isValid() const { return !certificate.isNull() && !key.isNull(); }
};

// A fresh self-signed CA in folder (nobody trusts it).
TlsIdentity makeCertificateAuthority(const QString &folder, const QString &baseName);

// A server certificate for dnsName, signed by the CA whose files are given.
TlsIdentity issueServerCertificate(const QString &folder, const QString &baseName, const QString &dnsName,
                                   const QString &caCertificatePath, const QString &caKeyPath);

#endif
