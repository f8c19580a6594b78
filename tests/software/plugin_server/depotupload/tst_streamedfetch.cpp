// The published catalogue is fetched into a file as it comes, never held whole:
// the file holds exactly what the in-memory fetch would hold, nothing when no body
// is taken, and nothing of it stays behind however depotUpload ends.

#include <QtTest>

#include <QTcpServer>
#include <QTcpSocket>

#include <signal.h>
#include <sys/stat.h>

#include "ConsoleOutput.h"
#include "HttpClient.h"
#include "OutputCapture.h"
#include "RemoteDescription.h"

namespace {

// Answers every connection on 127.0.0.1 with one fixed text, then closes it or,
// with stall, keeps it open without sending more.
class CannedServer : public QObject {
public:
  // Port 0 lets the system pick a free port, which url() reads back. The server has no thread of
  // its own: it answers only while the test's event loop runs.
  CannedServer(const QByteArray &answer, bool stall) : _answer(answer), _stall(stall) {
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
      // One signal may stand for several waiting connections, so all of them are taken.
      while (QTcpSocket *socket = _server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          // A request can arrive in pieces, so what has come is kept on the socket until the blank
          // line that ends the headers is there.
          const QByteArray request = socket->property("request").toByteArray() + socket->readAll();
          socket->setProperty("request", request);
          if (!request.contains("\r\n\r\n") || socket->property("answered").toBool())
            return;
          // Marks the socket so that bytes arriving later do not trigger a second answer.
          socket->setProperty("answered", true);
          _answered = true;
          socket->write(_answer);
          socket->flush();
          // disconnectFromHost() closes only after the written bytes have gone out, so the client
          // gets the full text before the end of the connection.
          if (!_stall)
            socket->disconnectFromHost();
        });
      }
    });
  }
  QUrl url(const QByteArray &path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()) + QString::fromLatin1(path));
  }
  // Lets a test tell a run that reached the server from one that ended before it asked.
  bool answered() const { return _answered; }

private:
  QTcpServer _server;
  QByteArray _answer;
  bool _stall;
  bool _answered = false;
};

// A negative announced means the true size of the body. A larger value promises more than is sent,
// so the client sees the answer break off when the connection closes.
QByteArray response(const QByteArray &status, const QByteArray &body, qint64 announced = -1) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/xml\r\nContent-Length: " +
         QByteArray::number(announced < 0 ? body.size() : announced) + "\r\n\r\n" + body;
}

// The body goes out in chunks of at most 7 bytes, each after its size in hexadecimal, and a chunk
// of size 0 ends it. The 72 bytes of description make ten chunks of 7 and one of 2. No length is
// announced, so a bound can only be noticed while the body comes.
QByteArray chunked(const QByteArray &body) {
  QByteArray text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < body.size(); i += 7)
    text += QByteArray::number(qMin(7, body.size() - i), 16) + "\r\n" + body.mid(i, 7) + "\r\n";
  return text + "0\r\n\r\n";
}

const QByteArray description = "<server>\n <plugins>\n  <plugin name=\"A\" path=\"a\"/>\n </plugins>\n</server>\n";

// The paths that a process's open files have, as the kernel shows them.
QStringList openFiles(qint64 pid) {
  QStringList paths;
  // Each entry here is a link named after a descriptor. QDir::System also lets through those that
  // lead to no regular file, such as pipes and sockets. For a process that is gone the list is
  // empty.
  const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
  for (const QString &fd : QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
    paths << QFile::symLinkTarget(folder + QLatin1Char('/') + fd);
  return paths;
}

} // namespace

// The tests go from the inside out: the fetch function compared with its in-memory form, then a
// whole depotUpload process with its temporary folder watched, then the printing of a fetched file
// compared with printing the text at once.
class StreamedFetchTest : public QObject {
  Q_OBJECT

private slots:
  void fileHoldsWhatMemoryWould_data();
  void fileHoldsWhatMemoryWould();
  void publishedCatalogueGoesToAFileThatNeverStays_data();
  void publishedCatalogueGoesToAFileThatNeverStays();
  void printedFromTheFileAsFromMemory_data();
  void printedFromTheFileAsFromMemory();
};

void StreamedFetchTest::fileHoldsWhatMemoryWould_data() {
  QTest::addColumn<QByteArray>("answer");
  QTest::addColumn<qint64>("maximum");
  // Whether the answer's body is kept; where it is not, the file has to end up empty.
  QTest::addColumn<bool>("taken");

  QTest::newRow("a description") << response("200 OK", description) << qint64(-1) << true;
  QTest::newRow("a description in chunks") << chunked(description) << qint64(-1) << true;
  QTest::newRow("nothing published: the page is kept")
      << response("404 Not Found", "<p>none</p>") << qint64(-1) << true;
  QTest::newRow("a server error") << response("500 Internal Server Error", "<p>broken</p>") << qint64(-1) << false;
  // 20 of the announced 72 bytes arrive, then the connection closes.
  QTest::newRow("broken off before its announced end")
      << response("200 OK", description.left(20), description.size()) << qint64(-1) << false;
  // 72 bytes against a bound of 10. Here the header already tells the size, while the chunked row
  // below finds out only as the bytes come.
  QTest::newRow("larger than the bound, announced") << response("200 OK", description) << qint64(10) << false;
  QTest::newRow("larger than the bound, in chunks") << chunked(description) << qint64(10) << false;
}

void StreamedFetchTest::fileHoldsWhatMemoryWould() {
  QFETCH(QByteArray, answer);
  QFETCH(qint64, maximum);
  QFETCH(bool, taken);
  CannedServer server(answer, false);
  HttpClient client;
  // Bounds a fetch that gets no further, so a failure ends the row instead of hanging it.
  client.setTransferTimeout(5000);
  const QUrl url = server.url("/serverDescription.xml");
  // The in-memory result is the reference. The server gives each connection the same answer, so
  // the second fetch can be compared with it field by field.
  const RemoteFetch inMemory = fetchRemoteDescription(client, url, maximum);

  QTemporaryFile file;
  QVERIFY(file.open());
  // Left over from before: the fetch starts the file afresh.
  QVERIFY(file.write("stale bytes of another answer") > 0);
  const RemoteFetch toFile = fetchRemoteDescription(client, url, file, maximum);
  QCOMPARE(toFile.status, inMemory.status);
  QCOMPARE(toFile.error, inMemory.error);
  QCOMPARE(toFile.tooLarge, inMemory.tooLarge);
  QCOMPARE(toFile.fetched(), inMemory.fetched());
  // The body must be in the file only; a copy in memory would defeat the streaming.
  QCOMPARE(toFile.body, QByteArray());
  // Reading from the start shows the whole file, so stale bytes left before or after the new ones
  // would be found.
  QVERIFY(file.seek(0));
  const QByteArray kept = file.readAll();
  // For a refused answer the file must be empty even if some bytes had come, as with the 20 bytes
  // of the broken-off row.
  QCOMPARE(kept, taken && inMemory.error.isEmpty() ? inMemory.body : QByteArray());
  // If both fetches failed alike, the comparison above would match empty with empty; this catches
  // it.
  if (taken)
    QVERIFY(!kept.isEmpty());
}

// A killed process cannot clean up after itself; in the other two cases depotUpload notices the
// failure and ends by its own code.
enum class Ending { Killed, BrokenOff, ServerError };
// Qt Test keeps column values in QVariant, which needs the enum declared as a metatype.
Q_DECLARE_METATYPE(Ending)

void StreamedFetchTest::publishedCatalogueGoesToAFileThatNeverStays_data() {
  QTest::addColumn<Ending>("ending");
  QTest::newRow("killed while the catalogue comes") << Ending::Killed;
  QTest::newRow("the catalogue breaks off") << Ending::BrokenOff;
  QTest::newRow("the site answers 500") << Ending::ServerError;
}

// depotUpload writes the published catalogue to a file without a name in the
// temporary folder while it comes: nothing is left there on any way out.
void StreamedFetchTest::publishedCatalogueGoesToAFileThatNeverStays() {
  QFETCH(Ending, ending);
  // 100,020 bytes, enough for part of the catalogue to reach the file while the rest is still
  // awaited.
  const QByteArray part = "<server>\n <plugins>\n" + QByteArray(100000, ' ');
  QByteArray answer;
  switch (ending) {
  // Half of the announced bytes come and the connection stays open, so the process is still
  // waiting for the rest when it is killed.
  case Ending::Killed:
    answer = response("200 OK", part, part.size() * 2);
    break;
  // The same half answer, but the server closes the connection after it.
  case Ending::BrokenOff:
    answer = response("200 OK", part, part.size() * 2);
    break;
  case Ending::ServerError:
    // This body arrives complete; only the status makes it a failure.
    answer = response("500 Internal Server Error", part);
    break;
  }
  CannedServer server(answer, ending == Ending::Killed);
  QTemporaryDir repository;
  QTemporaryDir temporary;
  QVERIFY(repository.isValid() && temporary.isValid());
  QFile local(repository.filePath(QStringLiteral("serverDescription.xml")));
  QVERIFY(local.open(QIODevice::WriteOnly));
  QVERIFY(local.write(description) == description.size());
  local.close();

  QProcess uploader;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Qt takes its temporary folder from TMPDIR. With a folder that only this run uses, any entry
  // found there was left by depotUpload.
  environment.insert(QStringLiteral("TMPDIR"), temporary.path());
  uploader.setProcessEnvironment(environment);
  // Messages on standard error arrive in the same output that is searched below.
  uploader.setProcessChannelMode(QProcess::MergedChannels);
  uploader.start(QStringLiteral(DEPOTUPLOAD_EXECUTABLE),
                 {QStringLiteral("--site-url"), server.url("").toString(), QStringLiteral("--webdav-url"),
                  QStringLiteral("http://127.0.0.1:1"), repository.path(), QStringLiteral("example.test"),
                  QStringLiteral("dXNlcjpwYXNz"), QStringLiteral("/site")});
  QVERIFY(uploader.waitForStarted());
  if (ending == Ending::Killed) {
    // Until some of the part sent has arrived in the file.
    const QString prefix = QFileInfo(temporary.path()).canonicalFilePath() + QLatin1Char('/');
    // The kernel shows resolved paths, so the prefix is canonical; otherwise a temporary folder
    // behind a symbolic link would never match.
    QString held;
    QElapsedTimer clock;
    clock.start();
    // Looks every 20 ms for at most 20 s. qWait() also runs the event loop, without which the
    // server would not answer the process.
    while (clock.elapsed() < 20000) {
      QTest::qWait(20);
      // The kernel adds " (deleted)" to the path of an open file that has no name any more, which
      // is how the nameless file is recognised.
      for (const QString &path : openFiles(uploader.processId()))
        if (path.startsWith(prefix) && path.endsWith(QStringLiteral(" (deleted)")))
          held = path;
      // An open file is not enough: the kill should come once bytes are in it. The file has no
      // path to ask, so its size is read through the descriptor's link. It stays -1 if the
      // descriptor was closed in between.
      if (!held.isEmpty()) {
        struct stat info {};
        const QString fd = QStringLiteral("/proc/%1/fd").arg(uploader.processId());
        qint64 size = -1;
        for (const QString &entry : QDir(fd).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
          if (QFile::symLinkTarget(fd + QLatin1Char('/') + entry) == held &&
              ::stat(QFile::encodeName(fd + QLatin1Char('/') + entry).constData(), &info) == 0)
            size = qint64(info.st_size);
        if (size > 0)
          break;
      }
    }
    QVERIFY2(!held.isEmpty(), qPrintable(openFiles(uploader.processId()).join(QLatin1Char(' '))));
    // Checked while the process still runs and holds the file: nothing shows in the folder even
    // then, so there is nothing that a kill could leave behind.
    QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    ::kill(pid_t(uploader.processId()), SIGKILL);
  }
  // The test's own server answers from this event loop.
  QElapsedTimer running;
  // waitForFinished() would block this event loop and with it the server's answer, so the end is
  // awaited in short steps, for at most 30 s.
  running.start();
  while (uploader.state() != QProcess::NotRunning && running.elapsed() < 30000)
    QTest::qWait(20);
  const QByteArray output = uploader.readAll();
  QVERIFY2(uploader.state() == QProcess::NotRunning, output.constData());
  // Without this, a run that stopped before the fetch would leave an empty folder too and pass.
  QVERIFY2(server.answered(), output.constData());
  // A killed process has no exit code or last message of its own to check.
  if (ending != Ending::Killed) {
    QCOMPARE(uploader.exitStatus(), QProcess::NormalExit);
    QVERIFY(uploader.exitCode() != 0);
    QVERIFY2(output.contains("the published description could not be fetched: nothing is sent"), output.constData());
  }
  QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
  // The local catalogue is as it was.
  QVERIFY(local.open(QIODevice::ReadOnly));
  QCOMPARE(local.readAll(), description);
}

void StreamedFetchTest::printedFromTheFileAsFromMemory_data() {
  QTest::addColumn<QByteArray>("body");
  // 508,890 bytes in all, so the text cannot pass through a small buffer in one go.
  QByteArray lines;
  for (int i = 0; i < 20000; ++i)
    lines += "  <plugin name=\"P" + QByteArray::number(i) + "\"/>\n";
  QTest::newRow("many lines, cut in pieces") << lines;
  QTest::newRow("no line feed at the end") << lines + "</server>";
  QTest::newRow("empty") << QByteArray();
  // The length 5 is given because the literal contains a zero byte, where a plain conversion would
  // stop. Output is to end after the x, and the lines that follow must not appear.
  QTest::newRow("a zero byte ends it") << lines + QByteArray("x\0y\nz", 5) + lines;
  // 70,000 bytes: the line feed inside the sequence comes where a piece could end.
  const QByteArray long_ = QByteArray(70000, 'x');
  QTest::newRow("a control sequence across a line feed") << long_ + "\x1b[1\n2m\n" + lines;
  QTest::newRow("an operating system command across a line feed") << long_ + "\x1b]0;t\nitle\x07\n" + lines;
  QTest::newRow("a C1 control sequence across a line feed") << long_ + "\xc2\x9b\n31m\n" + lines;
  // The two bytes of the control fall at offsets 65,534 and 65,535 and the line feed at 65,536,
  // right at a 64 KiB boundary.
  QTest::newRow("a C1 control's bytes across two reads") << QByteArray(65534, 'x') + "\xc2\x9b\n31m\n" + lines;
  QTest::newRow("a line longer than the buffer") << QByteArray(200000, 'x') + "\n" + lines;
  // The pattern is 7 bytes long, 210,000 in all, so boundaries at multiples of a power of two fall
  // at changing places in it.
  QTest::newRow("carriage returns and tabs") << QByteArray("a\r\n\tb\r\n").repeated(30000);
}

// The published catalogue is shown from the file piece by piece, byte for byte as
// the whole text would be shown.
void StreamedFetchTest::printedFromTheFileAsFromMemory() {
  QFETCH(QByteArray, body);
  QByteArray whole;
  {
    // The block ends this capture before the second one takes over the same descriptor.
    orvtest::OutputCapture capture(STDOUT_FILENO);
    printLine(upToFirstZero(body));
    whole = capture.bytes();
  }
  QTemporaryFile file;
  QVERIFY(file.open());
  // The file gets the full body, also what follows a zero byte, and is left positioned at its end.
  // So printLinesOf() has to go back to the start and stop at the zero by itself.
  QCOMPARE(file.write(body), qint64(body.size()));
  QByteArray pieces;
  {
    orvtest::OutputCapture capture(STDOUT_FILENO);
    printLinesOf(file);
    pieces = capture.bytes();
  }
  // Sizes are compared first for a readable message; the bytes are then checked without printing
  // two long texts on a mismatch.
  QCOMPARE(pieces.size(), whole.size());
  QVERIFY(pieces == whole);
}

QTEST_GUILESS_MAIN(StreamedFetchTest)
#include "tst_streamedfetch.moc"
