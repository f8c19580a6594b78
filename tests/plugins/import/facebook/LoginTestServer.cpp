/*
 * Plays both hosts of an OAuth login in one TLS server, telling them apart by the request's host.
 * The authorize page on the first host posts a form to /login, which redirects to the success page
 * on the second host with the result chosen by _outcome in the URL. The constructor installs
 * answer() as the handler, and start() loads the certificate before it listens.
 */
#include "LoginTestServer.h"

#include <QUuid>

namespace {

// Enough for the pages of these tests; anything bigger is not a request of ours.
const int maximumRequestSize = 64 * 1024;

// Builds a complete HTTP/1.1 response. Every line in extraHeaders must bring its own CRLF, as the
// Location header below does; the length is counted in bytes of the body.
QByteArray response(const QByteArray &status, const QByteArray &extraHeaders, const QByteArray &body,
                    const QByteArray &contentType = "text/html; charset=utf-8") {
  return "HTTP/1.1 " + status + "\r\n" + extraHeaders + "Content-Type: " + contentType +
         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

LoginTestServer::LoginTestServer(const QByteArray &authHost, const QByteArray &webHost, QObject *parent)
    : TlsTestServer(Behaviour::Respond, TlsIdentity(), parent), _authHost(authHost), _webHost(webHost) {
  // Matches the "Connection: close" header that response() sends.
  setCloseAfterAnswer(true);
  setMaximumRequestSize(maximumRequestSize);
  setHandler([this](const Request &request) { return answer(request); });
}

QByteArray LoginTestServer::loginSuccessUrl(const QByteArray &webHost) {
  return "https://" + webHost + "/connect/login_success.html";
}

bool LoginTestServer::start(const QString &certificatePath, const QString &keyPath, QString *error) {
  if (!useCertificate(certificatePath, keyPath, error))
    return false;
  // The URLs built here carry no port, so the browser goes to 443, the HTTPS default.
  if (!listen(QHostAddress::LocalHost, 443)) {
    *error = QStringLiteral("cannot listen on 127.0.0.1:443: %1").arg(errorString());
    return false;
  }
  return true;
}

// The new identity is set only once it has proved valid, so a failed call leaves the previous one
// in place.
bool LoginTestServer::useCertificate(const QString &certificatePath, const QString &keyPath, QString *error) {
  const TlsIdentity identity = TlsIdentity::load(certificatePath, keyPath);
  if (!identity.isValid()) {
    *error = QStringLiteral("%1 or %2 holds no PEM certificate or key").arg(certificatePath, keyPath);
    return false;
  }
  setIdentity(identity);
  return true;
}

QByteArray LoginTestServer::answer(const Request &request) {
  // The query is cut off, so /oauth/authorize matches whatever parameters the client adds.
  const QByteArray path = request.target.split('?').value(0);
  if (request.host == _authHost && request.method == "GET" && path == "/oauth/authorize") {
    // The page offers two ways on: the form, which leads to /login, and a link that goes directly
    // to the success URL with a token this server never issued. Inside the href, &amp; stands for
    // a plain &.
    return response("200 OK", QByteArray(),
                    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Log in</title></head>"
                    "<body style=\"font-family: sans-serif; margin: 24px\">"
                    "<h2>Example social network</h2>"
                    "<p>Log in to let Orvia read your friends network.</p>"
                    "<form id=\"loginForm\" method=\"post\" action=\"/login\">"
                    "<p>E-mail <input id=\"email\" name=\"email\" value=\"alice@example.test\"></p>"
                    "<p><button id=\"login\" type=\"submit\" style=\"font-size: 18px\">Log in</button></p>"
                    "</form>"
                    "<p><a id=\"elsewhere\" href=\"" +
                        loginSuccessUrl(_webHost) +
                        "#access_token=FromAClickedLink&amp;expires_in=60\">Already logged in elsewhere?</a></p>"
                        "</body></html>");
  }
  // The posted fields are not looked at; _outcome alone decides the result.
  if (request.host == _authHost && request.method == "POST" && path == "/login") {
    QByteArray location = loginSuccessUrl(_webHost);
    switch (_outcome) {
    case Outcome::Grant:
      // A new UUID makes each token unique: seven fixed characters and 32 hex digits. It is
      // remembered so that it can be compared with what the client picked up; the other outcomes
      // leave it unchanged.
      _lastIssuedToken = QStringLiteral("EAAtest") + QUuid::createUuid().toString(QUuid::Id128);
      location += "#access_token=" + _lastIssuedToken.toLatin1() + "&expires_in=3600";
      break;
    case Outcome::Refuse:
      // A refusal travels in the query, while tokens travel in the fragment after '#'.
      location += "?error_reason=user_denied&error=access_denied&error_description=Permissions+error.";
      break;
    case Outcome::EmptyToken:
      location += "#access_token=&expires_in=3600";
      break;
    }
    // The browser follows with a GET to the web host but does not send the fragment, so the token
    // can be read only on the client side.
    return response("302 Found", "Location: " + location + "\r\n", QByteArray());
  }
  if (request.host == _webHost && request.method == "GET" && path == "/connect/login_success.html")
    return response("200 OK", QByteArray(), "<!DOCTYPE html><html><body><p>Success</p></body></html>");
  // Also reached by a known path with the wrong host or method.
  return response("404 Not Found", QByteArray(), "not found", "text/plain");
}
