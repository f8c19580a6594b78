// What depotUpload prints of what a hostile or broken WebDAV server sends: no
// credentials in any form, no control characters or escape sequences, error
// pages as one line, our own words for transport failures, normalised URLs.
// The real executable against a scripted server at webdav.davfault.example.test.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "ProcessRunner.h"
#include "TestCertificates.h"
#include "TlsTestServer.h"
#include "ScriptedSiteTest.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

const QByteArray Description = "<server>\n <plugins>\n  <plugin name=\"A\"/>\n </plugins>\n</server>\n";
// Not a real archive: the tests only need a file with this kind of name and some bytes to send.
const QByteArray Archive = "PK\x05\x06 stands for an archive";

bool writeFile(const QString &path, const QByteArray &content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Wraps the given raw XML in a successful answer for one resource. The property has to use the
// prefix D:, which is bound to DAV: here. The href is the same for every request, whatever path
// was asked for.
QByteArray multistatus(const QByteArray &property) {
  return TlsTestServer::httpResponse(
      207, "Multi-Status",
      "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/x</D:href><D:propstat><D:prop>" +
          property + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>");
}

// The paragraph is broken over several lines on purpose: the html row expects the reply to stop at
// "service your", where its first line ends. Title and heading come before it and only repeat the
// status.
const QByteArray ApachePage = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n"
                              "<title>503 Service Unavailable</title>\n</head><body>\n<h1>Service Unavailable</h1>\n"
                              "<p>The server is temporarily unable to service your\nrequest due to maintenance "
                              "downtime or capacity\nproblems. Please try again later.</p>\n<hr>\n"
                              "<address>Apache Server at webdav.davfault.example.test Port 443</address>\n"
                              "</body></html>\n";

// "owned" is the payload of a title sequence and has to vanish with it, while "red" stands between
// two colour sequences and has to stay. The literal is split before "6n" because a hex escape
// takes in every hex digit that follows, so \x9b6 would be read as one number.
const QByteArray Hostile = "\x1b]0;owned\x07\x1b[2J\x1b[31mred\x1b[0m\r\x08\x7f tail\xc2\x9b"
                           "6n\x1bP+q\x1b\\ end";

} // namespace

// One test driven by rows: each row names a server behaviour, and the test writes a small tree,
// starts a scripted server that behaves so, runs the uploader against it and examines everything
// printed. The checks for control characters and credentials apply to every row; the patterns and
// forbidden texts come from the row.
class ServerOutputTest : public ScriptedSiteTest {
  Q_OBJECT

private slots:
  void initTestCase();
  void printedSafely_data();
  void printedSafely();
};

void ServerOutputTest::initTestCase() {
  // Called without folders, and a returned problem stops the whole test program before the first
  // row.
  const QString problem = prepareScriptedSite();
  if (!problem.isEmpty())
    QFAIL(qPrintable(problem));
}

void ServerOutputTest::printedSafely_data() {
  // server: "echo" answers 403 with the request head, the decoded credentials and
  // the password in its body; "hostile" 403 with escape sequences in body and
  // reason; "html" a folder, then 503 with Apache's page; "reset" drops every
  // connection; "nosize" confirms a PUT with a multistatus that names no size.
  QTest::addColumn<QString>("server");
  QTest::addColumn<bool>("fromStandardInput"); // credentials as "-"
  QTest::addColumn<bool>("changedOnly");
  QTest::addColumn<QStringList>("expected"); // patterns, each matching a line
  QTest::addColumn<QStringList>("absent");   // texts no line may hold

  // A regular expression, hence the escaped dots. The uploader is given "./F01" and "/b", so
  // finding plain /b/F01 shows that the dot segment and any doubled slash were removed.
  const QString url = "https://webdav\\.davfault\\.example\\.test:443/b/F01";
  // The marker proves that the echoed text was printed with the credentials taken out; had the
  // reply been dropped altogether, the check that they are absent would pass as well.
  QTest::newRow("a server that echoes the request, credentials on the command line")
      << "echo" << false << false << QStringList{"^reply: .*\\[redacted\\]"} << QStringList{};
  QTest::newRow("a server that echoes the request, credentials from standard input")
      << "echo" << true << false << QStringList{"^reply: .*\\[redacted\\]"} << QStringList{};
  // The reason phrase carries escape sequences too, and the $ right after "Forbidden" demands that
  // nothing is left of them.
  QTest::newRow("escape sequences and control characters in the body and the reason phrase")
      << "hostile" << false << false << QStringList{"^error: server replied 403 Forbidden$", "^reply: red tail.* end$"}
      << QStringList{"owned"};
  QTest::newRow("a multi-line HTML page: its status and one line of text, the URL normalised")
      << "html" << false << false
      << QStringList{"^error: server replied 503 Service Unavailable$",
                     "^reply: The server is temporarily unable to service your$", "^request: " + url + "/data\\.txt$"}
      << QStringList{"<h1>", "<p>", "Apache Server", "//b", "/./"};
  // Two wordings are accepted, since it depends on the moment of the reset which one applies. The
  // forbidden texts are typical of what transfer and TLS libraries report themselves.
  QTest::newRow("a connection reset: our own words, with the URL")
      << "reset" << false << false
      << QStringList{"^error: the (connection broke off|server closed the connection without answering): " + url + "$"}
      << QStringList{"Recv failure", "Send failure", "reset by peer", "SSL_read", "errno"};
  // A size that is not known must be said to be unknown; the forbidden "-1 bytes" would be a
  // placeholder printed as if it were a size.
  QTest::newRow("a size the server's answer does not give")
      << "nosize" << false << true
      << QStringList{"^after uploading \\./F01/Sub/data-winx86\\.zip its size could not be read from the server's "
                     "answer, so the upload is not confirmed \\(\\d+ bytes were sent\\)$"}
      << QStringList{"-1 bytes"};
}

void ServerOutputTest::printedSafely() {
  QFETCH(QString, server);
  QFETCH(bool, fromStandardInput);
  QFETCH(bool, changedOnly);
  QFETCH(QStringList, expected);
  QFETCH(QStringList, absent);

  // Each row works in a folder of its own, so nothing an earlier run rewrote can affect it.
  const QString working = _scratch.filePath(QStringLiteral("row-%1").arg(++_rows));
  QVERIFY(writeFile(working + QStringLiteral("/F01/serverDescription.xml"), Description));
  QVERIFY(writeFile(working + QStringLiteral("/F01/data.txt"), "some data\n"));
  QVERIFY(writeFile(working + QStringLiteral("/F01/Sub/data-winx86.zip"), Archive));
  // Published beside the base path (on Apache): the run prints it first.
  QVERIFY(writeRemoteFile(QStringLiteral("b/serverDescription.xml"), Description));

  // Only the reset row uses the other behaviour; the handler set below answers for the remaining
  // ones.
  TlsTestServer scripted(server == QLatin1String("reset") ? TlsTestServer::Behaviour::ResetDuringBody
                                                          : TlsTestServer::Behaviour::Respond,
                         _davFaultIdentity);
  scripted.setResetAfterBodyBytes(0);
  scripted.dropConnectionsAfter(20000);
  scripted.setHandler([server](const TlsTestServer::Request &request) {
    // The tree has only .txt, .zip and .xml files, so any other target, such as /b/F01/Sub, is
    // taken for a folder.
    const bool folder =
        !request.target.endsWith(".txt") && !request.target.endsWith(".zip") && !request.target.endsWith(".xml");
    if (server == QLatin1String("echo")) {
      // 21 is the length of "Authorization: Basic ", so start is the first character of the Base64
      // text, which runs up to the carriage return.
      const int start = request.head.indexOf("Authorization: Basic ") + 21;
      const QByteArray base64 = request.head.mid(start, request.head.indexOf('\r', start) - start);
      const QByteArray decoded = QByteArray::fromBase64(base64);
      // The first line, which is the one printed, holds every form.
      return TlsTestServer::httpResponse(403, "Forbidden",
                                         "Refused " + decoded + " (password " + decoded.mid(decoded.indexOf(':') + 1) +
                                             ", " + QUrl::toPercentEncoding(QString::fromLatin1(decoded)) +
                                             ") for Authorization: Basic " + base64 + "\nYou sent:\n" + request.head);
    }
    // Like the echo branch, this stands before the PROPFIND handling, so even the first request is
    // refused.
    if (server == QLatin1String("hostile"))
      return TlsTestServer::httpResponse(403, "Forbidden\x1b[5m\x07", Hostile);
    // Folders exist for the remaining behaviours, which lets the run get as far as the files. This
    // has to precede the html branch, which answers everything else with 503.
    if (request.method == "PROPFIND" && folder)
      return multistatus("<D:resourcetype><D:collection/></D:resourcetype>");
    if (server == QLatin1String("html"))
      return TlsTestServer::httpResponse(503, "Service Unavailable", ApachePage);
    // Reached only by the nosize row. The answer confirms that the file exists but has no length
    // property, so the uploader cannot compare sizes after its PUT.
    if (request.method == "PROPFIND" && request.target.endsWith(".zip"))
      return multistatus("<D:resourcetype/>");
    if (request.method == "PROPFIND")
      return TlsTestServer::httpResponse(404, "Not Found", QByteArray());
    return TlsTestServer::httpResponse(201, "Created", QByteArray());
  });
  QVERIFY(scripted.listen(QHostAddress(QStringLiteral("127.0.0.9")), 443));

  orvtest::RunOptions options;
  options.workingDirectory = working;
  options.timeoutMs = 60000;
  // The scripted server lives in this process, so its events have to be served while the test
  // waits for the uploader.
  options.serveEvents = true;
  // A limit of 5 s against 60 s for the whole run, so that a stalled transfer ends as a failure of
  // the uploader and not as a timeout of the test.
  options.environment.insert(QStringLiteral("DEPOTUPLOAD_TEST_TRANSFER_TIMEOUT_MS"), QStringLiteral("5000"));
  // The "-" among the arguments below stands for this line; the credentials then do not appear on
  // the command line at all.
  if (fromStandardInput)
    options.standardInput = credentials().toLatin1() + '\n';
  QStringList arguments = changedOnly ? QStringList{QStringLiteral("--changed-only")} : QStringList{};
  arguments << QStringLiteral("./F01") << QStringLiteral("davfault.example.test")
            << (fromStandardInput ? QStringLiteral("-") : credentials()) << QStringLiteral("/b");
  const orvtest::ProcessResult run =
      orvtest::runProcess(QStringLiteral(DEPOTUPLOAD_TEST_EXECUTABLE), arguments, options);
  QVERIFY2(run.failedCleanly(), qPrintable(run.describe()));
  // A run that failed before it reached the server would print nothing forbidden and so satisfy
  // the checks below for the wrong reason.
  QVERIFY(scripted.connections() >= 1);

  // Both streams are searched for control bytes and credentials; the expected and absent texts are
  // looked for in standard output only.
  const QByteArray printed = run.standardOutput + run.standardError;
  const QString output = QString::fromUtf8(run.standardOutput);
  // Nothing that would act on a terminal.
  for (int i = 0; i < printed.size(); ++i) {
    // char may be signed, and then bytes from 0x80 on would be negative and fail the comparison
    // with 0x20, although they are legitimate parts of UTF-8 text. Line feed is the one control
    // character let through; tab and carriage return fail.
    const auto byte = uchar(printed.at(i));
    QVERIFY2((byte >= 0x20 && byte != 0x7f) || byte == '\n',
             qPrintable(QStringLiteral("byte %1 at %2 in:\n%3").arg(byte).arg(i).arg(output)));
  }
  // U+009B starts a control sequence in a single character. Encoded in UTF-8 both its bytes are
  // above 0x7f, so the loop above lets them pass.
  QVERIFY2(!printed.contains("\xc2\x9b"), qPrintable(output));
  // Nor the credentials, in any form.
  const QByteArray decoded = QByteArray::fromBase64(credentials().toLatin1());
  // Four forms: the Base64 text, the decoded pair, the password after the colon, and the pair
  // percent-encoded, where the colon becomes %3A. The password must not be empty, since every text
  // contains the empty one.
  for (const QByteArray &secret : {credentials().toLatin1(), decoded, decoded.mid(decoded.indexOf(':') + 1),
                                   QUrl::toPercentEncoding(QString::fromLatin1(decoded))})
    QVERIFY2(!printed.contains(secret), qPrintable(output));

  const QStringList lines = run.outputLines();
  // It is enough that one line matches; other lines and their order are left open.
  for (const QString &pattern : expected)
    QVERIFY2(!lines.filter(QRegularExpression(pattern)).isEmpty(),
             qPrintable(pattern + QStringLiteral(" in:\n") + output));
  // Plain text and case-sensitive, unlike the patterns above, and searched for in the output as a
  // whole.
  for (const QString &text : absent)
    QVERIFY2(!output.contains(text), qPrintable(text + QStringLiteral(" in:\n") + output));
}

QTEST_GUILESS_MAIN(ServerOutputTest)
#include "tst_serveroutput.moc"
