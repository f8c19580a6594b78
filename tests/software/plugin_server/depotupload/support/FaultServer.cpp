/*
 * Accepts connections and, by the chosen behaviour, ignores, resets or answers them while counting
 * what arrived. incomingConnection() sets up each socket, serve() cuts its bytes into requests,
 * and answer() sends the reply. All of it runs on signals, so nothing happens unless the owning
 * thread's event loop runs.
 */
#include "FaultServer.h"

#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <memory>

FaultServer::FaultServer(Behaviour behaviour, const TlsIdentity &identity)
    : _behaviour(behaviour), _identity(identity) {}

QByteArray FaultServer::httpResponse(int status, const QByteArray &reason, const QByteArray &body,
                                     const QList<QByteArray> &headerLines) {
  QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
  response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
  for (const QByteArray &line : headerLines)
    response += line + "\r\n";
  response += "\r\n" + body;
  return response;
}

void FaultServer::incomingConnection(qintptr descriptor) {
  // The server is the parent, which is how dropConnectionsAfter() finds the open sockets.
  auto *socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    return;
  }
  ++_connections;
  connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
  // Returns before any TLS set-up, so a client's handshake gets no reply although its bytes are
  // read.
  if (_behaviour == Behaviour::Silent) {
    connect(socket, &QIODevice::readyRead, socket, [socket] { socket->readAll(); });
    return;
  }
  if (_plainText) {
    serve(socket);
    return;
  }
  socket->setLocalCertificate(_identity.certificate);
  socket->setPrivateKey(_identity.key);
  socket->setPeerVerifyMode(QSslSocket::VerifyNone);
  connect(socket, &QSslSocket::encrypted, this, [this] { ++_handshakes; });
  connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
          [socket](const QList<QSslError> &) { socket->abort(); });
  // Connected before the handshake starts, so the first decrypted bytes already have a reader.
  serve(socket);
  socket->startServerEncryption();
}

void FaultServer::dropConnectionsAfter(int milliseconds) {
  QTimer::singleShot(milliseconds, this, [this] {
    // Stops listening first, so no new connection slips in behind the sockets dropped below.
    close();
    for (QSslSocket *socket : findChildren<QSslSocket *>())
      socket->abort();
  });
}

void FaultServer::serve(QSslSocket *socket) {
  // Per connection: bytes not yet taken as a request, and the head of the
  // request whose body is still arriving.
  auto pending = std::make_shared<QByteArray>();
  auto head = std::make_shared<QByteArray>();
  // -1 means that a head is expected next. The state is shared because the lambda captures by
  // value and must keep it from one readyRead to the next.
  auto bodyLength = std::make_shared<qint64>(-1);
  connect(socket, &QIODevice::readyRead, this, [=] {
    pending->append(socket->readAll());
    if (_behaviour == Behaviour::SilentAfterHandshake)
      return;
    // One read may bring part of a request or several at once, so the loop runs until something is
    // incomplete.
    for (;;) {
      if (*bodyLength < 0) {
        const int end = pending->indexOf("\r\n\r\n");
        if (end < 0)
          return;
        *head = pending->left(end + 4);
        pending->remove(0, end + 4);
        _requestHeads.append(*head);
        *bodyLength = 0;
        for (const QByteArray &line : head->split('\n'))
          if (line.toLower().startsWith("content-length:"))
            *bodyLength = line.mid(15).trimmed().toLongLong();
      }
      // Leaves out bytes of a following request: with 130 pending and a length of 100, 100 count.
      const qint64 available = qMin<qint64>(pending->size(), *bodyLength);
      if (_behaviour == Behaviour::ResetDuringBody && available >= _resetAfterBodyBytes) {
        _bodyBytes += available;
        socket->abort();
        return;
      }
      if (pending->size() < *bodyLength)
        return;
      const QByteArray body = pending->left(int(*bodyLength));
      pending->remove(0, int(*bodyLength));
      _bodyBytes += body.size();
      *bodyLength = -1;
      if (_respond)
        answer(socket, _respond(*head, body));
    }
  });
}

void FaultServer::answer(QSslSocket *socket, const QByteArray &response) {
  if (_trickleInterval <= 0) {
    socket->write(response);
    return;
  }
  const int headEnd = response.indexOf("\r\n\r\n") + 4;
  socket->write(response.left(headEnd));
  // Owned by the socket, so the trickle ends with the connection.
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
