// The run of depotUpload: command line, the local description's failure paths,
// the merge with the published description, exit statuses. The executable runs
// against the real Apache of the test namespace.
#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <algorithm>

#include "TlsTestServer.h"
#include "RemoteDescription.h"
#include "OutputCapture.h"
#include "UploaderProcess.h"
#include "WebDavTestServer.h"

using namespace WebDavTestServer;

namespace {

// An element as text that does not depend on attribute order or indentation.
QString canonical(const QDomElement &element) {
  // Attribute strings are collected first and sorted, since a QDomNamedNodeMap gives no fixed
  // order. An element a with y="2" and x="1" comes out as "<a x=1 y=2></>". Only elements and
  // attributes enter the result: text nodes and comments do not, so two elements that differ just
  // there compare equal.
  QStringList attributes;
  const QDomNamedNodeMap map = element.attributes();
  for (int i = 0; i < map.count(); ++i)
    attributes << map.item(i).nodeName() + QLatin1Char('=') + map.item(i).nodeValue();
  std::sort(attributes.begin(), attributes.end());
  QString text =
      QLatin1Char('<') + element.tagName() + QLatin1Char(' ') + attributes.join(QLatin1Char(' ')) + QLatin1Char('>');
  // The recursion keeps the children in document order, so a changed order of child elements does
  // count as a difference. The closing mark without a name is enough to tell a child from a
  // following sibling.
  for (QDomElement child = element.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
    text += canonical(child);
  return text + QStringLiteral("</>");
}

// A parse failure is not reported to the caller. Where the outcome matters, as for the rewritten
// description in merge(), setContent is called directly so that its message can be shown.
QDomDocument parsed(const QByteArray &text) {
  QDomDocument document;
  document.setContent(text);
  return document;
}

QStringList pluginNamesIn(const QDomElement &plugins) {
  QStringList names;
  // Only direct children are visited, so a plugin nested in another plugin does not show up. The
  // replacement text appears only when the attribute is absent: name="" yields an empty string. A
  // null element gives an empty list.
  for (QDomElement plugin = plugins.firstChildElement(QStringLiteral("plugin")); !plugin.isNull();
       plugin = plugin.nextSiblingElement(QStringLiteral("plugin")))
    names << plugin.attribute(QStringLiteral("name"), QStringLiteral("<no name>"));
  return names;
}

// Every tag line starts with one space per nesting level.
QString indentationFault(const QByteArray &text) {
  // The depth counts the elements still open before the current line. The method relies on there
  // being one tag per line, which is the layout it is meant to check: "<server>" at 0 spaces
  // raises the depth to 1, so " <plugins>" needs one space.
  int depth = 0;
  const QList<QByteArray> lines = text.split('\n');
  for (int number = 0; number < lines.size(); ++number) {
    const QByteArray &line = lines.at(number);
    const QByteArray tag = line.trimmed();
    // Blank lines, such as the one after the final line break, and the XML declaration open no
    // element and are left out of the check.
    if (tag.isEmpty() || tag.startsWith("<?"))
      continue;
    // A closing tag stands at the level of its opening tag, so the depth has to drop before the
    // spaces are compared. With plugins open inside server the depth is 2, and " </plugins>" is
    // right with 1 space.
    const bool closing = tag.startsWith("</");
    if (closing)
      --depth;
    int spaces = 0;
    while (spaces < line.size() && line.at(spaces) == ' ')
      ++spaces;
    if (spaces != depth)
      return QStringLiteral("line %1 has %2 spaces, expected %3: %4")
          .arg(number + 1)
          .arg(spaces)
          .arg(depth)
          .arg(QString::fromUtf8(line));
    // The depth rises only after the comparison, because it applies to the lines that follow. A
    // self-closed tag opens nothing and leaves it unchanged.
    if (!closing && !tag.endsWith("/>"))
      ++depth;
  }
  // An empty string stands for no fault; the caller prints anything else as the failure message.
  return QString();
}

// merge() needs the body as the server really sends it, because with nothing published the
// expected output starts with the server's error page, which the test data does not hold. For that
// reason the HTTP status is not looked at here.
QByteArray fetchAsTheUploaderWould(const QUrl &url) {
  QNetworkAccessManager manager;
  QNetworkReply *reply = manager.get(QNetworkRequest(url));
  // The local event loop turns the asynchronous request into a blocking call. It ends with the
  // reply or after 10 seconds, whichever comes first; after a time-out readAll() gives just what
  // has arrived so far.
  QEventLoop wait;
  QObject::connect(reply, &QNetworkReply::finished, &wait, &QEventLoop::quit);
  QTimer::singleShot(10000, &wait, &QEventLoop::quit);
  wait.exec();
  const QByteArray body = reply->readAll();
  delete reply;
  // The text ends at the first zero byte. Without one indexOf() returns -1 and the body is
  // returned whole.
  const int zero = body.indexOf('\0');
  return zero < 0 ? body : body.left(zero);
}

// count elements, each inside the one before.
QByteArray nested(int count) {
  // One element takes 7 bytes, 3 for "<n>" and 4 for "</n>", hence the reserved size. nested(2)
  // gives "<n><n></n></n>". The test rows put this inside server, plugins and plugin, so
  // nested(253) there makes 256 levels.
  QByteArray text;
  text.reserve(count * 7);
  for (int i = 0; i < count; ++i)
    text += "<n>";
  for (int i = 0; i < count; ++i)
    text += "</n>";
  return text;
}

// Empty parts are kept: a text that ends in a line break yields a last empty line, and an empty
// text yields one empty line, not none. merge() counts on this when it compares the printed body
// line by line.
QStringList linesOf(const QByteArray &text) { return QString::fromUtf8(text).split(QLatin1Char('\n')); }

// A description with one entry per name, as depotBuild writes it.
QByteArray description(const QStringList &names) {
  // The names go into the attributes unescaped, so they must not contain quotes, ampersands or
  // angle brackets. The nested dependency carries the plugin's name too, so a comparison with
  // canonical() notices when an entry's inner content is lost or mixed up.
  QByteArray text = "<server serverName=\"s\" lastUpdate=\"2024-01-01T00:00:00\" release=\"4.3.0\">\n <plugins>\n";
  for (const QString &name : names)
    text += "  <plugin name=\"" + name.toUtf8() + "\" path=\"" + name.toUtf8() +
            "\" category=\"Import\" author=\"au\" date=\"d\" desc=\"desc of " + name.toUtf8() +
            "\" release=\"1.0\" orvia=\"4.3\">\n   <dependencies>\n    <dependency name=\"dep-" + name.toUtf8() +
            "\"/>\n   </dependencies>\n  </plugin>\n";
  return text + " </plugins>\n</server>\n";
}

} // namespace

// Each test function takes its rows from the function of the same name with _data appended. The
// rows share the temporary folder, the remote server and the row counter, and stay apart because
// they take new numbered folders from the counter. A new test that writes files should do the
// same.
class UploadRunTest : public QObject {
  Q_OBJECT

private:
  // A repository folder "repo" (with a description when given) inside a fresh
  // working folder; returns the working folder.
  QString makeRepository(const QByteArray *descriptionText);
  // The remote counterpart of makeRepository(): prepares a numbered folder on the server. The
  // returned name has no leading slash; callers add one for the command line and use the bare name
  // with remotePath() and writeRemoteFile().
  QString freshBase();

  // Holds the local working folders and is removed together with the test object.
  QTemporaryDir _scratch;
  // Incremented before use by makeRepository(), freshBase() and remoteLocation(). A row that calls
  // the first two takes two numbers, for example run-4 for its local folder and run-5 for its
  // remote one, so the two names are not expected to match.
  int _rows = 0;

private slots:
  void initTestCase();

  void usage_data();
  void usage();
  void brokenLocalDescription_data();
  void brokenLocalDescription();
  void merge_data();
  void merge();
  void exitStatus_data();
  void exitStatus();
  void remoteLocation_data();
  void remoteLocation();
  void remoteFetch_data();
  void remoteFetch();
  void markedFolder_data();
  void markedFolder();
};

QString UploadRunTest::makeRepository(const QByteArray *descriptionText) {
  // The new number keeps a row from seeing files that an earlier row left behind.
  const QString working = _scratch.filePath(QStringLiteral("run-%1").arg(++_rows));
  QDir().mkpath(working + QStringLiteral("/repo/sub"));
  // The data file lies one folder down, so that a full run has two folders and two files to
  // publish. The summary expected in exitStatus_data() counts exactly these: repo and repo/sub,
  // the description and this file.
  QFile data(working + QStringLiteral("/repo/sub/data-winx86.zip"));
  if (data.open(QIODevice::WriteOnly))
    data.write("PK\x05\x06 not really a zip");
  // A null pointer means that no description exists, while a pointer to an empty array creates an
  // empty file. brokenLocalDescription() tests both cases and expects different messages for them.
  if (descriptionText) {
    QFile file(working + QStringLiteral("/repo/serverDescription.xml"));
    if (file.open(QIODevice::WriteOnly))
      file.write(*descriptionText);
  }
  return working;
}

QString UploadRunTest::freshBase() {
  // The "run-" prefix is shared with the local folders, but the number is drawn anew, so a base
  // name does not come up twice in one execution.
  const QString base = QStringLiteral("run-%1").arg(++_rows);
  prepareRemoteFolder(base);
  return base;
}

void UploadRunTest::initTestCase() {
  // A failure in initTestCase() makes Qt Test skip the remaining test functions, so a lacking
  // environment shows up as one message here and not as many misleading failures later.
  const QString missing = missingEnvironment();
  if (!missing.isEmpty())
    QFAIL(qPrintable(missing));
  QVERIFY(_scratch.isValid());
}

// ---------------------------------------------------------------------------

void UploadRunTest::usage_data() {
  // The command line needs three arguments. The rows cover the counts below that, with two as the
  // nearest miss.
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("no argument") << QStringList{};
  QTest::newRow("one argument") << QStringList{"repo"};
  QTest::newRow("two arguments") << QStringList{"repo", "example.test"};
}

void UploadRunTest::usage() {
  QFETCH(QStringList, arguments);
  // The repository is a usable one, so that the refusal can only come from the number of
  // arguments.
  const QByteArray text = description({QStringLiteral("A")});
  const QString working = makeRepository(&text);
  AccessLog log;
  const UploaderRun run = runUploader(arguments, working);
  QVERIFY(run.exitedNormally());
  // Wrong usage has an exit status of its own, 2; the runs that start and then fail are expected
  // to end with 1. The usage text goes to standard output, and standard error stays empty.
  QCOMPARE(run.exitCode, 2);
  QCOMPARE(run.outputLines(),
           (QStringList{"depotUpload pluginsPath serverURL base64EncodedCredentials [destinationPath]",
                        "destinationPath defaults to pluginsPath"}));
  QCOMPARE(run.standardError, QByteArray());
  QCOMPARE(log.since(0).size(), 0);
}

// ---------------------------------------------------------------------------
// A local description that cannot be used stops the run before anything is
// sent, and stays exactly as it was.

void UploadRunTest::brokenLocalDescription_data() {
  QTest::addColumn<QByteArray>("content"); // "<none>": no file
  QTest::addColumn<bool>("unreadable");
  QTest::addColumn<QString>("line");  // exact, or a pattern when it starts with "^"
  QTest::addColumn<int>("errorLine"); // of the parser's message; 0 when none

  // A missing file and one that may not be read are expected to give the same line, on standard
  // output. No parser position belongs to it, so errorLine is 0.
  QTest::newRow("missing") << QByteArray("<none>") << false << "could not open repo/serverDescription.xml in Read mode."
                           << 0;
  QTest::newRow("unreadable") << description({"A"}) << true << "could not open repo/serverDescription.xml in Read mode."
                              << 0;
  QTest::newRow("tag left open") << QByteArray("<server>\n <plugins>\n  <plugin name=\"A\">\n </plugins>\n</server>\n")
                                 << false
                                 << "^depotUpload: could not parse repo/serverDescription\\.xml: .+ at line (\\d+), "
                                    "column (\\d+); the file is left as it is$"
                                 << 4;
  QTest::newRow("text after the root element") << QByteArray("<server/>\n<server/>\n") << false
                                               << "^depotUpload: could not parse repo/serverDescription\\.xml: .+ at "
                                                  "line (\\d+), column (\\d+); the file is left as it is$"
                                               << 2;
  QTest::newRow("empty file")
      << QByteArray("") << false
      << "^depotUpload: could not parse repo/serverDescription\\.xml: .+ at line (\\d+), column (\\d+); "
         "the file is left as it is$"
      << 1;
  // The three outer elements and 297 inner ones make 300 levels. The text up to its final line
  // break is a single line, so the reported line is 1.
  QTest::newRow("nested 300 deep") << "<server><plugins><plugin name=\"A\">" + nested(297) +
                                          "</plugin></plugins></server>\n"
                                   << false
                                   << "^depotUpload: could not parse repo/serverDescription\\.xml: elements nested "
                                      "deeper than 256 levels at line (\\d+), "
                                      "column (\\d+); the file is left as it is$"
                                   << 1;
  // 3 + 254 = 257 levels. Its counterpart is the row with 256 levels in merge_data(), which must
  // be published; the two together pin the limit from both sides.
  QTest::newRow("nested 257 deep, one level past the limit")
      << "<server><plugins><plugin name=\"A\">" + nested(254) + "</plugin></plugins></server>\n"
      << false
      << "^depotUpload: could not parse repo/serverDescription\\.xml: elements nested deeper than 256 levels at line "
         "(\\d+), column (\\d+); the file is left as it is$"
      << 1;
  QTest::newRow("not XML")
      << QByteArray("name=A\nname=B\n") << false
      << "^depotUpload: could not parse repo/serverDescription\\.xml: .+ at line (\\d+), column (\\d+); "
         "the file is left as it is$"
      << 1;
}

void UploadRunTest::brokenLocalDescription() {
  QFETCH(QByteArray, content);
  QFETCH(bool, unreadable);
  QFETCH(QString, line);
  QFETCH(int, errorLine);

  const QString working = makeRepository(content == "<none>" ? nullptr : &content);
  const QString path = working + QStringLiteral("/repo/serverDescription.xml");
  // Taking away all permissions has an effect only on a process that is bound by them, and a
  // privileged user is not. The run below therefore asks for permissions to be respected in this
  // row.
  if (unreadable)
    QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
  const QString base = freshBase();
  AccessLog log;
  const UploaderRun run = runUploader({QStringLiteral("repo"), domain(), credentials(), QLatin1Char('/') + base},
                                      working, unreadable ? FilePermissions::Respected : FilePermissions::Overridden);
  QVERIFY(run.exitedNormally());
  QCOMPARE(run.exitCode, 1);
  // The fixed line of a file that does not open on standard output, our own on standard error.
  const bool ours = line.startsWith(QLatin1String("^depotUpload: "));
  // Exactly one line is expected on the stream the message belongs to and none on the other, so a
  // message that moves to the wrong stream fails here even if its text is right.
  const QStringList lines = ours ? run.errorLines() : run.outputLines();
  QCOMPARE(lines.size(), 1);
  QCOMPARE((ours ? run.outputLines() : run.errorLines()).size(), 0);
  if (line.startsWith(QLatin1Char('^'))) {
    // Group 1 is the line and must match exactly. Group 2, the column, only has to be 1 or more,
    // so the test does not depend on how the parser counts columns.
    const QRegularExpressionMatch match = QRegularExpression(line).match(lines.first());
    QVERIFY2(match.hasMatch(), qPrintable(lines.first()));
    QCOMPARE(match.captured(1).toInt(), errorLine);
    QVERIFY(match.captured(2).toInt() >= 1);
  } else {
    QCOMPARE(lines.first(), line);
  }
  QCOMPARE(log.since(0).size(), 0);
  if (content != "<none>") {
    // The unreadable row took the read permission away; without giving it back the test could not
    // open the file to compare it.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
  } else {
    QVERIFY(!QFile::exists(path));
  }
  // The description is the only file directly in the folder, as the data file lies in sub. Listing
  // hidden files too reveals a temporary or backup file left behind by the failed run.
  QCOMPARE(QDir(working + QStringLiteral("/repo")).entryList(QDir::Files | QDir::Hidden).size(),
           content == "<none>" ? 0 : 1);
}

// ---------------------------------------------------------------------------
// The merge: remote entries the local description lacks are taken over into
// its first "plugins" element; local entries win.

void UploadRunTest::merge_data() {
  QTest::addColumn<QByteArray>("local");
  QTest::addColumn<QByteArray>("remote"); // "<none>": nothing published
  // Holds lines for both streams: those that begin with "depotUpload: " are expected on standard
  // error, the others on standard output, one per remote plugin element in document order. merge()
  // separates them.
  QTest::addColumn<QStringList>("mergeLines");
  QTest::addColumn<QStringList>("pluginsAfter");
  QTest::addColumn<bool>("takenOverUnchanged"); // each kept element equals its remote original

  // l0 has 2 characters and each further entity repeats the one before ten times, so l9 stands for
  // 1,000,000,000 copies, 2,000,000,000 characters, and the plugin uses it twice. The row expects
  // the run to go on within its time limit with nothing merged.
  const QByteArray laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE server [\n <!ENTITY l0 \"ha\">\n"
                            " <!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">\n"
                            " <!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">\n"
                            " <!ENTITY l3 \"&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;\">\n"
                            " <!ENTITY l4 \"&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;\">\n"
                            " <!ENTITY l5 \"&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;\">\n"
                            " <!ENTITY l6 \"&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;\">\n"
                            " <!ENTITY l7 \"&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;\">\n"
                            " <!ENTITY l8 \"&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;\">\n"
                            " <!ENTITY l9 \"&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;\">\n]>\n"
                            "<server><plugins><plugin name=\"&l9;\" desc=\"&l9;\"/></plugins></server>\n";

  QTest::newRow("A,B local; B,C,D remote")
      << description({"A", "B"}) << description({"B", "C", "D"})
      << QStringList{"discarding remote plugin: B", "keeping remote plugin: C", "keeping remote plugin: D"}
      << QStringList{"A", "B", "C", "D"} << true;
  // "graph" is not "Graph", so it is taken over, while the equal spelling is discarded.
  QTest::newRow("names compare case-sensitively")
      << description({"Graph"}) << description({"graph", "Graph"})
      << QStringList{"keeping remote plugin: graph", "discarding remote plugin: Graph"} << QStringList{"Graph", "graph"}
      << true;
  // Remote names are compared with the local entries only, not with those already taken over: the
  // second C is kept although the first has just been added.
  QTest::newRow("C,C,E remote, none of them local")
      << description({"A"}) << description({"C", "C", "E"})
      << QStringList{"keeping remote plugin: C", "keeping remote plugin: C", "keeping remote plugin: E"}
      << QStringList{"A", "C", "C", "E"} << true;
  // An absent name counts as an empty one. The nameless local plugin therefore matches the
  // nameless remote one, although their paths differ, and the local one stays.
  QTest::newRow("remote without name, local without name: discarded")
      << QByteArray("<server>\n <plugins>\n  <plugin path=\"p\"/>\n  <plugin name=\"A\"/>\n </plugins>\n</server>\n")
      << QByteArray("<server><plugins><plugin path=\"q\"/><plugin name=\"X\"/></plugins></server>")
      << QStringList{"discarding remote plugin: ", "keeping remote plugin: X"} << QStringList{"<no name>", "A", "X"}
      << true;
  QTest::newRow("remote without name, every local one named: kept")
      << description({"A"})
      << QByteArray("<server><plugins><plugin path=\"q\"><dependencies/></plugin></plugins></server>")
      << QStringList{"keeping remote plugin: "} << QStringList{"A", "<no name>"} << true;
  // The reverse mix of the rows above: an explicit empty name on the remote side equals an absent
  // one on the local side.
  QTest::newRow("remote with an empty name, local without name: discarded")
      << QByteArray("<server><plugins><plugin path=\"p\"/></plugins></server>")
      << QByteArray("<server><plugins><plugin name=\"\" path=\"q\"/></plugins></server>")
      << QStringList{"discarding remote plugin: "} << QStringList{"<no name>"} << true;
  // The local text is all on one line, so the indentation check in merge() passes only if the
  // description was written anew, even with nothing to merge.
  QTest::newRow("empty body: nothing merged, still reformatted")
      << QByteArray("<server serverName=\"s\"><plugins><plugin name=\"A\"><dependencies><dependency name=\"B\"/>"
                    "</dependencies></plugin></plugins></server>")
      << QByteArray("") << QStringList{} << QStringList{"A"} << true;
  QTest::newRow("nothing published yet: the error page is no description")
      << description({"A"}) << QByteArray("<none>") << QStringList{} << QStringList{"A"} << true;
  QTest::newRow("non-ASCII values") << description({QString::fromUtf8("Zürich")})
                                    << description({QString::fromUtf8("日本語"), QString::fromUtf8("Zürich")})
                                    << QStringList{QString::fromUtf8("keeping remote plugin: 日本語"),
                                                   QString::fromUtf8("discarding remote plugin: Zürich")}
                                    << QStringList{QString::fromUtf8("Zürich"), QString::fromUtf8("日本語")} << true;
  // In Latin-1 the accented letters are single bytes that do not form valid UTF-8 here. The row
  // shows that the declared encoding is used for reading and that the file comes back in UTF-8
  // without the old declaration.
  QTest::newRow("local declared Latin-1 comes back as UTF-8")
      << QTextCodec::codecForName("ISO-8859-1")
             ->fromUnicode(QString::fromUtf8("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<server><plugins>"
                                             "<plugin name=\"Café\" desc=\"über\"/></plugins></server>\n"))
      << description({QString::fromUtf8("Crème")}) << QStringList{QString::fromUtf8("keeping remote plugin: Crème")}
      << QStringList{QString::fromUtf8("Café"), QString::fromUtf8("Crème")} << true;
  QTest::newRow("not XML") << description({"A"}) << QByteArray("plugin name=B\n<plugin name=\"C\">") << QStringList{}
                           << QStringList{"A"} << true;
  QTest::newRow("billion laughs") << description({"A"}) << laughs << QStringList{} << QStringList{"A"} << true;
  QByteArray quadratic =
      "<!DOCTYPE server [<!ENTITY big \"" + QByteArray(50000, 'x') + "\">]>\n<server><plugins><plugin name=\"";
  // 20,000 references of 5 bytes plus the 50,000-byte value keep the sent text near 150 KB, while
  // the expanded attribute would have 50,000 x 20,000 = 1,000,000,000 characters.
  for (int i = 0; i < 20000; ++i)
    quadratic += "&big;";
  quadratic += "\"/></plugins></server>";
  // One gigabyte of attribute text once expanded.
  QTest::newRow("quadratic blow-up") << description({"A"}) << quadratic << QStringList{} << QStringList{"A"} << true;
  // The entity is small and harmless and would expand to B. That nothing is merged shows that the
  // document type itself rules the text out, not the size of the expansion.
  QTest::newRow("internal entity: no document type is accepted")
      << description({"A"})
      << QByteArray("<!DOCTYPE server [<!ENTITY n \"B\">]><server><plugins><plugin name=\"&n;\"/></plugins></server>")
      << QStringList{} << QStringList{"A"} << true;
  // Plugin B does not use the entity and is still not taken over: the remote text is dropped as a
  // whole. The word leak in the entity's target is what merge() looks for in the server's log.
  QTest::newRow("external entity")
      << description({"A"})
      << QByteArray("<!DOCTYPE server [<!ENTITY leak SYSTEM \"http://www.example.test/leak/secret\">]>\n"
                    "<server><plugins><plugin name=\"&leak;\"/><plugin name=\"B\"/></plugins></server>")
      << QStringList{} << QStringList{"A"} << true;
  // Remote plugin elements are found wherever they stand in the document, so Z is taken over
  // although it lies beside the plugins element. It lands inside the local one.
  QTest::newRow("remote entries outside their plugins element")
      << description({"A"})
      << QByteArray("<server><plugins><plugin name=\"A\"/></plugins><plugin name=\"Z\" path=\"z\"><dependencies/>"
                    "</plugin></server>")
      << QStringList{"discarding remote plugin: A", "keeping remote plugin: Z"} << QStringList{"A", "Z"} << true;
  // A plugins element has to be made to hold B. merge() removes it again before it compares the
  // rest with the local original.
  QTest::newRow("local without plugins element") << QByteArray("<server serverName=\"s\"/>") << description({"B"})
                                                 << QStringList{"keeping remote plugin: B"} << QStringList{"B"} << true;
  // The published text comes over plain HTTP: such nesting overflowed the stack.
  const QStringList tooDeep{"depotUpload: remote description not merged: elements nested deeper than 256 levels"};
  QTest::newRow("10,000 elements nested in a plugin")
      << description({"A"}) << "<server><plugins><plugin name=\"B\">" + nested(10000) + "</plugin></plugins></server>"
      << tooDeep << QStringList{"A"} << true;
  // The limit itself: 256 levels (server, plugins, plugin and 253 more) pass, 257 do not.
  QTest::newRow("remote nested exactly 256 deep: merged")
      << description({"A"}) << "<server><plugins><plugin name=\"B\">" + nested(253) + "</plugin></plugins></server>"
      << QStringList{"keeping remote plugin: B"} << QStringList{"A", "B"} << true;
  QTest::newRow("remote nested 257 deep: not merged")
      << description({"A"}) << "<server><plugins><plugin name=\"B\">" + nested(254) + "</plugin></plugins></server>"
      << tooDeep << QStringList{"A"} << true;
  QTest::newRow("local nested exactly 256 deep: published")
      << "<server><plugins><plugin name=\"A\">" + nested(253) + "</plugin></plugins></server>\n"
      << description({"B"}) << QStringList{"keeping remote plugin: B"} << QStringList{"A", "B"} << true;
  QTest::newRow("30,000 elements nested at the root")
      << description({"A"}) << nested(30000) << tooDeep << QStringList{"A"} << true;
  // P and Q are both plugin elements of the remote document and end up as siblings. P thereby
  // loses its child and no longer equals its original, which is why the last column is false and
  // merge() checks the separation in another way.
  QTest::newRow("a plugin inside a plugin moves out of it")
      << description({"A"})
      << QByteArray("<server><plugins><plugin name=\"P\"><plugin name=\"Q\"/></plugin></plugins></server>")
      << QStringList{"keeping remote plugin: P", "keeping remote plugin: Q"} << QStringList{"A", "P", "Q"} << false;
}

void UploadRunTest::merge() {
  QFETCH(QByteArray, local);
  QFETCH(QByteArray, remote);
  QFETCH(QStringList, mergeLines);
  QFETCH(QStringList, pluginsAfter);
  QFETCH(bool, takenOverUnchanged);

  const QString working = makeRepository(&local);
  const QString base = freshBase();
  if (remote != "<none>")
    QVERIFY(writeRemoteFile(base + QStringLiteral("/serverDescription.xml"), remote));
  // Fetched before the access log object is made and before the run, so that this request is not
  // mixed up with those of the uploader. The uploader has to print the same text.
  const QByteArray served = fetchAsTheUploaderWould(QUrl(QStringLiteral("http://www.") + domain() + QLatin1Char('/') +
                                                         base + QStringLiteral("/serverDescription.xml")));

  AccessLog log;
  QElapsedTimer clock;
  clock.start();
  const UploaderRun run =
      runUploader({QStringLiteral("repo"), domain(), credentials(), QLatin1Char('/') + base}, working);
  QVERIFY(run.exitedNormally());
  // The bound matters for the rows with huge entity expansions and deep nesting, which would
  // otherwise pass slowly instead of failing.
  QVERIFY2(clock.elapsed() < 10000, "the merge took too long");
  QCOMPARE(run.exitCode, 0);

  // The remote text first, as received, then one line per remote plugin element.
  // The tool's own lines go to standard error.
  const QStringList lines = run.outputLines();
  // Once the lines for standard error are taken out, mergeLines holds only output lines, and its
  // index i belongs to the i-th remote plugin element. The comparison of the taken-over elements
  // below depends on that.
  const QStringList ownLines = mergeLines.filter(QRegularExpression(QStringLiteral("^depotUpload: ")));
  QCOMPARE(run.errorLines(), ownLines);
  for (const QString &own : ownLines)
    mergeLines.removeAll(own);
  const QStringList bodyLines = linesOf(served);
  // Strictly more lines are needed, because the line right after the merge lines is read below. It
  // must be the first one about the folder upload, which also shows that no further merge line was
  // printed.
  QVERIFY(lines.size() > bodyLines.size() + mergeLines.size());
  QCOMPARE(lines.mid(0, bodyLines.size()), bodyLines);
  QCOMPARE(lines.mid(bodyLines.size(), mergeLines.size()), mergeLines);
  QVERIFY2(lines.at(bodyLines.size() + mergeLines.size()).startsWith(QLatin1String("folder repo")),
           qPrintable(lines.at(bodyLines.size() + mergeLines.size())));

  // The rewritten description.
  QFile file(working + QStringLiteral("/repo/serverDescription.xml"));
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray rewritten = file.readAll();
  // Decoding turns invalid bytes into replacement characters, so the round trip gives the same
  // bytes only for valid UTF-8. A leftover Latin-1 byte would make the two sides differ.
  QCOMPARE(QString::fromUtf8(rewritten).toUtf8(), rewritten);
  QVERIFY(!rewritten.contains("encoding=\"ISO-8859-1\""));
  const QString fault = indentationFault(rewritten);
  QVERIFY2(fault.isEmpty(), qPrintable(fault));
  QDomDocument after;
  QString message;
  QVERIFY2(after.setContent(rewritten, &message), qPrintable(message));
  const QDomElement plugins = after.documentElement().firstChildElement(QStringLiteral("plugins"));
  QCOMPARE(pluginNamesIn(plugins), pluginsAfter);

  // Taken over: the remote elements with all their content, in remote order.
  const int kept = mergeLines.filter(QRegularExpression(QStringLiteral("^keeping "))).size();
  QVector<QDomElement> appended;
  for (QDomElement plugin = plugins.lastChildElement(QStringLiteral("plugin"));
       !plugin.isNull() && appended.size() < kept; plugin = plugin.previousSiblingElement(QStringLiteral("plugin")))
    appended.prepend(plugin);
  QCOMPARE(appended.size(), kept);
  if (takenOverUnchanged && kept > 0) {
    const QDomDocument remoteDocument = parsed(remote);
    // elementsByTagName() returns the plugin elements in document order, at whatever depth, which
    // matches the order of the merge lines.
    const QDomNodeList remoteNodes = remoteDocument.elementsByTagName(QStringLiteral("plugin"));
    QStringList expected;
    for (int i = 0; i < remoteNodes.size(); ++i) {
      const QDomElement element = remoteNodes.item(i).toElement();
      // Name and line are matched as a pair, so a shift between the remote elements and the
      // printed lines cannot pass unnoticed. A missing name gives "plugin: ", which is also how
      // the line for a nameless entry ends.
      const QString line = QStringLiteral("plugin: ") + element.attribute(QStringLiteral("name"));
      if (mergeLines.at(i).startsWith(QLatin1String("keeping")) && mergeLines.at(i).endsWith(line))
        expected << canonical(element);
    }
    QStringList actual;
    for (const QDomElement &element : appended)
      actual << canonical(element);
    QCOMPARE(actual, expected);
  }
  if (!takenOverUnchanged)
    QVERIFY(appended.first().firstChildElement(QStringLiteral("plugin")).isNull());

  // Nothing of the local description is lost: without the appended elements
  // (and a plugins element that had to be made) it is what it was.
  QDomDocument before = parsed(local);
  QDomElement afterRoot = after.documentElement();
  QDomElement afterPlugins = plugins;
  // QDom objects are handles to shared nodes, so removing a child through afterPlugins changes the
  // tree below afterRoot as well. This has to come after the checks that still need the appended
  // elements in place.
  for (QDomElement &element : appended)
    afterPlugins.removeChild(element);
  // Applies only when the local text had no plugins element and nothing but taken-over entries was
  // in the new one. An empty plugins element that was there from the start stays, as it is part of
  // the original.
  if (before.documentElement().firstChildElement(QStringLiteral("plugins")).isNull() && !afterPlugins.isNull() &&
      !afterPlugins.hasChildNodes())
    afterRoot.removeChild(afterPlugins);
  QCOMPARE(canonical(afterRoot), canonical(before.documentElement()));

  // The rewritten file is what was uploaded, and no entity was fetched.
  QFile uploaded(remotePath(base + QStringLiteral("/repo/serverDescription.xml")));
  // The uploaded copy lies in base/repo, beside the earlier published description directly in
  // base. Comparing bytes, not parsed content, shows that the file was sent after it had been
  // rewritten.
  QVERIFY(uploaded.open(QIODevice::ReadOnly));
  QCOMPARE(uploaded.readAll(), rewritten);
  for (const LoggedRequest &request : log.since(3))
    QVERIFY2(!request.target.contains(QLatin1String("/leak")), qPrintable(request.target));
}

// ---------------------------------------------------------------------------

void UploadRunTest::exitStatus_data() {
  QTest::addColumn<bool>("correctCredentials");
  QTest::addColumn<bool>("readOnlyFolder");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("summary");
  QTest::addColumn<QString>("firstProblem"); // the start of the first line that reports one
  QTest::addColumn<QString>("lastRequest");  // "METHOD target" below the base path

  // Both folders and both files of makeRepository() are counted. The file in the subfolder is sent
  // last.
  QTest::newRow("everything published") << true << false << 0
                                        << "summary: 2 files uploaded, 2 folders created, 0 failures"
                                        << ""
                                        << "PUT /repo/sub/data-winx86.zip";
  // The folder test is refused: nothing is created or put into the folder.
  QTest::newRow("every request refused") << false << false << 1
                                         << "summary: 0 files uploaded, 0 folders created, 1 failures"
                                         << "error: "
                                         << "PROPFIND /repo";
  // The published description is fetched, but the run ends before its first request for the
  // folder: the last one logged is still the GET.
  QTest::newRow("description cannot be rewritten: nothing is sent")
      << true << true << 1 << "summary: 0 files uploaded, 0 folders created, 1 failures"
      << "depotUpload: could not write repo/serverDescription.xml: Permission denied"
      << "GET /serverDescription.xml";
}

void UploadRunTest::exitStatus() {
  QFETCH(bool, correctCredentials);
  QFETCH(bool, readOnlyFolder);
  QFETCH(int, exitCode);
  QFETCH(QString, summary);
  QFETCH(QString, firstProblem);
  QFETCH(QString, lastRequest);

  const QByteArray local = description({"A"});
  const QString working = makeRepository(&local);
  const QString base = freshBase();
  // R exists only remotely, so there is an entry to take over in each row and the description
  // really has to change.
  QVERIFY(writeRemoteFile(base + QStringLiteral("/serverDescription.xml"), description({"A", "R"})));
  const QString repository = working + QStringLiteral("/repo");
  // Reading and entering stay allowed, so the description can be loaded and merged, and the run
  // fails only when it comes to writing.
  if (readOnlyFolder)
    QVERIFY(QFile::setPermissions(repository, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther));
  AccessLog log;
  const UploaderRun run =
      runUploader({QStringLiteral("repo"), domain(), correctCredentials ? credentials() : QStringLiteral("bm86bm8="),
                   QLatin1Char('/') + base},
                  working, readOnlyFolder ? FilePermissions::Respected : FilePermissions::Overridden);
  QVERIFY(run.exitedNormally());
  // Given back before the comparisons, because a failing check leaves the function at once and
  // would leave a folder that the cleanup cannot empty.
  QVERIFY(QFile::setPermissions(repository, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  QCOMPARE(run.exitCode, exitCode);
  QCOMPARE(run.outputLines().last(), summary);
  // The line is expected in the failing rows too: the merge is decided and reported before the
  // write and before the first WebDAV request.
  QCOMPARE(run.outputLines().filter(QStringLiteral("keeping remote plugin: R")).size(), 1);
  const QStringList lines = run.outputLines() + run.errorLines();
  // Both streams are searched, since problems may be reported on either. The text is escaped
  // because its dots would otherwise match other characters, and anchored so that it has to begin
  // a line.
  if (!firstProblem.isEmpty())
    QVERIFY2(!lines.filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(firstProblem))).isEmpty(),
             qPrintable(lines.join(QLatin1Char('\n'))));

  // Whatever failed, the local description holds its entry and, once it could
  // be written, the one taken over.
  QFile file(repository + QStringLiteral("/serverDescription.xml"));
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray after = file.readAll();
  // A failed rewrite must leave the old bytes untouched. In the refused row the rewrite succeeded
  // before the upload failed, so there both names are expected.
  if (readOnlyFolder)
    QCOMPARE(after, local);
  else
    QCOMPARE(pluginNamesIn(parsed(after).documentElement().firstChildElement(QStringLiteral("plugins"))),
             (QStringList{"A", "R"}));
  QVERIFY(QDir(repository).entryList(QDir::Files | QDir::Hidden).size() == 1);
  // Where the run stopped.
  const QVector<LoggedRequest> requests = log.since(exitCode == 0 ? 8 : 2);
  // The base path goes in between method and target: with base run-9, "PUT
  // /repo/sub/data-winx86.zip" becomes "PUT /run-9/repo/sub/data-winx86.zip".
  const int space = lastRequest.indexOf(QLatin1Char(' '));
  QCOMPARE(requests.last().method + QLatin1Char(' ') + requests.last().target,
           lastRequest.left(space + 1) + QLatin1Char('/') + base + lastRequest.mid(space + 1));
}

// ---------------------------------------------------------------------------
// Where the published description is fetched, and where the folder goes.

void UploadRunTest::remoteLocation_data() {
  QTest::addColumn<QStringList>("arguments"); // after pluginsPath serverURL credentials; "@" is the row's name
  QTest::addColumn<QString>("getHost");
  QTest::addColumn<QString>("getTarget");
  QTest::addColumn<QString>("remoteFolder");

  QTest::newRow("slash-led destinationPath") << QStringList{"/@"} << "www.example.test"
                                             << "/@/serverDescription.xml"
                                             << "/@/@";
  QTest::newRow("relative destinationPath is a path on the site") << QStringList{"rel"} << "www.example.test"
                                                                  << "/rel/serverDescription.xml"
                                                                  << "/rel/@";
  // With the third argument as the last one, the folder name serves twice: as the base path and as
  // the folder created below it.
  QTest::newRow("no destinationPath: pluginsPath is the base too") << QStringList{} << "www.example.test"
                                                                   << "/@/serverDescription.xml"
                                                                   << "/@/@";
  QTest::newRow("a fifth argument is ignored") << QStringList{"/@", "/elsewhere"} << "www.example.test"
                                               << "/@/serverDescription.xml"
                                               << "/@/@";
}

void UploadRunTest::remoteLocation() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, getHost);
  QFETCH(QString, getTarget);
  QFETCH(QString, remoteFolder);

  // The repository folder carries the row's name, so that the base path can too.
  const QString name = QStringLiteral("loc-%1").arg(++_rows);
  const QString working = _scratch.filePath(name + QStringLiteral("-work"));
  QVERIFY(QDir().mkpath(working + QLatin1Char('/') + name));
  QFile file(working + QLatin1Char('/') + name + QStringLiteral("/serverDescription.xml"));
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(description({"A"}));
  file.close();
  // The "@" stands for a name that is known only at run time, so it is replaced in the arguments
  // and in both expected paths alike.
  for (QString &argument : arguments)
    argument.replace(QLatin1Char('@'), name);
  getTarget.replace(QLatin1Char('@'), name);
  remoteFolder.replace(QLatin1Char('@'), name);
  // Only the parent of the target folder is made: "/loc-7/loc-7" loses its slash and its last part
  // and leaves "loc-7". The last folder is for the uploader to create.
  QVERIFY(prepareRemoteFolder(QFileInfo(remoteFolder.mid(1)).path()));

  AccessLog log;
  const UploaderRun run = runUploader(QStringList{name, domain(), credentials()} + arguments, working);
  QVERIFY(run.exitedNormally());
  QCOMPARE(run.exitCode, 0);
  const QVector<LoggedRequest> requests = log.since(3);
  QVERIFY(!requests.isEmpty());
  {
    // The first request is the fetch of the published description. It goes to the public site and
    // must not carry the credentials; the log shows "-" where the header is absent.
    const LoggedRequest &get = requests.first();
    QCOMPARE(get.method, QStringLiteral("GET"));
    QCOMPARE(get.vhost, QStringLiteral("www.") + domain());
    QCOMPARE(get.host, getHost);
    QCOMPARE(get.target, getTarget);
    QCOMPARE(get.authorization, QStringLiteral("-"));
  }
  // The requests after the fetch belong to the upload. They go to the WebDAV host and must stay
  // inside the target folder.
  for (const LoggedRequest &request : requests.mid(1)) {
    QVERIFY2(request.target.startsWith(remoteFolder), qPrintable(request.target));
    QCOMPARE(request.vhost, QStringLiteral("webdav.") + domain());
  }
  QVERIFY(QFile::exists(remotePath(remoteFolder.mid(1) + QStringLiteral("/serverDescription.xml"))));
}

// ---------------------------------------------------------------------------
// The fetch of the published description never waits forever either.

void UploadRunTest::remoteFetch_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<bool>("timedOut");
  QTest::addColumn<int>("status");
  QTest::addColumn<bool>("failed");
  QTest::addColumn<bool>("bodyExpected");

  // Status 0 means that no HTTP answer came at all, which holds for the time-out and for the
  // refused connection alike.
  QTest::newRow("a server that never answers")
      << "http://silent.example.test/d/serverDescription.xml" << true << 0 << true << false;
  QTest::newRow("nobody listening") << "http://other.example.test/d/serverDescription.xml" << false << 0 << true
                                    << false;
  QTest::newRow("the published site") << "http://www.example.test/fetch-probe/serverDescription.xml" << false << 200
                                      << false << true;
  // An answer with status 404 is not a failed fetch, since a first upload finds nothing published.
  // The body is then the server's error page, so remoteFetch() leaves it unchecked.
  QTest::newRow("nothing published") << "http://www.example.test/fetch-probe/none/serverDescription.xml" << false << 404
                                     << false << false;
}

void UploadRunTest::remoteFetch() {
  QFETCH(QString, url);
  QFETCH(bool, timedOut);
  QFETCH(int, status);
  QFETCH(bool, failed);
  QFETCH(bool, bodyExpected);

  QVERIFY(writeRemoteFile(QStringLiteral("fetch-probe/serverDescription.xml"), description({"A"})));
  TlsTestServer silent(TlsTestServer::Behaviour::Silent);
  QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.3")), 80));
  // Without a time-out of its own the fetch would come back only when this drops it.
  silent.dropConnectionsAfter(8000);

  QElapsedTimer clock;
  clock.start();
  // Catches what the fetch prints while it runs in the test's own process. Nothing may appear
  // there.
  orvtest::OutputCapture capture(STDOUT_FILENO);
  // The limits are staggered: the fetch gives up after 700 ms, the test accepts up to 6000 ms, and
  // the silent server drops the connection at 8000 ms. An end caused by the server would therefore
  // come too late to pass.
  const RemoteFetch fetch = fetchRemoteDescription(QUrl(url), 700);
  QCOMPARE(capture.lines(), QStringList());
  QVERIFY2(clock.elapsed() < 6000, qPrintable(QStringLiteral("the fetch took %1 ms").arg(clock.elapsed())));
  QCOMPARE(fetch.timedOut, timedOut);
  QCOMPARE(fetch.status, status);
  QCOMPARE(fetch.failed(), failed);
  // The error text is filled exactly when the fetch failed, and then names the URL.
  QCOMPARE(fetch.error.isEmpty(), !failed);
  if (failed)
    QVERIFY2(fetch.error.contains(url), qPrintable(fetch.error));
  if (bodyExpected)
    QCOMPARE(fetch.body, description({"A"}));
  else if (status == 0)
    QCOMPARE(fetch.body, QByteArray());
  if (timedOut) {
    QVERIFY2(fetch.error.contains(QLatin1String("timed out")), qPrintable(fetch.error));
    // A little less than the 700 ms limit, to leave room for timer precision. The connection count
    // below shows that the fetch reached the silent server and waited there, instead of failing
    // earlier.
    QVERIFY(clock.elapsed() >= 600);
    QVERIFY(silent.connections() >= 1);
  }
}

// ---------------------------------------------------------------------------
// A folder that an interrupted depotBuild run left marked is not published.

void UploadRunTest::markedFolder_data() {
  QTest::addColumn<QStringList>("hiddenFiles"); // in the folder's root
  QTest::addColumn<bool>("refused");

  QTest::newRow("the mark: refused") << QStringList{".depotbuild-incomplete"} << true;
  QTest::newRow("the mark and the lock: refused") << QStringList{".depotbuild-incomplete", ".depotbuild.lock"} << true;
  // The lock by itself does not mean an unfinished folder, so the run goes ahead; the loop at the
  // end of markedFolder() checks that the lock stays local.
  QTest::newRow("the lock alone: published, the lock left out") << QStringList{".depotbuild.lock"} << false;
}

void UploadRunTest::markedFolder() {
  QFETCH(QStringList, hiddenFiles);
  QFETCH(bool, refused);

  const QByteArray content = description({"A"});
  const QString working = makeRepository(&content);
  for (const QString &name : hiddenFiles) {
    QFile file(working + QStringLiteral("/repo/") + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file object goes out of scope at the end of the round, which writes the content to disk
    // before the uploader starts.
    file.write("12345\n");
  }
  const QString base = freshBase();
  AccessLog log;
  const UploaderRun run =
      runUploader({QStringLiteral("repo"), domain(), credentials(), QLatin1Char('/') + base}, working);
  QVERIFY(run.exitedNormally());
  QFile local(working + QStringLiteral("/repo/serverDescription.xml"));
  QVERIFY(local.open(QIODevice::ReadOnly));
  if (refused) {
    QCOMPARE(run.exitCode, 1);
    // Empty output means that the refusal comes before the remote description is fetched and
    // printed.
    QCOMPARE(run.standardOutput, QByteArray());
    const QStringList errors = run.errorLines();
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(QLatin1String("depotUpload: repo ")), qPrintable(errors.first()));
    QVERIFY2(errors.first().contains(QLatin1String(".depotbuild-incomplete")), qPrintable(errors.first()));
    QVERIFY2(errors.first().endsWith(QLatin1String("run depotBuild again")), qPrintable(errors.first()));
    // Nothing sent, nothing rewritten.
    QCOMPARE(log.since(0).size(), 0);
    QCOMPARE(local.readAll(), content);
  } else {
    QVERIFY2(run.succeeded(), qPrintable(run.describe()));
    QVERIFY(QFile::exists(remotePath(base + QStringLiteral("/repo/serverDescription.xml"))));
  }
  // Checked for both outcomes: after a refusal nothing was sent, and after a successful run the
  // lock must have been left out.
  for (const QString &name : hiddenFiles)
    QVERIFY2(!QFile::exists(remotePath(base + QStringLiteral("/repo/") + name)), qPrintable(name));
}

// Creates a QCoreApplication, which the network classes and event loops need, without requiring a
// display. The moc output is included below because the class with Q_OBJECT is declared in this
// source file and not in a header.
QTEST_GUILESS_MAIN(UploadRunTest)
#include "tst_uploadrun.moc"
