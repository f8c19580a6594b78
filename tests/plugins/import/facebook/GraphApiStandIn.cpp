/*
 * Runs a Python server as a child process and talks to it only through files in a temporary
 * folder. start() writes the picture and a first scenario, launches the script with all the paths,
 * and waits for its ready file. After that, setScenario() swaps the scenario file and empties the
 * log, and requests() reads back what the server has logged. friends() and account() build JSON
 * for scenarios.
 */
#include "GraphApiStandIn.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>

bool GraphApiStandIn::start(QString *error) {
  const QString certificate = qEnvironmentVariable("ORVIA_TEST_TLS_CERT");
  const QString key = qEnvironmentVariable("ORVIA_TEST_TLS_KEY");
  // The two variables come from the surrounding test environment; without them or the folder,
  // nothing is launched.
  if (certificate.isEmpty() || key.isEmpty() || !_work.isValid()) {
    *error = QStringLiteral("no test certificate (run through tests/support/private-network) or no work folder");
    return false;
  }
  // A small picture with some structure, so that a truncated copy would not decode.
  QImage picture(40, 30, QImage::Format_RGB32);
  picture.fill(Qt::white);
  QPainter painter(&picture);
  painter.fillRect(5, 5, 20, 10, Qt::darkBlue);
  painter.drawEllipse(18, 8, 15, 15);
  // Painting must be finished before the image is saved.
  painter.end();
  // The buffer writes straight into _jpeg, which later serves both the file for the server and
  // jpeg() for comparisons.
  QBuffer buffer(&_jpeg);
  buffer.open(QIODevice::WriteOnly);
  if (!picture.save(&buffer, "JPEG", 80)) {
    *error = QStringLiteral("Qt cannot write a JPEG");
    return false;
  }
  const QString jpegPath = _work.filePath(QStringLiteral("avatar.jpg"));
  QFile jpegFile(jpegPath);
  if (!jpegFile.open(QIODevice::WriteOnly) || jpegFile.write(_jpeg) != _jpeg.size()) {
    *error = QStringLiteral("cannot write %1").arg(jpegPath);
    return false;
  }
  // Flushes the picture to disk before another process opens it.
  jpegFile.close();
  // Must come before the launch, so that the scenario and log files exist when the script starts.
  if (!setScenario(QJsonObject{{"account", account()}, {"friends", friends(3)}}))
    return false;

  const QString ready = _work.filePath(QStringLiteral("ready"));
  if (!_process.start(QStringLiteral(ORVIA_TEST_PYTHON_PROGRAM),
                      {QStringLiteral(GRAPH_API_STAND_IN_SCRIPT), "--port", QString::number(port), "--cert",
                       certificate, "--key", key, "--jpeg", jpegPath, "--scenario",
                       _work.filePath(QStringLiteral("scenario.json")), "--log",
                       _work.filePath(QStringLiteral("requests.log")), "--ready", ready})) {
    *error = QStringLiteral("cannot start the Graph API stand-in: %1").arg(_process.errorString());
    return false;
  }
  // A started process is not yet a listening one; the ready file is the signal that requests may
  // be sent.
  if (!_process.waitUntil([&ready] { return QFile::exists(ready); })) {
    *error = QStringLiteral("the Graph API stand-in did not start listening");
    return false;
  }
  return true;
}

// Takes the object by value, so the added id does not reach the caller's copy.
bool GraphApiStandIn::setScenario(QJsonObject scenario) {
  // Ids run 1, 2, 3 and so on, so two scenarios with equal content still differ in the file.
  scenario.insert(QStringLiteral("id"), ++_scenarioId);
  QFile log(_work.filePath(QStringLiteral("requests.log")));
  if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  log.close();
  // Written aside and renamed: the server never reads half a scenario.
  const QString path = _work.filePath(QStringLiteral("scenario.json"));
  QFile file(path + QStringLiteral(".new"));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(QJsonDocument(scenario).toJson()) < 0)
    return false;
  file.close();
  // QFile::rename() refuses to replace an existing file, so the old scenario has to go first.
  QFile::remove(path);
  return QFile::rename(file.fileName(), path);
}

QList<QJsonObject> GraphApiStandIn::requests() const {
  QList<QJsonObject> result;
  QFile log(_work.filePath(QStringLiteral("requests.log")));
  if (!log.open(QIODevice::ReadOnly))
    return result;
  // The log holds one JSON object per line; the empty piece after the last newline is skipped.
  for (const QByteArray &line : log.readAll().split('\n'))
    if (!line.trimmed().isEmpty())
      result << QJsonDocument::fromJson(line).object();
  return result;
}

// Names repeat after four entries, but the number keeps them distinct: i = 7 gives id
// 100000000000007 and the fourth name followed by 7. A count of zero gives an empty array.
QJsonArray GraphApiStandIn::friends(int count) {
  static const QStringList names{QStringLiteral("Zo\u00eb \u00c5ngstr\u00f6m"), QStringLiteral("\u674e\u5c0f\u9f8d"),
                                 QStringLiteral("Ma\u00eblle O'Brien"), QStringLiteral("J\u00f6rg \"JJ\" Smith")};
  QJsonArray result;
  for (int i = 0; i < count; ++i)
    result.append(QJsonObject{{"id", QStringLiteral("1000000000%1").arg(i, 5, 10, QLatin1Char('0'))},
                              {"name", QStringLiteral("%1 %2").arg(names[i % names.size()]).arg(i)}});
  return result;
}

QJsonObject GraphApiStandIn::account() {
  return QJsonObject{{"id", "4"}, {"name", QStringLiteral("Ad\u00e9la\u00efde Account")}};
}
