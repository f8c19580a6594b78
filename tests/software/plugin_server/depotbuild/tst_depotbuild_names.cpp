// Plug-in folder and plug-in names that the endpoints could never list: depotBuild
// refuses them with one line each, and every entry it does catalogue is listed by
// the real list.php.
#include <QDomDocument>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <sys/stat.h>

#include "DepotBuildHarness.h"
#include "HttpGetter.h"
#include "PhpServer.h"

namespace {

using harness::compareLines;
using harness::Places;

// The target is a byte array because a folder name under test need not be UTF-8, and a QString
// could not carry it unchanged. An empty source counts as failure, since inserting a stream buffer
// that yields no characters sets the fail bit on the output.
bool copyBytes(const QString &from, const QByteArray &to) {
  std::ifstream in(QFile::encodeName(from).constData(), std::ios::binary);
  std::ofstream out(to.constData(), std::ios::binary);
  out << in.rdbuf();
  return in.good() && out.good();
}

// "NAME=fixture": NAME percent-encoded bytes, the fixture in NAME/lib/orvia.
bool makeRawFolders(const Places &places, const QStringList &folders, QString *error) {
  // "A%5CB=single" puts the fixture "single" at {P}/A\B/lib/orvia/libsingle.so, the %5C having
  // become one backslash byte.
  for (const QString &folder : folders) {
    const QByteArray name = places.bytes("{P}/" + folder.section('=', 0, 0));
    const QByteArray library = name + "/lib/orvia/lib" + folder.section('=', 1).toUtf8() + ".so";
    // Parents come before children, since mkdir makes one level at a time. Its result is ignored
    // because {P} already exists from the second folder on; a folder that is really missing shows
    // up when the copy below fails.
    for (const QByteArray &path : {places.bytes("{P}"), name, name + "/lib", name + "/lib/orvia"})
      ::mkdir(path.constData(), 0755);
    if (!copyBytes(harness::fixtureLibrary(folder.section('=', 1)), library)) {
      *error = "cannot make " + QString::fromUtf8(library);
      return false;
    }
  }
  return true;
}

// "name@path" of every entry list.php answers, for each release the catalogue names.
QStringList listedEntries(const QString &repository, QString *error) {
  PhpServer server(repository);
  if (!server.start()) {
    *error = server.errorString();
    // An empty list is also a valid answer, so the caller has to look at error before it uses the
    // result.
    return {};
  }
  // A set, so that two entries of the same release lead to one request; asking twice would list
  // both of them twice.
  QSet<QString> releases;
  QDomDocument document;
  document.setContent(harness::readFile(repository + "/server.xml"));
  const QDomNodeList plugins = document.elementsByTagName("plugin");
  for (int i = 0; i < plugins.size(); ++i)
    releases.insert(plugins.at(i).toElement().attribute("orvia"));
  HttpGetter http;
  QStringList listed;
  for (const QString &orvia : releases) {
    const HttpAnswer answer = http.get(server.url(
        "/list.php?os=" ORVIA_ARCHIVE_OS "&arch=" ORVIA_ARCHIVE_ARCH "&orvia=" + QUrl::toPercentEncoding(orvia)));
    if (answer.status != 200) {
      *error = QStringLiteral("list.php answered %1: %2").arg(answer.status).arg(QString::fromUtf8(answer.body));
      return {};
    }
    // A body that is not a JSON array adds nothing here and sets no error; the caller then sees it
    // as entries missing from the comparison.
    for (const QJsonValue &entry : QJsonDocument::fromJson(answer.body).array())
      listed << entry.toObject().value("name").toString() + "@" + entry.toObject().value("path").toString();
  }
  return listed;
}

} // namespace

class TestNames : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void unlistableNamesRefused_data();
  void unlistableNamesRefused();
};

void TestNames::unlistableNamesRefused_data() {
  QTest::addColumn<QStringList>("folders"); // percent-encoded folder name = fixture
  QTest::addColumn<bool>("succeeds");
  QTest::addColumn<QStringList>("standardOutput");
  QTest::addColumn<QStringList>("standardError");
  QTest::addColumn<QStringList>("catalogue"); // name@path of every entry, in order
  QTest::addColumn<QStringList>("absent");    // percent-encoded paths the run must not make

  // Expected in the refusing rows too: a refused name makes the exit code 1, but the run still
  // goes on to the other folders. The space after the closing quote is part of the text.
  const QString done = QStringLiteral("Output stored in \"{D}\" ");
  // Messages escape what they quote: the folder A\B is printed as A\\B, which this C++ literal has
  // to spell with four backslashes.
  QTest::newRow("a backslash in a folder name")
      << QStringList{"A%5CB=single", "Good=pair"} << false << QStringList()
      << QStringList{"depotBuild: plugin folder \"{P}/A\\\\B\" skipped: its name holds a backslash, which no "
                     "repository path may hold",
                     done}
      << QStringList{"Pair First@Good", "Pair Second@Good"} << QStringList{"{D}/A%5CB"};
  QTest::newRow("a character XML cannot hold in a folder name")
      << QStringList{"Bell%07=single", "Good=pair"} << false << QStringList()
      << QStringList{"depotBuild: plugin folder \"{P}/Bell\\x07\" skipped: its name holds a character that XML "
                     "cannot hold",
                     done}
      << QStringList{"Pair First@Good", "Pair Second@Good"} << QStringList{"{D}/Bell%07"};
  // The name has two peculiarities, and the expected reason is the encoding. Byte FF is printed as
  // \xff and the line break as \n, so the message stays on one line.
  QTest::newRow("a line break in a folder name not UTF-8")
      << QStringList{"Bad%FF%0AName=single", "Good=pair"} << false << QStringList()
      << QStringList{"depotBuild: plugin folder \"{P}/Bad\\xff\\nName\" skipped: its name is not valid UTF-8", done}
      << QStringList{"Pair First@Good", "Pair Second@Good"} << QStringList{"{D}/Bad%FF%0AName"};
  // Here the folder name is acceptable and the library loads; only the name the plug-in reports is
  // refused, so the message gives both.
  QTest::newRow("a plug-in name XML cannot hold")
      << QStringList{"Ctrl=controlname", "Good=single"} << false << QStringList()
      << QStringList{"depotBuild: plugin \"Bell\\x07Name\" loaded from \"Ctrl\" left out of server.xml: its name "
                     "holds a character that XML cannot hold",
                     done}
      << QStringList{"Single Plugin@Good"} << QStringList();
  // A line break is text XML holds: such a folder is listed, and its lines stay whole.
  QTest::newRow("a line break in a folder name")
      << QStringList{"Two%0ALines=single"} << true << QStringList() << QStringList{done}
      << QStringList{"Single Plugin@Two\nLines"} << QStringList();
  // A library that fails to load is reported on standard output and leaves the exit code at 0,
  // unlike a refused name.
  QTest::newRow("a line break in the folder of a library that fails")
      << QStringList{"Two%0ALines=unresolved", "Good=single"} << true
      << QStringList{"failed to load plugin {P}/Two\\nLines/lib/orvia/libunresolved.so: {ANY}"} << QStringList{done}
      << QStringList{"Single Plugin@Good"} << QStringList();
  // The plug-in is called Say "\hi\" and the catalogue holds exactly that; only the warning puts a
  // backslash before each quote and backslash. Replacing characters in the description does not
  // fail the run.
  QTest::newRow("quotes and backslashes of a name in a warning")
      << QStringList{"Q=controlquoted"} << true << QStringList()
      << QStringList{"depotBuild: plugin \"Say \\\"\\\\hi\\\\\\\"\": characters that XML cannot hold in \"desc\" "
                     "written as U+FFFD",
                     done}
      << QStringList{"Say \"\\hi\\\"@Q"} << QStringList();
}

void TestNames::unlistableNamesRefused() {
  QFETCH(QStringList, folders);
  QFETCH(bool, succeeds);
  QFETCH(QStringList, standardOutput);
  QFETCH(QStringList, standardError);
  QFETCH(QStringList, catalogue);
  QFETCH(QStringList, absent);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const Places places{work.path()};
  QString error;
  QVERIFY2(makeRawFolders(places, folders, &error), qPrintable(error));

  const DepotBuildResult result = harness::run({places.plugins(), places.repository()});
  // Checked first, because the exit code means nothing after a crash or a timeout.
  QVERIFY2(result.finished && result.exitStatus == QProcess::NormalExit, qPrintable(result.describe()));
  QVERIFY2(succeeds ? result.exitCode == 0 : result.exitCode == 1, qPrintable(result.describe()));
  const QString outDiff = compareLines("stdout", places.expand(standardOutput), result.outputLines());
  QVERIFY2(outDiff.isEmpty(), qPrintable(outDiff));
  const QString errDiff = compareLines("stderr", places.expand(standardError), result.errorLines());
  QVERIFY2(errDiff.isEmpty(), qPrintable(errDiff));
  // lstat takes the raw bytes of the path and does not follow links, so even a dangling link left
  // under a refused name counts as made.
  for (const QString &path : absent) {
    struct stat info {};
    QVERIFY2(::lstat(places.bytes(path).constData(), &info) != 0, qPrintable(path + " was made"));
  }

  const QStringList written = harness::catalogueEntries(harness::readFile(places.repository() + "/server.xml"));
  QCOMPARE(written, catalogue);
  // The releases come out of a hash set in no fixed order, so both sides are sorted here, whereas
  // server.xml above must match in order.
  QStringList listed = listedEntries(places.repository(), &error);
  QVERIFY2(error.isEmpty(), qPrintable(error));
  listed.sort();
  QStringList expected = catalogue;
  expected.sort();
  QCOMPARE(listed, expected);
}

QTEST_GUILESS_MAIN(TestNames)
#include "tst_depotbuild_names.moc"
