// server.xml as depotBuild writes it from real plug-in libraries, byte for byte.
#include <QDomDocument>
#include <QTemporaryDir>
#include <QtTest>

#include "DepotBuildHarness.h"
#include "FixtureData.h"

namespace {

// One attribute value: the text a reader gets back, and how the file spells it.
struct Text {
  // Compared with the parsed attribute in checkReadsBack.
  QString raw;
  // Pasted unchanged between the quotes by expectedCatalogue, so it must already be in the exact
  // spelling the file uses.
  QString escaped;
};

// For text that is written without any escaping; non-ASCII characters qualify, since they appear
// as plain UTF-8.
Text same(const QString &text) { return Text{text, text}; }

// The values are filled in by position, so reordering the fields would silently move texts to
// other attributes. The path is absent because it belongs to the Entry: one plug-in can appear
// under several folders.
struct ExpectedPlugin {
  Text name, category, author, date, desc, release, orvia;
  QStringList dependencies;
};

// Takes the expected texts straight from the fixture's metadata, with info becoming desc. It fits
// only metadata that needs no escaping and reads the same as Latin-1; the other cases below spell
// out their texts.
ExpectedPlugin plainPlugin(const FixtureMetadata &m, const QStringList &dependencies = {}) {
  return ExpectedPlugin{same(QString::fromLatin1(m.name)),         same(QString::fromLatin1(m.category)),
                        same(QString::fromLatin1(m.author)),       same(QString::fromLatin1(m.date)),
                        same(QString::fromLatin1(m.info)),         same(QString::fromLatin1(m.release)),
                        same(QString::fromLatin1(m.orviaRelease)), dependencies};
}

// The keys name plug-ins, not libraries: the library "pair" yields "pairFirst" and "pairSecond",
// and the library "olderrelease" has the key "olderRelease".
ExpectedPlugin expectedPlugin(const QString &key) {
  if (key == QLatin1String("single"))
    return plainPlugin(fixture::single);
  if (key == QLatin1String("pairFirst"))
    return plainPlugin(fixture::pairFirst);
  if (key == QLatin1String("pairSecond"))
    return plainPlugin(fixture::pairSecond);
  if (key == QLatin1String("dependent"))
    return plainPlugin(fixture::dependent, {QStringLiteral("Single Plugin"), QStringLiteral("Pair Second")});
  if (key == QLatin1String("tricky")) {
    // Quotes, ampersands and '<' are escaped, while '>' stays as it is except after "]]". Tab,
    // line feed and carriage return are expected as character references, because an XML parser
    // turns literal ones in an attribute into spaces and the original text would be lost. The last
    // text is empty: the orvia attribute must still be written.
    return ExpectedPlugin{{QString::fromUtf8(fixture::tricky.name), "Tricky &quot;Quoted&quot; &amp; &lt;Co>"},
                          {QString::fromUtf8(fixture::tricky.category), "Cat]]&gt;egory"},
                          same(QString::fromUtf8("Zoë Ünïcode ✓ 日本")),
                          {QString::fromUtf8(fixture::tricky.date), "2022-02-02&#x9;12:00"},
                          {QString::fromUtf8(fixture::tricky.info),
                           "line one&#xa;line two&#xd;&#xa;quote &quot; amp &amp; lt &lt; gt > ]]&gt; end 'apos'"},
                          same("1.0-rc1"),
                          same(""),
                          {}};
  }
  if (key == QLatin1String("latin1")) {
    // Latin-1 bytes from the plug-in come out as the same characters in UTF-8.
    return ExpectedPlugin{same(QString::fromUtf8("Café Latin")),
                          same(QString::fromUtf8("Catégorie")),
                          same(QString::fromUtf8("José Müller")),
                          same(QString::fromUtf8("décembre")),
                          same(QString::fromUtf8("Présentation ©")),
                          same(QString::fromUtf8("².0")),
                          same("4.3"),
                          {}};
  }
  if (key == QLatin1String("olderRelease")) {
    ExpectedPlugin p = plainPlugin(fixture::olderRelease);
    // The expected value is set here by hand, so it does not depend on what the fixture's metadata
    // holds for orviaRelease.
    p.orvia = same("4.2");
    return p;
  }
  if (key == QLatin1String("control")) {
    ExpectedPlugin p = plainPlugin(fixture::control);
    // The three bytes are UTF-8 for U+FFFD, the replacement character, expected where the
    // plug-in's text has a character XML cannot hold. The last hex escape ends at "bd" because 'h'
    // is not a hex digit.
    p.desc = same(QString::fromUtf8("bell\xef\xbf\xbdhere"));
    return p;
  }
  // qFatal ends the whole test program, so a mistyped key in the table cannot pass as an empty
  // expectation.
  qFatal("unknown expected plug-in %s", qPrintable(key));
  return {};
}

// One expected plugin element: the folder becomes its path attribute, and plugin is a key for
// expectedPlugin.
struct Entry {
  Text folder;
  QString plugin;
};
using Entries = QVector<Entry>;

Entry entry(const QString &folder, const QString &plugin) { return Entry{same(folder), plugin}; }
// For folder names whose spelling in the file differs from the name on disk.
Entry entry(const QString &folder, const QString &escapedFolder, const QString &plugin) {
  return Entry{Text{folder, escapedFolder}, plugin};
}

// Spells out the whole file, including its one-space indentation steps and attribute order. The
// lastUpdate value is the placeholder that takeLastUpdate leaves, so the actual bytes have to go
// through that function before comparing. The server name and dependency names are inserted
// without escaping and must not contain markup characters.
QByteArray expectedCatalogue(const QString &serverName, const Entries &entries) {
  QString xml = "<server serverName=\"" + serverName + "\" lastUpdate=\"@LASTUPDATE@\" release=\"4.3.0\">\n";
  // An empty list is expected as a self-closing element, not as an opening and closing pair.
  if (entries.isEmpty()) {
    xml += " <plugins/>\n";
  } else {
    xml += " <plugins>\n";
    for (const Entry &e : entries) {
      const ExpectedPlugin p = expectedPlugin(e.plugin);
      xml += "  <plugin name=\"" + p.name.escaped + "\" path=\"" + e.folder.escaped + "\" category=\"" +
             p.category.escaped + "\" author=\"" + p.author.escaped + "\" date=\"" + p.date.escaped + "\" desc=\"" +
             p.desc.escaped + "\" release=\"" + p.release.escaped + "\" orvia=\"" + p.orvia.escaped + "\">\n";
      if (p.dependencies.isEmpty()) {
        xml += "   <dependencies/>\n";
      } else {
        xml += "   <dependencies>\n";
        for (const QString &dependency : p.dependencies)
          xml += "    <dependency name=\"" + dependency + "\"/>\n";
        xml += "   </dependencies>\n";
      }
      xml += "  </plugin>\n";
    }
    xml += " </plugins>\n";
  }
  xml += "</server>\n";
  return xml.toUtf8();
}

} // namespace

// Lets Entries be the type of a test table column; the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Entries)

class TestCatalogue : public QObject {
  Q_OBJECT

private Q_SLOTS:
  // Qt Test finds this by its name and calls it before writesCatalogue, which then runs once per
  // row.
  void writesCatalogue_data();
  void writesCatalogue();
  void sameInputGivesSameBytes();

private:
  // The check helpers are outside the slots section, so Qt Test does not run them as tests. A
  // failed check inside one returns from the helper only: the test is marked as failed, but its
  // caller carries on.
  void checkLastUpdate(const QString &value, const QDateTime &before, const QDateTime &after);
  void checkReadsBack(const QByteArray &xml, const QString &serverName, const Entries &entries);
};

// Each row pairs folder descriptions for makePluginFolders with the entries expected in the
// catalogue, in file order.
void TestCatalogue::writesCatalogue_data() {
  QTest::addColumn<QStringList>("folders");
  QTest::addColumn<Entries>("entries");

  QTest::newRow("no plug-in folder") << QStringList() << Entries();
  QTest::newRow("one plug-in") << QStringList{"Solo=single"} << Entries{entry("Solo", "single")};
  QTest::newRow("two plug-ins in one library")
      << QStringList{"Duo=pair"} << Entries{entry("Duo", "pairFirst"), entry("Duo", "pairSecond")};
  QTest::newRow("two dependencies") << QStringList{"Needs=dependent"} << Entries{entry("Needs", "dependent")};
  QTest::newRow("escaped metadata") << QStringList{"Tricky=tricky"} << Entries{entry("Tricky", "tricky")};
  QTest::newRow("Latin-1 metadata and name") << QStringList{"Latin=latin1"} << Entries{entry("Latin", "latin1")};
  // The order follows the character codes: B (0x42), Z (0x5A), _ (0x5F), a (0x61). Sorting by the
  // rules of a language would usually put "a" before "B". The folders are listed in another order
  // on purpose of the check, so input order cannot explain a pass.
  QTest::newRow("folders in code-unit order")
      << QStringList{"a=pair", "B=single", "_u=dependent", "Z=tricky"}
      << Entries{entry("B", "single"), entry("Z", "tricky"), entry("_u", "dependent"), entry("a", "pairFirst"),
                 entry("a", "pairSecond")};
  QTest::newRow("library directly in the folder")
      << QStringList{"Flat=single@flat"} << Entries{entry("Flat", "single")};
  QTest::newRow("libraries under lib only") << QStringList{"LibOnly=single@lib"} << Entries{entry("LibOnly", "single")};
  QTest::newRow("libraries under orvia only")
      << QStringList{"OrviaOnly=single@orvia"} << Entries{entry("OrviaOnly", "single")};
  // libpair.so sorts before libsingle.so although the description names single first. Within one
  // library, the first plug-in of the pair stays ahead of the second.
  QTest::newRow("libraries of a folder in name order")
      << QStringList{"Many=single+pair"}
      << Entries{entry("Many", "pairFirst"), entry("Many", "pairSecond"), entry("Many", "single")};
  // The run must still succeed, as writesCatalogue requires that for each row, and the good folder
  // must keep its entry.
  QTest::newRow("failing libraries give no entry")
      << QStringList{"Broken=unresolved+registersnothing+fake", "Good=single"} << Entries{entry("Good", "single")};
  QTest::newRow("folder with nothing to load")
      << QStringList{"Empty=", "Good=single"} << Entries{entry("Good", "single")};
  QTest::newRow("one library in two folders")
      << QStringList{"One=single", "Two=single"} << Entries{entry("One", "single"), entry("Two", "single")};
  // The same library lies in one folder under two file names, and both copies are expected to give
  // an entry.
  QTest::newRow("a plug-in reported twice") << QStringList{"Twice=single+single>libsingle-copy.so"}
                                            << Entries{entry("Twice", "single"), entry("Twice", "single")};
  QTest::newRow("hidden folders and plain files ignored")
      << QStringList{".hidden=single", "!libstray.so=single", "Seen=pair"}
      << Entries{entry("Seen", "pairFirst"), entry("Seen", "pairSecond")};
  // Neither the link nor the real copy it points to, in Linked/store, may give an entry.
  QTest::newRow("symbolic links to libraries skipped")
      << QStringList{"Linked=inlink:single", "Real=pair"}
      << Entries{entry("Real", "pairFirst"), entry("Real", "pairSecond")};
  // A version suffix after ".so" still counts as a library name, unlike the "single.plugin" of the
  // next row.
  QTest::newRow("versioned library name")
      << QStringList{"Versioned=single>libsingle.so.1.2"} << Entries{entry("Versioned", "single")};
  QTest::newRow("file not named like a library") << QStringList{"Named=single>single.plugin"} << Entries();
  QTest::newRow("non-ASCII folder name") << QStringList{QString::fromUtf8("Grüße=single")}
                                         << Entries{entry(QString::fromUtf8("Grüße"), "single")};
  // The folder name itself contains '>', which works because makePluginFolders looks for a new
  // file name only after the '='.
  QTest::newRow("markup in a folder name") << QStringList{"A&B \"q\" <x>=single"}
                                           << Entries{entry("A&B \"q\" <x>", "A&amp;B &quot;q&quot; &lt;x>", "single")};
  QTest::newRow("built against the headers of 4.2") << QStringList{"Older=olderrelease", "Solo=single"}
                                                    << Entries{entry("Older", "olderRelease"), entry("Solo", "single")};
  QTest::newRow("character XML cannot hold") << QStringList{"Ctrl=control"} << Entries{entry("Ctrl", "control")};
  QTest::newRow("a name the registry forgot")
      << QStringList{"Gone=vanishing", "Kept=single"} << Entries{entry("Kept", "single")};
}

// Lays out the folders, runs depotBuild once and checks the catalogue three ways: its time stamp,
// its exact bytes and what an XML parser reads from it.
void TestCatalogue::writesCatalogue() {
  QFETCH(QStringList, folders);
  QFETCH(Entries, entries);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString pluginPath = work.filePath("plugins");
  const QString destination = work.filePath("repository");
  QString error;
  QVERIFY2(harness::makePluginFolders(pluginPath, folders, &error), qPrintable(error));

  // Taken directly around the run, so that checkLastUpdate has the narrowest possible window.
  const QDateTime before = QDateTime::currentDateTime();
  const DepotBuildResult result = harness::run({pluginPath, destination});
  const QDateTime after = QDateTime::currentDateTime();
  QVERIFY2(result.succeeded(), qPrintable(result.describe()));

  QByteArray xml = harness::readFile(destination + "/server.xml");
  // takeLastUpdate changes xml in place, so the file's original bytes are kept for checkReadsBack.
  const QByteArray written = xml;
  const QString lastUpdate = harness::takeLastUpdate(xml);
  checkLastUpdate(lastUpdate, before, after);
  // Compared as text first, which gives a readable message on failure. The byte comparison after
  // it is still needed, because decoding turns invalid UTF-8 into replacement characters and could
  // hide a difference.
  QCOMPARE(QString::fromUtf8(xml), QString::fromUtf8(expectedCatalogue(destination, entries)));
  QCOMPARE(xml, expectedCatalogue(destination, entries));
  checkReadsBack(written, destination, entries);
}

void TestCatalogue::checkLastUpdate(const QString &value, const QDateTime &before, const QDateTime &after) {
  // Ten characters of date, the 'T' and eight of time make 19. Checking the size first also keeps
  // at(10) within the text.
  QCOMPARE(value.size(), 19);
  QCOMPARE(value.at(10), QLatin1Char('T'));
  const QDateTime moment = QDateTime::fromString(value, "yyyy-MM-dd'T'HH:mm:ss");
  QVERIFY2(moment.isValid(), qPrintable(value));
  // Local time, to the second: between the start and the end of the run.
  QVERIFY2(moment >= before.addMSecs(-before.time().msec()) && moment <= after,
           qPrintable(QStringLiteral("%1 not within %2 .. %3")
                          .arg(value, before.toString(Qt::ISODate), after.toString(Qt::ISODate))));
}

// Reads the file with Qt's parser and compares the raw texts, which shows that the escaped
// spellings used in expectedCatalogue really decode to the original metadata.
void TestCatalogue::checkReadsBack(const QByteArray &xml, const QString &serverName, const Entries &entries) {
  QDomDocument document;
  QString parseError;
  int line = 0;
  QVERIFY2(document.setContent(xml, &parseError, &line),
           qPrintable(QStringLiteral("%1 at line %2").arg(parseError).arg(line)));
  const QDomElement root = document.documentElement();
  QCOMPARE(root.tagName(), QStringLiteral("server"));
  // Counting the attributes catches unexpected extra ones, which looking them up by name would
  // miss.
  QCOMPARE(root.attributes().count(), 3);
  QCOMPARE(root.attribute("serverName"), serverName);
  QCOMPARE(root.attribute("release"), QStringLiteral("4.3.0"));
  // The parser drops text nodes made only of white space, so the indentation does not count as a
  // child.
  QCOMPARE(root.childNodes().count(), 1);
  const QDomElement plugins = root.firstChildElement();
  QCOMPARE(plugins.tagName(), QStringLiteral("plugins"));
  QCOMPARE(plugins.childNodes().count(), entries.size());

  // Moves along in step with the expected entries, so their order is checked as well; the count
  // compared above ensures there is one element for each.
  QDomElement plugin = plugins.firstChildElement();
  for (const Entry &e : entries) {
    const ExpectedPlugin p = expectedPlugin(e.plugin);
    QCOMPARE(plugin.tagName(), QStringLiteral("plugin"));
    QCOMPARE(plugin.attributes().count(), 8);
    QCOMPARE(plugin.attribute("name"), p.name.raw);
    QCOMPARE(plugin.attribute("path"), e.folder.raw);
    QCOMPARE(plugin.attribute("category"), p.category.raw);
    QCOMPARE(plugin.attribute("author"), p.author.raw);
    QCOMPARE(plugin.attribute("date"), p.date.raw);
    QCOMPARE(plugin.attribute("desc"), p.desc.raw);
    QCOMPARE(plugin.attribute("release"), p.release.raw);
    QCOMPARE(plugin.attribute("orvia"), p.orvia.raw);
    // attribute() returns an empty text for a missing attribute too, so the empty orvia value of
    // "tricky" would pass without this check.
    QVERIFY(plugin.hasAttribute("orvia"));
    QCOMPARE(plugin.childNodes().count(), 1);
    const QDomElement dependencies = plugin.firstChildElement();
    QCOMPARE(dependencies.tagName(), QStringLiteral("dependencies"));
    QStringList names;
    for (QDomElement d = dependencies.firstChildElement(); !d.isNull(); d = d.nextSiblingElement()) {
      QCOMPARE(d.tagName(), QStringLiteral("dependency"));
      QCOMPARE(d.attributes().count(), 1);
      names << d.attribute("name");
    }
    // Compares the order of the dependencies as well as their names.
    QCOMPARE(names, p.dependencies);
    plugin = plugin.nextSiblingElement();
  }
}

void TestCatalogue::sameInputGivesSameBytes() {
  // Attribute order must not change between runs (Qt's own DOM writer would shuffle it).
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString pluginPath = work.filePath("plugins");
  QVERIFY(harness::makePluginFolders(pluginPath, {"A=single+pair", "B=dependent", "C=tricky", "D=latin1"}));
  QByteArray first;
  // Each round is a new process with its own output folder; the first result is the reference for
  // the other three.
  for (int i = 0; i < 4; ++i) {
    // Same serverName each time: the destination is given relative to a fixed working folder.
    const QString runFolder = work.filePath(QString::number(i));
    QVERIFY(QDir().mkpath(runFolder));
    const DepotBuildResult result = harness::run({pluginPath, "out"}, runFolder);
    QVERIFY2(result.succeeded(), qPrintable(result.describe()));
    QByteArray xml = harness::readFile(runFolder + "/out/server.xml");
    // Removes the time stamp, which may differ between runs, and makes sure there was one to
    // remove.
    QVERIFY(!harness::takeLastUpdate(xml).isEmpty());
    if (i == 0)
      first = xml;
    else
      QCOMPARE(xml, first);
  }
  // Equal results alone could also come from four catalogues without plug-ins, so this confirms
  // that a real entry was written, with name, path and category in that order.
  QVERIFY(first.contains("<plugin name=\"Single Plugin\" path=\"A\" category="));
}

// Uses QCoreApplication, so the test program itself needs no display.
QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_depotbuild_catalogue.moc"
