#ifndef FAULTSERVER_H
#define FAULTSERVER_H

#include <QByteArray>
#include <QList>
#include <QTcpServer>

#include <functional>

#include "TestCertificates.h"

class QSslSocket;

// A small misbehaving server on a loopback address of the test's namespace,
// served from the test's own event loop.
class FaultServer : public QTcpServer {
  Q_OBJECT

public:
  enum class Behaviour {
    // Accepts the connection, reads everything, never writes a byte (no TLS either).
    Silent,
    // Completes the TLS handshake, then never answers.
    SilentAfterHandshake,
    // Answers every complete request with respond(head, body).
    Respond,
    // Drops the connection at once after resetAfterBodyBytes bytes of a request body.
    ResetDuringBody,
  };
  using Responder = std::function<QByteArray(const QByteArray &head, const QByteArray &body)>;

  FaultServer(Behaviour behaviour, const TlsIdentity &identity = TlsIdentity());

  void setResponder(Responder respond) { _respond = std::move(respond); }
  // Plain HTTP instead of TLS (for the published site on port 80).
  void setPlainText(bool plain) { _plainText = plain; }
  // A watchdog for tests of the client's own time-outs: after milliseconds every
  // connection is dropped, so that a client without a time-out still comes back
  // (and the test fails on the time it took instead of hanging).
  void dropConnectionsAfter(int milliseconds);
  void setResetAfterBodyBytes(qint64 bytes) { _resetAfterBodyBytes = bytes; }
  // Sends an answer's head at once and its body one byte every interval
  // milliseconds (0: all at once).
  void setTrickleInterval(int milliseconds) { _trickleInterval = milliseconds; }

  int connections() const { return _connections; }
  int handshakes() const { return _handshakes; }
  const QList<QByteArray> &requestHeads() const { return _requestHeads; }
  qint64 bodyBytes() const { return _bodyBytes; }

  // A complete answer: status line, Content-Length, the extra header lines, body.
  static QByteArray httpResponse(int status, const QByteArray &reason, const QByteArray &body,
                                 const QList<QByteArray> &headerLines = {});

protected:
  void incomingConnection(qintptr descriptor) override;

private:
  void serve(QSslSocket *socket);
  void answer(QSslSocket *socket, const QByteArray &response);

  Behaviour _behaviour;
  TlsIdentity _identity;
  Responder _respond;
  qint64 _resetAfterBodyBytes = 65536;
  int _trickleInterval = 0;
  bool _plainText = false;
  int _connections = 0;
  int _handshakes = 0;
  QList<QByteArray> _requestHeads;
  qint64 _bodyBytes = 0;
};

#endif
