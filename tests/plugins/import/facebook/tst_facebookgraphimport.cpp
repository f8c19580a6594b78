// The orvia_facebook module as the plug-in lays it out, run through the
// framework's embedded Python with real framework objects against a local
// HTTPS stand-in of the Graph API and its picture host.
// Runs only inside the private network namespace of tests/support/private-network.
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <orv/Graph.h>
#include <orv/PluginProgress.h>
#include <orv/PythonInterpreter.h>

#include <OutputCapture.h>

#include "GraphApiStandIn.h"

namespace {

// Remembers every call and answers cancel or stop from a chosen step on,
// or once that step has been reported for a while.
class RecordingProgress : public orv::PluginProgress {
public:
  // A negative stopAt means every call is answered with ORV_CONTINUE. With afterMs at 0 the chosen
  // answer is given as soon as stopAt is reported.
  explicit RecordingProgress(int stopAt = -1, orv::ProgressState answer = orv::ORV_CONTINUE, int afterMs = 0)
      : _stopAt(stopAt), _answer(answer), _afterMs(afterMs) {}

  // With stopAt 4, ORV_CANCEL and 500 ms, step 3 continues, the first step 4 starts the clock and
  // continues, and calls from step 4 on get ORV_CANCEL once 500 ms have passed. The answer then
  // repeats on later calls, which are still recorded, so a caller that ignores it is found out.
  orv::ProgressState progress(int step, int maxStep) override {
    orv::PluginProgress::progress(step, maxStep);
    steps << qMakePair(step, maxStep);
    if (_stopAt < 0 || step < _stopAt)
      return orv::ORV_CONTINUE;
    // A QElapsedTimer is invalid until started, so this keeps the moment of the first report
    // instead of restarting on each call.
    if (!reached.isValid())
      reached.start();
    if (reached.elapsed() < _afterMs)
      return orv::ORV_CONTINUE;
    if (!answered.isValid())
      answered.start();
    return _answer;
  }
  void setComment(const std::string &comment) override {
    orv::PluginProgress::setComment(comment);
    comments << QString::fromStdString(comment);
  }
  void setError(const std::string &error) override {
    orv::PluginProgress::setError(error);
    errors << QString::fromStdString(error);
  }

  // Pairs of step and maximum, in the order reported.
  QList<QPair<int, int>> steps;
  QStringList comments;
  QStringList errors;
  // Started when stopAt was first reported, and when the answer was first given.
  QElapsedTimer reached;
  QElapsedTimer answered;

private:
  int _stopAt;
  orv::ProgressState _answer;
  int _afterMs;
};

QByteArray bearerHash(const QByteArray &token) {
  return QCryptographicHash::hash("Bearer " + token, QCryptographicHash::Sha256).toHex();
}

} // namespace

// Lets the enumeration travel through QVariant as a test data column. The macro has to stand at
// global scope, hence outside the unnamed namespace.
Q_DECLARE_METATYPE(orv::ProgressState)

class FacebookGraphImportTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase();
  void importsTheServedNetwork_data();
  void importsTheServedNetwork();
  void honoursCancelAndStop_data();
  void honoursCancelAndStop();
  void hearsCancelWhilePicturesTrickle();
  void reportsFailures_data();
  void reportsFailures();
  void temporaryFolder_data();
  void temporaryFolder();

private:
  // What one import leaves behind: its return value, everything printed on both output streams,
  // the error text held by the interpreter, and the duration of the call alone.
  struct Run {
    bool result = false;
    QByteArray output;
    QString heldError;
    qint64 milliseconds = 0;
  };
  Run runImport(orv::Graph &graph, RecordingProgress &progress, const QString &folder);
  void checkTokenNowhere(const Run &run, const RecordingProgress &progress);
  QList<QJsonObject> requestsTo(const QString &host, const QString &pathSuffix = QString()) const;
  std::string eval(const QString &statement);

  // Started once and given a new scenario by each import test. The request counts checked per row
  // rely on setScenario() beginning a fresh log.
  GraphApiStandIn _standIn;
  orv::PythonInterpreter *_python = nullptr;
  // Holds the avatar folders, while _tmp becomes Python's temporary folder. Both are deleted with
  // the test object.
  QTemporaryDir _scratch;
  QTemporaryDir _tmp;
  QByteArray _token;
};

// Runs before all tests, and a failure here skips them. Requiring that every interface is loopback
// proves that the process sits in the private network before a server or an import starts.
void FacebookGraphImportTest::initTestCase() {
  for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
    QVERIFY2(interface.flags().testFlag(QNetworkInterface::IsLoopBack), qPrintable(interface.name()));
  for (const QString &host : {GraphApiStandIn::apiHost(), GraphApiStandIn::pictureHost()})
    QCOMPARE(QHostInfo::fromName(host).addresses(), QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost)});
  QString error;
  QVERIFY2(_standIn.start(&error), qPrintable(error));
  QVERIFY(_scratch.isValid() && _tmp.isValid());
  // getTempDir() works below Python's temporary folder: keep it inside this test's.
  qputenv("TMPDIR", QFile::encodeName(_tmp.path()));

  // A token shaped like the service's, different on every run.
  _token = "EAAG";
  // Each 32-bit number has at most 7 digits in base 36, so this adds up to 84 characters. A random
  // token of that length will not turn up in output by chance, which makes the searches in
  // checkTokenNowhere() meaningful.
  for (int i = 0; i < 12; ++i)
    _token += QByteArray::number(QRandomGenerator::global()->generate(), 36);

  // Comes after TMPDIR is set: Python copies the environment when its os module loads, and
  // tempfile keeps the folder it found first.
  _python = orv::PythonInterpreter::getInstance();
  QVERIFY(_python->importModule(QStringLiteral("orvia_facebook")));
  // The module the build laid out beside the test-hosts plug-in, with its settings.
  QCOMPARE(QString::fromStdString(eval(QStringLiteral("orvia_facebook.__file__"))),
           QStringLiteral(FACEBOOK_TEST_MODULE_DIR "/orvia_facebook/__init__.py"));
  QCOMPARE(QString::fromStdString(eval(QStringLiteral("orvia_facebook.GRAPH_API_URL"))),
           QStringLiteral("https://%1:%2/v21.0").arg(GraphApiStandIn::apiHost()).arg(GraphApiStandIn::port));
  // Short, so that a stalled answer ends soon; not so short that a sanitised build on a busy
  // machine misses a picture that does come.
  eval(QStringLiteral("orvia_facebook.REQUEST_TIMEOUT = 2"));
  // These waits tie in with the minimum durations in reportsFailures_data(): 150 ms lies just
  // under the first wait of 0.2 s, and 1400 ms just under the cap of 1.5 s.
  eval(QStringLiteral("orvia_facebook.RATE_LIMIT_FIRST_WAIT = 0.2"));
  eval(QStringLiteral("orvia_facebook.RATE_LIMIT_MAX_WAIT = 1.5"));
}

// The success flag is dropped. A failed read leaves the string empty, so it shows up as a mismatch
// in the caller's comparison; for assignments the value does not matter.
std::string FacebookGraphImportTest::eval(const QString &statement) {
  std::string value;
  _python->evalSingleStatementAndGetValue(statement, value);
  return value;
}

// Runs one import with both output streams captured at descriptor level, so text written by Python
// and by native code is collected alike. An empty folder asks for no avatars.
FacebookGraphImportTest::Run FacebookGraphImportTest::runImport(orv::Graph &graph, RecordingProgress &progress,
                                                                const QString &folder) {
  Run run;
  QElapsedTimer clock;
  clock.start();
  {
    orvtest::OutputCapture out(STDOUT_FILENO);
    orvtest::OutputCapture err(STDERR_FILENO);
    // The reporter is passed as the framework's base type, not as this test's subclass.
    run.result = _python->callFunctionFourParams(QStringLiteral("orvia_facebook"),
                                                 QStringLiteral("importFacebookGraph"), &graph, _token.toStdString(),
                                                 static_cast<orv::PluginProgress *>(&progress), folder.toStdString());
    // Time and error are read before the flush, so the duration covers the import alone and the
    // error is the one the import left.
    run.milliseconds = clock.elapsed();
    run.heldError = _python->errorString();
    // Python buffers its streams, so they are flushed while the captures are still open. flush()
    // returns None, which is false, so "or" goes on to the second stream.
    eval(QStringLiteral("__import__('sys').stdout.flush() or __import__('sys').stderr.flush()"));
    run.output = err.bytes() + out.bytes();
  }
  return run;
}

// Looks for the token in each place it could leak to: printed output, the interpreter's error,
// progress texts and request addresses. A failing check leaves only this helper; the calling test
// runs on but is already marked as failed.
void FacebookGraphImportTest::checkTokenNowhere(const Run &run, const RecordingProgress &progress) {
  QVERIFY2(!run.output.contains(_token), "the token was printed");
  QVERIFY2(!run.heldError.contains(QString::fromLatin1(_token)), "the token is in the interpreter's error");
  for (const QString &text : progress.comments + progress.errors)
    QVERIFY2(!text.contains(QString::fromLatin1(_token)), "the token is in a comment or an error text");
  // This matters most in the row where the service repeats the token in its next-page addresses:
  // the importer has to take it out before following them.
  for (const QJsonObject &request : _standIn.requests())
    QVERIFY2(!request.value("query").toObject().contains("access_token"), "the token went into a URL");
}

// The logged host includes the port, so the added colon stops a longer host name with the same
// beginning from matching. Paths are compared by their end: "/v21.0/me" does not match
// "/v21.0/me/friends", and an empty suffix matches every path.
QList<QJsonObject> FacebookGraphImportTest::requestsTo(const QString &host, const QString &pathSuffix) const {
  QList<QJsonObject> result;
  for (const QJsonObject &request : _standIn.requests())
    if (request.value("host").toString().startsWith(host + ':') &&
        request.value("path").toString().endsWith(pathSuffix))
      result << request;
  return result;
}

void FacebookGraphImportTest::importsTheServedNetwork_data() {
  QTest::addColumn<int>("friends");
  QTest::addColumn<int>("pageSize");
  QTest::addColumn<bool>("totalCount");
  QTest::addColumn<bool>("avatars");
  QTest::addColumn<int>("failingPictures");
  QTest::addColumn<bool>("tokenInNext");
  QTest::newRow("250 friends over 3 pages, with avatars") << 250 << 100 << true << true << 0 << false;
  QTest::newRow("no total count given, no avatars") << 250 << 100 << false << false << 0 << false;
  QTest::newRow("no friend who uses the application") << 0 << 100 << true << true << 0 << false;
  QTest::newRow("the service repeats the token in next-page addresses") << 120 << 50 << true << true << 0 << true;
  QTest::newRow("two missing avatars do not fail the import") << 30 << 100 << true << true << 2 << false;
}

void FacebookGraphImportTest::importsTheServedNetwork() {
  QFETCH(int, friends);
  QFETCH(int, pageSize);
  QFETCH(bool, totalCount);
  QFETCH(bool, avatars);
  QFETCH(int, failingPictures);
  QFETCH(bool, tokenInNext);

  const QJsonArray served = GraphApiStandIn::friends(friends);
  QJsonArray failing;
  // Picks friends 0 and 7 when two pictures fail. With no friends the loop must not run, as the
  // modulo would divide by zero; that row therefore has no failing pictures.
  for (int i = 0; i < failingPictures; ++i)
    failing.append(served[i * 7 % friends].toObject().value("id"));
  // The delay of 0.02 s makes picture requests overlap, without which the concurrency check at the
  // end would see no parallel downloads.
  QVERIFY(_standIn.setScenario(QJsonObject{{"account", GraphApiStandIn::account()},
                                           {"friends", served},
                                           {"page_size", pageSize},
                                           {"total_count", totalCount},
                                           {"token_in_next", tokenInNext},
                                           {"failing_pictures", failing},
                                           {"picture_delay", 0.02}}));
  // Named after the row, so files of one row cannot be counted in another.
  const QString folder =
      avatars ? _scratch.filePath(QStringLiteral("avatars %1").arg(QTest::currentDataTag())) : QString();
  orv::Graph graph;
  RecordingProgress progress;
  const Run run = runImport(graph, progress, folder);

  QVERIFY2(run.result, qPrintable(progress.errors.join('\n') + QString::fromUtf8(run.output) + run.heldError));
  QVERIFY2(progress.errors.isEmpty(), qPrintable(progress.errors.join('\n')));
  checkTokenNowhere(run, progress);

  // One node per person, the account first; one edge from it to each friend.
  QJsonArray people = served;
  // With the account in front, index n in this array is node n in the graph, and edge n must lead
  // from node 0 to node n + 1.
  people.prepend(GraphApiStandIn::account());
  QCOMPARE(graph.numberOfNodes(), unsigned(people.size()));
  QCOMPARE(graph.numberOfEdges(), unsigned(friends));
  for (unsigned edge = 0; edge < graph.numberOfEdges(); ++edge) {
    QCOMPARE(graph.source(edge), 0u);
    QCOMPARE(graph.target(edge), edge + 1);
  }
  int avatarsOnDisk = 0;
  for (unsigned node = 0; node < graph.numberOfNodes(); ++node) {
    const QJsonObject person = people[int(node)].toObject();
    const QString name = person.value("name").toString();
    const QString id = person.value("id").toString();
    QCOMPARE(QString::fromStdString(graph.nodeLabel(node)), name);
    QCOMPARE(QString::fromStdString(graph.nodeProperty(node, "name")), name);
    QCOMPARE(QString::fromStdString(graph.nodeProperty(node, "id")), id);
    const QString avatar = QString::fromStdString(graph.nodeProperty(node, "avatar"));
    // Without avatars, or for a picture the host refused, the property must be empty and not name
    // a file that does not exist.
    if (!avatars || failing.contains(QJsonValue(id))) {
      QCOMPARE(avatar, QString());
      continue;
    }
    QVERIFY2(avatar == QDir(folder).filePath(id + ".jpg"), qPrintable(progress.comments.filter("Avatar").join('\n')));
    QImage picture;
    // The format is named, so the file must really decode as JPEG and not merely carry the suffix.
    QVERIFY2(picture.load(avatar, "JPEG"), qPrintable(avatar));
    QCOMPARE(picture.size(), QSize(40, 30));
    ++avatarsOnDisk;
  }
  if (avatars) {
    // Hidden files are listed as well, so a forgotten partial download makes the count wrong.
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(files.size(), avatarsOnDisk);
    // With 30 friends and 2 missing pictures there are 31 people and 29 files, and the two gaps
    // are reported as comments, not as errors.
    QCOMPARE(avatarsOnDisk, people.size() - failingPictures);
    QCOMPARE(progress.comments.filter(QStringLiteral("not downloaded: HTTP 404")).size(), failing.size());
  }

  // Progress: steps never go back, never pass the maximum, and end on it.
  QVERIFY(!progress.steps.isEmpty());
  for (int i = 0; i < progress.steps.size(); ++i) {
    QVERIFY(progress.steps[i].first <= progress.steps[i].second);
    if (i > 0)
      QVERIFY2(progress.steps[i].first >= progress.steps[i - 1].first, qPrintable(QString::number(i)));
  }
  QCOMPARE(progress.steps.last().first, progress.steps.last().second);
  // One step per person, and a second one per person for the avatar: 250 friends give 502 steps
  // with avatars and 251 without.
  QCOMPARE(progress.steps.last().first, people.size() * (avatars ? 2 : 1));
  // arg() replaces both %1 markers with the same number. When the service gives no total, a
  // question mark takes its place.
  if (friends > 0)
    QVERIFY(progress.comments.contains(totalCount ? QStringLiteral("Downloading friends %1/%1").arg(friends)
                                                  : QStringLiteral("Downloading friends %1/?").arg(friends)));

  // What went over the wire: the bearer token to the API only, paging followed to its end.
  const QByteArray hash = bearerHash(_token);
  const QList<QJsonObject> api = requestsTo(GraphApiStandIn::apiHost());
  QVERIFY(!api.isEmpty());
  for (const QJsonObject &request : api)
    QCOMPARE(request.value("authorization_sha256").toString().toLatin1(), hash);
  const QList<QJsonObject> me = requestsTo(GraphApiStandIn::apiHost(), QStringLiteral("/v21.0/me"));
  QCOMPARE(me.size(), 1);
  QCOMPARE(me.first().value("query").toObject().value("fields").toString(), QStringLiteral("id,name"));
  const QList<QJsonObject> pages = requestsTo(GraphApiStandIn::apiHost(), QStringLiteral("/v21.0/me/friends"));
  // Rounds up to whole pages: 250 friends at 100 give 349 / 100 = 3, and 120 at 50 give 169 / 50 =
  // 3. An empty list still costs one request, hence the minimum of 1.
  QCOMPARE(pages.size(), qMax(1, (friends + pageSize - 1) / pageSize));
  QCOMPARE(pages.first().value("query").toObject().value("limit").toString(), QStringLiteral("100"));
  const QList<QJsonObject> pictures = requestsTo(GraphApiStandIn::pictureHost());
  // One request per person, so a picture answered with 404 is not asked for again.
  QCOMPARE(pictures.size(), avatars ? people.size() : 0);
  int peak = 0;
  for (const QJsonObject &request : pictures) {
    // A null digest means that the request carried no Authorization header.
    QVERIFY2(request.value("authorization_sha256").isNull(), "the picture host got the Authorization header");
    peak = qMax(peak, request.value("concurrent").toInt());
  }
  // At most 8 pictures may be in flight at once. The lower bound is tested only with more than 30
  // people, as the row without friends has a single picture to fetch.
  QVERIFY2(peak <= 8, qPrintable(QString::number(peak)));
  if (avatars && people.size() > 30)
    QVERIFY2(peak >= 2, "avatars were downloaded one at a time");
}

// Both answers end the import early; they differ in the result, false for cancel and true for
// stop. Step 280 lies past the 251 people, among the avatars.
void FacebookGraphImportTest::honoursCancelAndStop_data() {
  QTest::addColumn<int>("stopAt");
  QTest::addColumn<orv::ProgressState>("answer");
  QTest::addColumn<bool>("expected");
  // 250 friends in pages of 100: step 1 is the account, 2..251 the friends, then the avatars.
  QTest::newRow("cancel while friends arrive") << 120 << orv::ORV_CANCEL << false;
  QTest::newRow("stop while friends arrive keeps what is there") << 120 << orv::ORV_STOP << true;
  QTest::newRow("cancel on the account") << 1 << orv::ORV_CANCEL << false;
  QTest::newRow("cancel while avatars download") << 280 << orv::ORV_CANCEL << false;
  QTest::newRow("stop while avatars download") << 280 << orv::ORV_STOP << true;
}

void FacebookGraphImportTest::honoursCancelAndStop() {
  QFETCH(int, stopAt);
  QFETCH(orv::ProgressState, answer);
  QFETCH(bool, expected);
  QVERIFY(_standIn.setScenario(QJsonObject{
      {"account", GraphApiStandIn::account()}, {"friends", GraphApiStandIn::friends(250)}, {"picture_delay", 0.05}}));
  const QString folder = _scratch.filePath(QStringLiteral("stopped %1").arg(QTest::currentDataTag()));
  orv::Graph graph;
  RecordingProgress progress(stopAt, answer);
  const Run run = runImport(graph, progress, folder);

  QCOMPARE(run.result, expected);
  QVERIFY2(progress.errors.isEmpty(), qPrintable(progress.errors.join('\n')));
  checkTokenNowhere(run, progress);
  // Nothing is asked or reported after the answer.
  QCOMPARE(progress.steps.last().first, stopAt);
  // A person is in the graph once its step has been reported: at step 120 there are 120 nodes and
  // 119 edges, after a cancel as well as after a stop. From 251 on everyone is there.
  const int people = qMin(stopAt, 251);
  QCOMPARE(graph.numberOfNodes(), unsigned(people));
  QCOMPARE(graph.numberOfEdges(), unsigned(people - 1));
  // Only the pages needed so far may be fetched: at step 120 that is (119 + 99) / 100 = 2, and at
  // step 280 all 3. A cancel on the account must come before any friends request.
  const int pagesNeeded = stopAt == 1 ? 0 : qMin(3, (people - 1 + 99) / 100);
  QCOMPARE(requestsTo(GraphApiStandIn::apiHost(), QStringLiteral("/me/friends")).size(), pagesNeeded);
  // Up to step 251 no picture has been reported yet, so the folder is either absent or empty.
  if (stopAt <= 251) {
    QVERIFY(!QFileInfo::exists(folder) || QDir(folder).isEmpty());
    return;
  }
  // Downloads stop too: far fewer pictures than people, and no piece left behind.
  const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
  QVERIFY2(files.size() < 251 / 2, qPrintable(QString::number(files.size())));
  // A ".part" name marks an unfinished download, which must be gone after the stop.
  QCOMPARE(files.filter(QStringLiteral(".part")), QStringList());
}

// The embedded interpreter as the framework runs it: the cut-off connections
// must neither hang the pool nor end the process.
void FacebookGraphImportTest::hearsCancelWhilePicturesTrickle() {
  const QJsonArray served = GraphApiStandIn::friends(3);
  // All four pictures trickle, the account's included, so none can complete and move the progress
  // beyond step 4.
  QJsonArray trickling{GraphApiStandIn::account().value("id")};
  for (const QJsonValue &person : served)
    trickling.append(person.toObject().value("id"));
  QVERIFY(_standIn.setScenario(QJsonObject{{"account", GraphApiStandIn::account()},
                                           {"friends", served},
                                           {"trickling_pictures", trickling},
                                           {"trickle_interval", 0.2}}));
  const QString folder = _scratch.filePath(QStringLiteral("trickling"));
  orv::Graph graph;
  // Steps 1 to 4 are the account and its friends; then only the pictures are left.
  RecordingProgress progress(4, orv::ORV_CANCEL, 500);
  const Run run = runImport(graph, progress, folder);

  QVERIFY(!run.result);
  // This timer starts only when the cancel is handed out, so it also shows that the reporter was
  // called during the wait.
  QVERIFY2(progress.answered.isValid(), "the progress reporter was not asked while pictures arrived");
  // Asked while the pictures trickle (the stand-in sends the rest after 8 s), and
  // back soon after the answer; the bounds leave room for a sanitised build.
  const qint64 sinceAnswer = progress.answered.elapsed();
  // Both timers are still running, so their difference is the time from the first report to the
  // answer: reached 900 ms ago and answered 300 ms ago makes 600 ms.
  const qint64 untilAnswer = progress.reached.elapsed() - sinceAnswer;
  QVERIFY2(untilAnswer < 4000, qPrintable(QString::number(untilAnswer)));
  QVERIFY2(sinceAnswer < 3000, qPrintable(QString::number(sinceAnswer)));
  QVERIFY2(progress.errors.isEmpty(), qPrintable(progress.errors.join('\n')));
  checkTokenNowhere(run, progress);
  QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList());
  // Each picture was requested exactly once, so the broken connections did not lead to new
  // attempts.
  QCOMPARE(requestsTo(GraphApiStandIn::pictureHost()).size(), 4);
}

// Each row describes one fault and the single sentence the user should see, or an empty error when
// the import recovers. For page and times, -1 means that the setting is left out of the fault;
// pages count from 0.
void FacebookGraphImportTest::reportsFailures_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("on");
  QTest::addColumn<int>("page");
  QTest::addColumn<int>("times");
  QTest::addColumn<int>("retryAfter");
  QTest::addColumn<bool>("expected");
  QTest::addColumn<QString>("error");
  // How often the faulty address was asked for; -1: not checked.
  QTest::addColumn<int>("tries");
  // Bounds of the run's duration; the upper ones only tell a hang or an uncapped wait
  // apart, so that a slow (sanitised) build still passes.
  QTest::addColumn<int>("minimumMs");
  QTest::addColumn<int>("maximumMs");

  // Three of the expected sentences name this activity, so they share its wording.
  const QString friendsList = QStringLiteral("downloading the friends list");
  QTest::newRow("expired token") << "expired"
                                 << "/me" << -1 << -1 << 0 << false
                                 << "The Facebook login has expired or is not valid; log in again." << 1 << 0 << 60000;
  QTest::newRow("token expires on the second page")
      << "expired"
      << "/me/friends" << 1 << -1 << 0 << false << "The Facebook login has expired or is not valid; log in again." << -1
      << 0 << 60000;
  QTest::newRow("permission refused") << "permission"
                                      << "/me/friends" << -1 << -1 << 0 << false
                                      << "Facebook refused the permission needed for " + friendsList + "." << 1 << 0
                                      << 60000;
  QTest::newRow("server error")
      << "server-error"
      << "/me" << -1 << -1 << 0 << false
      << "Facebook answered with a server error (HTTP 500) while reading the account; try again later." << 1 << 0
      << 60000;
  // The "2 seconds" in the text comes from the REQUEST_TIMEOUT set in initTestCase(). The stall is
  // set to 60 s, so the limit of 30 s proves that the importer did not sit it out.
  QTest::newRow("stalled answer") << "stall"
                                  << "/me/friends" << 0 << -1 << 0 << false
                                  << "Facebook did not answer within 2 seconds while " + friendsList + "." << 1 << 400
                                  << 30000;
  QTest::newRow("connection reset") << "reset"
                                    << "/me" << -1 << -1 << 0 << false
                                    << "The connection to Facebook broke off while reading the account." << 1 << 0
                                    << 60000;
  QTest::newRow("malformed JSON") << "malformed"
                                  << "/me/friends" << 0 << -1 << 0 << false
                                  << "Facebook sent an answer that is not the expected JSON while " + friendsList + "."
                                  << 1 << 0 << 60000;
  // Two refusals with a Retry-After of 1 s mean two waits and three requests. The minimum of 1900
  // ms leaves 100 ms of slack for timer rounding.
  QTest::newRow("rate limited twice, Retry-After honoured")
      << "rate-limit"
      << "/me" << -1 << 2 << 1 << true << "" << 3 << 1900 << 60000;
  // Three tries are the limit: two waits lie between them, and the third refusal becomes the
  // error.
  QTest::newRow("rate limited on every try")
      << "rate-limit"
      << "/me/friends" << 0 << -1 << 1 << false << "Facebook limits the number of requests; try again later." << 3
      << 1900 << 60000;
  QTest::newRow("the service's rate-limit code, then an answer")
      << "rate-code"
      << "/me/friends" << 1 << 1 << 0 << true << "" << -1 << 150 << 60000;
  // The service asks for 100 s, but the wait is cut to RATE_LIMIT_MAX_WAIT. An uncapped wait would
  // break the 60 s limit.
  QTest::newRow("a long Retry-After is capped") << "rate-limit"
                                                << "/me" << -1 << 1 << 100 << true << "" << 2 << 1400 << 60000;
  QTest::newRow("next page on another host is not followed")
      << "foreign-next"
      << "/me/friends" << 0 << -1 << 0 << false
      << "Facebook pointed the next page of friends to another address; the import stops so that the login goes "
         "nowhere else."
      << 1 << 0 << 60000;
}

void FacebookGraphImportTest::reportsFailures() {
  QFETCH(QString, kind);
  QFETCH(QString, on);
  QFETCH(int, page);
  QFETCH(int, times);
  QFETCH(int, retryAfter);
  QFETCH(bool, expected);
  QFETCH(QString, error);
  QFETCH(int, tries);
  QFETCH(int, minimumMs);
  QFETCH(int, maximumMs);
  QJsonObject fault{{"kind", kind}, {"on", on}, {"retry_after", retryAfter}, {"seconds", 60}};
  // Negative values are left out of the JSON instead of being sent as -1.
  if (page >= 0)
    fault.insert("page", page);
  if (times >= 0)
    fault.insert("times", times);
  QVERIFY(_standIn.setScenario(QJsonObject{
      {"account", GraphApiStandIn::account()}, {"friends", GraphApiStandIn::friends(250)}, {"fault", fault}}));
  orv::Graph graph;
  RecordingProgress progress;
  const Run run = runImport(graph, progress, QString());

  QCOMPARE(run.result, expected);
  // Exactly one error or none; a failure reported twice does not pass.
  QCOMPARE(progress.errors, error.isEmpty() ? QStringList() : QStringList{error});
  // A sentence, never a traceback.
  QVERIFY2(!run.output.contains("Traceback"), run.output.constData());
  QVERIFY2(!run.heldError.contains("Traceback"), qPrintable(run.heldError));
  checkTokenNowhere(run, progress);
  if (tries >= 0)
    QCOMPARE(requestsTo(GraphApiStandIn::apiHost(), QStringLiteral("/v21.0") + on).size(), tries);
  QVERIFY2(run.milliseconds >= minimumMs && run.milliseconds <= maximumMs,
           qPrintable(QString::number(run.milliseconds)));
  // After a recovered fault the graph must be complete: the account and 250 friends, with no page
  // lost or added twice by the retry.
  if (expected)
    QCOMPARE(graph.numberOfNodes(), 251u);
  // The folder passed above is empty, so no picture may be requested on any path.
  QCOMPARE(requestsTo(GraphApiStandIn::pictureHost()).size(), 0);
}

void FacebookGraphImportTest::temporaryFolder_data() {
  QTest::addColumn<QString>("before");
  QTest::addColumn<bool>("usable");
  QTest::newRow("created on demand") << "missing" << true;
  QTest::newRow("an existing folder is narrowed to its owner") << "wide" << true;
  QTest::newRow("a planted symbolic link is refused") << "symlink" << false;
}

void FacebookGraphImportTest::temporaryFolder() {
  QFETCH(QString, before);
  QFETCH(bool, usable);
  const QString expected = QDir(_tmp.path()).filePath(QStringLiteral("orvia-facebook-%1").arg(::getuid()));
  // The rows share one path, so leftovers go first: this call clears a real folder, the next one a
  // link or a file.
  QDir(expected).removeRecursively();
  QFile::remove(expected);
  if (before == QLatin1String("wide")) {
    QVERIFY(QDir().mkdir(expected));
    // Set explicitly because the mode given by mkdir() is reduced by the umask.
    QVERIFY(::chmod(QFile::encodeName(expected).constData(), 0777) == 0);
  } else if (before == QLatin1String("symlink")) {
    // The link leads to a real folder of the same user, so a refusal can only be due to the link
    // itself.
    QVERIFY(QFile::link(_scratch.path(), expected));
  }
  // A marker value: if the evaluation fails, it must still be there afterwards.
  std::string folder = "unchanged";
  orvtest::OutputCapture err(STDERR_FILENO);
  const bool converted = _python->evalSingleStatementAndGetValue(QStringLiteral("orvia_facebook.getTempDir()"), folder);
  const QString errors = _python->errorString();
  const QString printed = err.text();
  // The failure has to be held in errorString() and not printed.
  QVERIFY2(printed.isEmpty(), qPrintable(printed));
  QCOMPARE(converted, usable);
  if (!usable) {
    QCOMPARE(folder, std::string("unchanged"));
    QVERIFY(errors.contains(QStringLiteral("is not a folder of this user")));
    QFile::remove(expected);
    return;
  }
  QCOMPARE(QString::fromStdString(folder), expected);
  struct stat info;
  // lstat() does not follow links, so a link to a folder would fail the next check where stat()
  // would let it through.
  QCOMPARE(::lstat(folder.c_str(), &info), 0);
  QVERIFY(S_ISDIR(info.st_mode));
  // The mask also covers the setuid, setgid and sticky bits. In the "wide" row this shows 0777
  // reduced to 0700.
  QCOMPARE(int(info.st_mode & 07777), 0700);
  QCOMPARE(info.st_uid, ::getuid());
}

QTEST_MAIN(FacebookGraphImportTest)

#include "tst_facebookgraphimport.moc"
