#ifndef LOGINTESTSERVER_H
#define LOGINTESTSERVER_H

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

class QSslSocket;

// Stands in for the service over HTTPS: "/oauth/authorize" on the authorisation
// host answers a login page whose form posts to "/login", which redirects to the
// login-success page of the web host with the outcome the test chose.
class LoginTestServer : public QTcpServer {
  Q_OBJECT

public:
  enum class Outcome { Grant, Refuse, EmptyToken };

  struct Request {
    QByteArray host;
    QByteArray method;
    QByteArray target;
    QByteArray body;
  };

  LoginTestServer(const QByteArray &authHost, const QByteArray &webHost, QObject *parent = nullptr);

  // Listens on 127.0.0.1:443 with the given PEM certificate and key.
  bool start(const QString &certificatePath, const QString &keyPath, QString *error);
  // Presents another certificate to the connections that follow.
  bool useCertificate(const QString &certificatePath, const QString &keyPath, QString *error);

  void setOutcome(Outcome outcome) { _outcome = outcome; }
  // The token of the last granted login; a fresh random one for each login.
  QString lastIssuedToken() const { return _lastIssuedToken; }
  const QList<Request> &requests() const { return _requests; }
  int connectionsAccepted() const { return _connectionsAccepted; }
  void clearRequests() {
    _requests.clear();
    _connectionsAccepted = 0;
  }

  static QByteArray loginSuccessUrl(const QByteArray &webHost);

protected:
  void incomingConnection(qintptr socketDescriptor) override;

private:
  void readRequest(QSslSocket *socket);
  QByteArray answer(const Request &request);

  QByteArray _authHost;
  QByteArray _webHost;
  QSslCertificate _certificate;
  QSslKey _key;
  Outcome _outcome = Outcome::Grant;
  QString _lastIssuedToken;
  QList<Request> _requests;
  int _connectionsAccepted = 0;
};

#endif
