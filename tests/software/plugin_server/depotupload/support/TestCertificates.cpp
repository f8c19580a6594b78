/*
 * Makes short-lived test certificates by running the openssl command and loading the PEM files it
 * leaves in the given folder. A CA comes first, since a server certificate is signed with the CA's
 * files. Failure is reported as an identity whose isValid() is false.
 */
#include "TestCertificates.h"

#include <QFile>
#include <QProcess>

namespace {

// True only for a normal exit with code 0 within 30 seconds; a program that cannot be started also
// gives false. The null device as input keeps openssl from waiting at a prompt.
bool openssl(const QStringList &arguments) {
  QProcess process;
  process.setStandardInputFile(QProcess::nullDevice());
  process.start(QStringLiteral("openssl"), arguments);
  return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A file that does not open leaves its part null, which isValid() then shows. The key is read as
// an elliptic-curve key, so this must stay in step with EcKey.
TlsIdentity load(const QString &certificatePath, const QString &keyPath) {
  TlsIdentity identity;
  identity.certificatePath = certificatePath;
  identity.keyPath = keyPath;
  QFile certificate(certificatePath);
  QFile key(keyPath);
  if (certificate.open(QIODevice::ReadOnly))
    identity.certificate = QSslCertificate(certificate.readAll(), QSsl::Pem);
  if (key.open(QIODevice::ReadOnly))
    identity.key = QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem);
  return identity;
}

// Shared by both kinds of certificate. -nodes leaves the key file unencrypted, so load() can read
// it without a passphrase.
const QStringList EcKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

} // namespace

TlsIdentity makeCertificateAuthority(const QString &folder, const QString &baseName) {
  const QString certificate = folder + QLatin1Char('/') + baseName + QStringLiteral(".pem");
  const QString key = folder + QLatin1Char('/') + baseName + QStringLiteral(".key");
  if (!openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + EcKey +
               QStringList{QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate,
                           QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                           QStringLiteral("/CN=") + baseName, QStringLiteral("-addext"),
                           QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                           QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}))
    return TlsIdentity();
  return load(certificate, key);
}

// Works in two steps: a request with a new key, then its signing by the CA. All the files are
// named after baseName, so a second certificate in the same folder needs another name or it
// overwrites the first.
TlsIdentity issueServerCertificate(const QString &folder, const QString &baseName, const QString &dnsName,
                                   const QString &caCertificatePath, const QString &caKeyPath) {
  const QString certificate = folder + QLatin1Char('/') + baseName + QStringLiteral(".pem");
  const QString key = folder + QLatin1Char('/') + baseName + QStringLiteral(".key");
  const QString request = folder + QLatin1Char('/') + baseName + QStringLiteral(".csr");
  const QString extensions = folder + QLatin1Char('/') + baseName + QStringLiteral(".ext");
  QFile extensionFile(extensions);
  if (!extensionFile.open(QIODevice::WriteOnly))
    return TlsIdentity();
  // Clients match the host name against subjectAltName, so the common name alone would not do. The
  // extensions are handed over at the signing step through this file.
  extensionFile.write("subjectAltName=DNS:" + dnsName.toUtf8() +
                      "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // Writes out the buffered text before openssl reads the file.
  extensionFile.close();
  // Signing is skipped when the request fails. The serial file goes into folder too, so nothing is
  // written beside the CA's own files.
  if (!openssl(QStringList{QStringLiteral("req")} + EcKey +
               QStringList{QStringLiteral("-keyout"), key, QStringLiteral("-out"), request,
                           QStringLiteral("-subj"), QStringLiteral("/CN=") + dnsName}) ||
      !openssl(QStringList{QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                           QStringLiteral("-CA"), caCertificatePath, QStringLiteral("-CAkey"), caKeyPath,
                           QStringLiteral("-CAcreateserial"), QStringLiteral("-CAserial"),
                           folder + QLatin1Char('/') + baseName + QStringLiteral(".srl"), QStringLiteral("-out"),
                           certificate, QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                           extensions}))
    return TlsIdentity();
  return load(certificate, key);
}
