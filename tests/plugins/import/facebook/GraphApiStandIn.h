#ifndef GRAPHAPISTANDIN_H
#define GRAPHAPISTANDIN_H

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "ProcessRunner.h"

// Runs graph_api_stand_in.py (the service's Graph API and picture host over
// HTTPS on 127.0.0.1) for one test program inside tests/support/private-network,
// and gives the test its scenario and request log.
class GraphApiStandIn {
public:
  static constexpr int port = 8443;
  static QString apiHost() { return QStringLiteral("graph.example.test"); }
  static QString pictureHost() { return QStringLiteral("pictures.example.test"); }

  GraphApiStandIn() = default;
  GraphApiStandIn(const GraphApiStandIn &) = delete;
  GraphApiStandIn &operator=(const GraphApiStandIn &) = delete;

  // Starts the server with the certificate of tests/support/private-network and a JPEG made here.
  bool start(QString *error);
  // The next requests are answered after this scenario; the request log starts empty.
  bool setScenario(QJsonObject scenario);
  // The requests logged since the last setScenario(), in arrival order.
  QList<QJsonObject> requests() const;
  // The picture every avatar request is answered with.
  QByteArray jpeg() const { return _jpeg; }

  // count friends with names beyond ASCII, ids "100000000000000" + i.
  static QJsonArray friends(int count);
  static QJsonObject account();

private:
  QTemporaryDir _work;
  orvtest::BackgroundProcess _process;
  QByteArray _jpeg;
  int _scenarioId = 0;
};

#endif
