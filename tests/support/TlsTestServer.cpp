/*
 * Plays the server side of HTTP for client tests, with or without TLS. incomingConnection prepares
 * a socket according to the behaviour, and serve cuts the arriving bytes into requests, records
 * them and passes them to the handler, whose bytes answer sends at once or in a trickle. All of it
 * runs in signal handlers and timers, so the test must keep an event loop running. Settings are
 * members read as connections and requests come in, so most changes also reach connections already
 * open.
 */
#include "TlsTestServer.h"

#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <memory>

namespace {

// Request line and the Host and Content-Length headers of a head.
void parseHead(TlsTestServer::Request &request, qint64 &contentLength) {
  // Splitting at the newline leaves a carriage return on each line, which trimmed() removes.
  // value() gives an empty array for a missing part, so a malformed request line yields empty
  // fields.
  const QList<QByteArray> lines = request.head.split('\n');
  const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
  request.method = requestLine.value(0);
  request.target = requestLine.value(1);
  contentLength = 0;
  for (int i = 1; i < lines.size(); ++i) {
    const int colon = lines.at(i).indexOf(':');
    if (colon < 0)
      continue;
    // Cut at the first colon only: "Host: LocalHost:8443" gives the name "host" and the value
    // "LocalHost:8443", which is stored as "localhost". A length that is not a number reads as 0.
    const QByteArray name = lines.at(i).left(colon).trimmed().toLower();
    const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
    if (name == "host")
      request.host = value.toLower().split(':').value(0);
    else if (name == "content-length")
      contentLength = value.toLongLong();
  }
}

} // namespace

TlsTestServer::TlsTestServer(Behaviour behaviour, const TlsIdentity &identity, QObject *parent)
    : QTcpServer(parent), _behaviour(behaviour), _identity(identity) {}

void TlsTestServer::setResponder(Responder respond) {
  // Wraps the two-argument form in a Handler, replacing any handler set before.
  _handler = [respond](const Request &request) { return respond(request.head, request.body); };
}

void TlsTestServer::clearRequests() {
  // The handshake and body byte counts run on.
  _requests.clear();
  _requestHeads.clear();
  _connections = 0;
}

QByteArray TlsTestServer::httpResponse(int status, const QByteArray &reason, const QByteArray &body,
                                       const QList<QByteArray> &headerLines) {
  QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
  // Counted from the body, so headerLines must not bring a Content-Length of their own, nor line
  // ends.
  response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  for (const QByteArray &line : headerLines)
    response += line + "\r\n";
  response += "\r\n" + body;
  return response;
}

void TlsTestServer::incomingConnection(qintptr descriptor) {
  // As children of the server the sockets can be found by dropConnectionsAfter, and they go when
  // the server goes.
  auto *socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    return;
  }
  ++_connections;
  connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  if (_behaviour == Behaviour::Silent) {
    // Reads and discards without starting TLS, so a TLS client waits in its handshake.
    connect(socket, &QIODevice::readyRead, socket, [socket] { socket->readAll(); });
    return;
  }
  if (_plainText) {
    serve(socket);
    return;
  }
  socket->setLocalCertificate(_identity.certificate);
  socket->setPrivateKey(_identity.key);
  // Asks the client for no certificate.
  socket->setPeerVerifyMode(QSslSocket::VerifyNone);
  connect(socket, &QSslSocket::encrypted, this, [this] { ++_handshakes; });
  connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
          [socket](const QList<QSslError> &) { socket->abort(); });
  // Connected before the handshake starts, so that no decrypted bytes arrive unheard.
  serve(socket);
  socket->startServerEncryption();
}

void TlsTestServer::dropConnectionsAfter(int milliseconds) {
  QTimer::singleShot(milliseconds, this, [this] {
    // Stops listening first, so that no new connection follows the ones dropped here.
    close();
    for (QSslSocket *socket : findChildren<QSslSocket *>())
      socket->abort();
  });
}

void TlsTestServer::serve(QSslSocket *socket) {
  // Per connection: bytes not yet taken as a request, the request whose body is
  // still arriving, and whether the one answer of a closing connection is out.
  auto pending = std::make_shared<QByteArray>();
  auto request = std::make_shared<Request>();
  // -1 while the head is incomplete, otherwise the number of body bytes the current request needs.
  auto bodyLength = std::make_shared<qint64>(-1);
  auto answered = std::make_shared<bool>(false);
  connect(socket, &QIODevice::readyRead, this, [=] {
    pending->append(socket->readAll());
    if (_behaviour == Behaviour::SilentAfterHandshake || *answered)
      return;
    // One read may bring part of a request or several at once, so this goes on until the bytes run
    // out.
    for (;;) {
      if (*bodyLength < 0) {
        const int end = pending->indexOf("\r\n\r\n");
        if (end < 0) {
          if (_maximumRequestSize > 0 && pending->size() > _maximumRequestSize)
            socket->abort();
          return;
        }
        *request = Request();
        // The 4 bytes of the blank line stay with the head.
        request->head = pending->left(end + 4);
        pending->remove(0, end + 4);
        _requestHeads.append(request->head);
        parseHead(*request, *bodyLength);
        // A negative length from the client would be taken for the -1 that marks a missing head.
        if (*bodyLength < 0 || (_maximumRequestSize > 0 && *bodyLength > _maximumRequestSize)) {
          socket->abort();
          return;
        }
      }
      // Leaves out bytes that already belong to the next request. With the default of 65536, a
      // body of 100000 bytes is cut off once that many are here, and its request appears in
      // requestHeads() but not in requests(); a body of 1000 bytes is answered as usual.
      const qint64 available = qMin<qint64>(pending->size(), *bodyLength);
      if (_behaviour == Behaviour::ResetDuringBody && available >= _resetAfterBodyBytes) {
        _bodyBytes += available;
        socket->abort();
        return;
      }
      if (pending->size() < *bodyLength)
        return;
      request->body = pending->left(int(*bodyLength));
      pending->remove(0, int(*bodyLength));
      _bodyBytes += request->body.size();
      *bodyLength = -1;
      // Recorded before the handler runs, so the handler finds the current request in requests().
      // Without a handler the request is recorded and gets no answer.
      _requests.append(*request);
      if (_handler) {
        const QByteArray response = _handler(*request);
        const int delay = _answerDelay ? _answerDelay(*request) : 0;
        if (delay > 0) {
          // The client may leave during the delay, and its socket is then deleted; the guard turns
          // null and the answer is dropped.
          QPointer<QSslSocket> guarded(socket);
          QTimer::singleShot(delay, this, [this, guarded, response] {
            if (guarded)
              answer(guarded, response);
          });
        } else {
          answer(socket, response);
        }
      }
      if (_closeAfterAnswer) {
        *answered = true;
        // Closes only after the bytes already written have gone out. Until then the flag set above
        // keeps further input from being taken as requests.
        socket->disconnectFromHost();
        return;
      }
    }
  });
}

void TlsTestServer::answer(QSslSocket *socket, const QByteArray &response) {
  if (_trickleInterval <= 0) {
    socket->write(response);
    return;
  }
  // Relies on the blank line that httpResponse puts after the headers.
  const int headEnd = response.indexOf("\r\n\r\n") + 4;
  socket->write(response.left(headEnd));
  // Owned by the socket, so the trickle ends with the connection. For a body of 3 bytes and an
  // interval of 100, the bytes go out at about 100, 200 and 300 ms, and the tick at 400 stops the
  // timer.
  auto *timer = new QTimer(socket);
  auto sent = std::make_shared<int>(headEnd);
  QPointer<QSslSocket> guarded(socket);
  connect(timer, &QTimer::timeout, socket, [=] {
    if (!guarded || *sent >= response.size()) {
      timer->stop();
      return;
    }
    guarded->write(response.mid(*sent, 1));
    ++*sent;
  });
  timer->start(_trickleInterval);
}
