#ifndef ORV_TESTS_TESTCERTIFICATES_H
#define ORV_TESTS_TESTCERTIFICATES_H

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

// A certificate and its private key (PEM files and loaded).
struct TlsIdentity {
  QSslCertificate certificate;
  QSslKey key;
  QString certificatePath;
  QString keyPath;

  bool isValid() const { return !certificate.isNull() && !key.isNull(); }

  // Loads a PEM pair (EC or RSA key); invalid when either does not load.
  static TlsIdentity load(const QString &certificatePath, const QString &keyPath);
  // The pair that the private-network wrapper names in ORVIA_TEST_TLS_CERT / _KEY, or with
  // prefix "ORVIA_TEST_UNTRUSTED_TLS" its self-signed one.
  static TlsIdentity fromEnvironment(const char *prefix = "ORVIA_TEST_TLS");
};

// The tests' CA maker (tests/support/test-ca) from C++.
// A fresh CA in folder (nobody trusts it).
TlsIdentity makeCertificateAuthority(const QString &folder, const QString &baseName);

// A server certificate for the DNS names, signed by the CA whose files are given.
TlsIdentity issueServerCertificate(const QString &folder, const QString &baseName, const QStringList &dnsNames,
                                   const QString &caCertificatePath, const QString &caKeyPath);
inline TlsIdentity issueServerCertificate(const QString &folder, const QString &baseName, const QString &dnsName,
                                          const QString &caCertificatePath, const QString &caKeyPath) {
  return issueServerCertificate(folder, baseName, QStringList{dnsName}, caCertificatePath, caKeyPath);
}

#endif
