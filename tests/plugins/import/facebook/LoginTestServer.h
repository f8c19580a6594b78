#ifndef LOGINTESTSERVER_H
#define LOGINTESTSERVER_H

#include <QByteArray>
#include <QString>

#include "TlsTestServer.h"

// Stands in for the service over HTTPS: "/oauth/authorize" on the authorisation
// host answers a login page whose form posts to "/login", which redirects to the
// login-success page of the web host with the outcome the test chose.
class LoginTestServer : public TlsTestServer {
  Q_OBJECT

public:
  enum class Outcome { Grant, Refuse, EmptyToken };

  LoginTestServer(const QByteArray &authHost, const QByteArray &webHost, QObject *parent = nullptr);

  // Listens on 127.0.0.1:443 with the given PEM certificate and key.
  bool start(const QString &certificatePath, const QString &keyPath, QString *error);
  // Presents another certificate to the connections that follow.
  bool useCertificate(const QString &certificatePath, const QString &keyPath, QString *error);

  void setOutcome(Outcome outcome) { _outcome = outcome; }
  // The token of the last granted login; a fresh random one for each login.
  QString lastIssuedToken() const { return _lastIssuedToken; }

  static QByteArray loginSuccessUrl(const QByteArray &webHost);

private:
  QByteArray answer(const Request &request);

  QByteArray _authHost;
  QByteArray _webHost;
  Outcome _outcome = Outcome::Grant;
  QString _lastIssuedToken;
};

#endif
