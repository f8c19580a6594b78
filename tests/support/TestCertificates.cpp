/*
 * Makes and loads the certificates that the TLS tests use. The two factory functions run the
 * test-ca script through runProcess, which writes PEM files into the folder, and then hand their
 * paths to TlsIdentity::load. Failures are not reported apart: they show as an identity whose
 * isValid() is false.
 */
#include "TestCertificates.h"

#include "ProcessRunner.h"

#include <QFile>

namespace {

bool testCa(const QStringList &arguments) {
  return orvtest::runProcess(QStringLiteral(ORVIA_TEST_SUPPORT_DIR "/test-ca"), arguments).succeeded();
}

QString pem(const QString &folder, const QString &baseName, const char *suffix) {
  return folder + QLatin1Char('/') + baseName + QLatin1String(suffix);
}

} // namespace

TlsIdentity TlsIdentity::load(const QString &certificatePath, const QString &keyPath) {
  TlsIdentity identity;
  identity.certificatePath = certificatePath;
  identity.keyPath = keyPath;
  QFile certificate(certificatePath);
  QFile key(keyPath);
  // A file that does not open leaves its member null, which isValid() checks.
  if (certificate.open(QIODevice::ReadOnly))
    identity.certificate = QSslCertificate(certificate.readAll(), QSsl::Pem);
  if (key.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = key.readAll();
    // QSslKey must be told the algorithm and stays null when the key is of another kind, so EC is
    // tried first and RSA second on the same bytes.
    identity.key = QSslKey(bytes, QSsl::Ec, QSsl::Pem);
    if (identity.key.isNull())
      identity.key = QSslKey(bytes, QSsl::Rsa, QSsl::Pem);
  }
  return identity;
}

TlsIdentity TlsIdentity::fromEnvironment(const char *prefix) {
  const QByteArray name(prefix);
  // An unset variable gives an empty path, which load turns into an invalid identity.
  return load(qEnvironmentVariable(name + "_CERT"), qEnvironmentVariable(name + "_KEY"));
}

TlsIdentity makeCertificateAuthority(const QString &folder, const QString &baseName) {
  if (!testCa({QStringLiteral("ca"), folder, baseName}))
    return TlsIdentity();
  return TlsIdentity::load(pem(folder, baseName, ".pem"), pem(folder, baseName, ".key"));
}

TlsIdentity issueServerCertificate(const QString &folder, const QString &baseName, const QStringList &dnsNames,
                                   const QString &caCertificatePath, const QString &caKeyPath) {
  // The names come last because their number varies.
  if (!testCa(QStringList{QStringLiteral("issue"), folder, baseName, caCertificatePath, caKeyPath} + dnsNames))
    return TlsIdentity();
  return TlsIdentity::load(pem(folder, baseName, ".pem"), pem(folder, baseName, ".key"));
}
