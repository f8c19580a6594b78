#ifndef ORV_TESTS_TLSTESTSERVER_H
#define ORV_TESTS_TLSTESTSERVER_H

#include <QByteArray>
#include <QList>
#include <QTcpServer>

#include <functional>

#include "TestCertificates.h"

class QSslSocket;

// A small HTTPS (or plain HTTP) server served from the test's own event loop:
// answers requests through a handler, or misbehaves on purpose.
class TlsTestServer : public QTcpServer {
  Q_OBJECT

public:
  enum class Behaviour {
    // Accepts the connection, reads everything, never writes a byte (no TLS either).
    Silent,
    // Completes the TLS handshake, then never answers.
    SilentAfterHandshake,
    // Answers every complete request through the handler.
    Respond,
    // Drops the connection at once after resetAfterBodyBytes bytes of a request body.
    ResetDuringBody,
  };

  struct Request {
    QByteArray head;
    QByteArray method;
    QByteArray target;
    // Lower case, without the port.
    QByteArray host;
    QByteArray body;
  };
  using Handler = std::function<QByteArray(const Request &request)>;
  using Responder = std::function<QByteArray(const QByteArray &head, const QByteArray &body)>;

  explicit TlsTestServer(Behaviour behaviour = Behaviour::Respond, const TlsIdentity &identity = TlsIdentity(),
                         QObject *parent = nullptr);

  void setHandler(Handler handler) { _handler = std::move(handler); }
  void setResponder(Responder respond);
  // Presents another certificate to the connections that follow.
  void setIdentity(const TlsIdentity &identity) { _identity = identity; }
  // Plain HTTP instead of TLS (for a site on port 80).
  void setPlainText(bool plain) { _plainText = plain; }
  // One request per connection: answer, then close (and ignore what else comes).
  void setCloseAfterAnswer(bool close) { _closeAfterAnswer = close; }
  // A head or body larger than this drops the connection (0: no limit).
  void setMaximumRequestSize(qint64 bytes) { _maximumRequestSize = bytes; }
  // A watchdog for tests of the client's own time-outs: after milliseconds every
  // connection is dropped, so that a client without a time-out still comes back
  // (and the test fails on the time it took instead of hanging).
  void dropConnectionsAfter(int milliseconds);
  void setResetAfterBodyBytes(qint64 bytes) { _resetAfterBodyBytes = bytes; }
  // Sends an answer's head at once and its body one byte every interval
  // milliseconds (0: all at once).
  void setTrickleInterval(int milliseconds) { _trickleInterval = milliseconds; }
  // Holds the answer to a request back for the milliseconds this gives (0: at once);
  // not for use with setCloseAfterAnswer.
  void setAnswerDelay(std::function<int(const Request &request)> delay) { _answerDelay = std::move(delay); }

  int connections() const { return _connections; }
  int handshakes() const { return _handshakes; }
  const QList<QByteArray> &requestHeads() const { return _requestHeads; }
  const QList<Request> &requests() const { return _requests; }
  qint64 bodyBytes() const { return _bodyBytes; }
  // Forgets the requests and connections so far.
  void clearRequests();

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
  Handler _handler;
  std::function<int(const Request &)> _answerDelay;
  qint64 _resetAfterBodyBytes = 65536;
  qint64 _maximumRequestSize = 0;
  int _trickleInterval = 0;
  bool _plainText = false;
  bool _closeAfterAnswer = false;
  int _connections = 0;
  int _handshakes = 0;
  QList<QByteArray> _requestHeads;
  QList<Request> _requests;
  qint64 _bodyBytes = 0;
};

#endif
