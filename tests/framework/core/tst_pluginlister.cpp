/*
 * Checks what the plug-in registry reports once real libraries have been loaded into it: lookup by
 * name in different encodings, listing by category, removal, and the pass that drops plug-ins with
 * missing dependencies. initTestCase stages six fixture libraries in a temporary folder, loads
 * them and runs the dependency pass once; the other slots query the result. The registry is
 * reached through static calls, so its state is shared by all slots, and a slot that adds a
 * plug-in has to take it out again. The _data slots supply rows of names as raw bytes, because the
 * encoding of a name is part of what is tested.
 */
#include "FixtureFiles.h"
#include "RecordingLoader.h"

#include <orv/GlyphManager.h>
#include <orv/InteractorLister.h>
#include <orv/PluginLibraryLoader.h>
#include <orv/PluginLister.h>
#include <orv/PluginRegistration.h>
#include <orv/Text.h>

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

using ByteArrayList = QList<QByteArray>;

namespace {

// Compares bytes exactly, with no change of encoding, so a name is found only in the spelling in
// which the registry lists it.
bool listed(const std::list<std::string> &names, const QByteArray &name) {
  return std::find(names.begin(), names.end(), name.toStdString()) != names.end();
}

// The route a name takes through the Qt side of a tool and back.
QByteArray throughQString(const QByteArray &name) {
  return QByteArray::fromStdString(orv::toFrameworkText(orv::fromFrameworkText(name.toStdString())));
}

// The byte 0xfc is u-umlaut in Latin-1 but cannot stand alone in UTF-8, so this name can only be
// found again if the lookup copes with both encodings. The plug-in is registered from within
// removesPluginByRoundTripName and is not in any fixture library.
class LatinLocalPlugin : public orv::Plugin {
public:
  explicit LatinLocalPlugin(orv::PluginContext *) {}
  std::string name() const override { return "Gr\xfcn Local"; }
  std::string author() const override { return "tests"; }
  std::string date() const override { return "01/01/2024"; }
  std::string info() const override { return "registered by the test itself"; }
  std::string release() const override { return "1.0"; }
};

} // namespace

// Qt Test calls initTestCase first and then the slots in the order of declaration; a slot ending
// in _data only fills the table for the slot of the same name and does not count as a test.
class PluginListerTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase();

  void removesPluginsWithMissingDependencies_data();
  void removesPluginsWithMissingDependencies();
  void dependencyCheckIsStable();
  void findsNameAfterQStringRoundTrip_data();
  void findsNameAfterQStringRoundTrip();
  void unknownNameGivesNothing_data();
  void unknownNameGivesNothing();
  void removesPluginByRoundTripName();
  void listsPluginsOfACategory_data();
  void listsPluginsOfACategory();
  void viewSingletonsTakeTheirCategory_data();
  void viewSingletonsTakeTheirCategory();
  void orviaReleaseOfTheHeaders_data();
  void orviaReleaseOfTheHeaders();

private:
  // A member and not a local of initTestCase, so the staged library files stay on disk for as long
  // as the test object lives.
  QTemporaryDir _dir;
  // Holds the aborts of the one dependency pass that removed plug-ins. A later pass has nothing
  // left to report, so the messages can only be checked from here.
  RecordingLoader _check;
};

void PluginListerTest::initTestCase() {
  QVERIFY(_dir.isValid());
  const QString folder = _dir.filePath("plugins");
  QVERIFY(!stageLibrary(FIXTURE_ONE, folder, "liba_one.so").isEmpty());
  QVERIFY(!stageLibrary(FIXTURE_TWO, folder, "libb_two.so").isEmpty());
  QVERIFY(!stageLibrary(FIXTURE_CHAIN, folder, "libc_chain.so").isEmpty());
  QVERIFY(!stageLibrary(FIXTURE_EIGHTBIT, folder, "libd_eightbit.so").isEmpty());
  QVERIFY(!stageLibrary(FIXTURE_VIEW, folder, "libe_view.so").isEmpty());
  QVERIFY(!stageLibrary(FIXTURE_OLDER, folder, "libf_older.so").isEmpty());

  // Loading gets a recorder of its own, which keeps its events apart from the aborts of the
  // dependency pass in _check.
  RecordingLoader load;
  orv::PluginLibraryLoader::loadPlugins(&load, toLocal8Bit(folder));
  // Counts the names before any removal: the 13 plug-ins that stay plus Chain Bottom, Chain Middle
  // and Chain Top. Adding a plug-in to a fixture library changes this number.
  QCOMPARE(int(load.loadedNames.size()), 16);
  QVERIFY(load.aborts.empty());

  // Must come after the whole folder is loaded. Some plug-ins depend on names from other
  // libraries, and these would count as missing if the pass ran earlier.
  orv::PluginLister::checkLoadedPluginsDependencies(&_check);
}

void PluginListerTest::removesPluginsWithMissingDependencies_data() {
  QTest::addColumn<QByteArray>("name");
  QTest::addColumn<bool>("kept");
  QTest::addColumn<QByteArray>("missing");

  // The removals cascade: Chain Nowhere is not registered, so Chain Bottom goes, then Chain
  // Middle, which needs it, then Chain Top. Each message is expected to name the direct
  // dependency, so Chain Top reports Chain Middle and not Chain Nowhere.
  QTest::newRow("dependency not registered") << QByteArray("Chain Bottom") << false << QByteArray("Chain Nowhere");
  QTest::newRow("dependency removed before") << QByteArray("Chain Middle") << false << QByteArray("Chain Bottom");
  QTest::newRow("end of the chain") << QByteArray("Chain Top") << false << QByteArray("Chain Middle");
  // Removal spreads to the plug-ins that depend on a removed one, not to those it depends on.
  QTest::newRow("needed by a removed plug-in") << QByteArray("Chain Anchor") << true << QByteArray();
  QTest::newRow("dependencies in two libraries") << QByteArray("Chain Satisfied") << true << QByteArray();
  QTest::newRow("dependency in the same library") << QByteArray("Fixture Beta") << true << QByteArray();
  QTest::newRow("dependency named in UTF-8, registered in Latin-1")
      << QByteArray("Latin Dependent") << true << QByteArray();
  QTest::newRow("no dependency") << QByteArray("Fixture Single") << true << QByteArray();
}

// Asks the registry in three ways, by existence, by information object and by listing, so a
// plug-in removed from one view but left in another fails the test.
void PluginListerTest::removesPluginsWithMissingDependencies() {
  QFETCH(QByteArray, name);
  QFETCH(bool, kept);
  QFETCH(QByteArray, missing);

  const std::string key = name.toStdString();
  // Collects all messages for the plug-in instead of stopping at the first, so that a plug-in
  // reported twice fails the size check below.
  QList<std::string> messages;
  for (const auto &abort : _check.aborts)
    if (abort.plugin == key)
      messages << abort.message;

  QCOMPARE(orv::PluginLister::pluginExists(key), kept);
  QCOMPARE(orv::PluginLister::pluginInformations(key) != nullptr, kept);
  QCOMPARE(listed(orv::PluginLister::availablePlugins(), name), kept);
  if (kept) {
    QVERIFY(messages.isEmpty());
    QCOMPARE(orv::PluginLister::getPluginDependencies(key).size(),
             orv::PluginLister::pluginInformations(key)->dependencies().size());
  } else {
    QCOMPARE(messages.size(), 1);
    const QByteArray message = QByteArray::fromStdString(messages.first());
    // The quotes tie the match to the dependency as the message cites it; the plug-in's own name
    // is looked for separately, without quotes.
    QVERIFY2(message.contains("'" + missing + "'"), message.constData());
    QVERIFY2(message.contains(name), message.constData());
    QVERIFY(orv::PluginLister::getPluginDependencies(key).empty());
  }
}

// The first pass must have followed the chain to its end, so a second one finds nothing to remove.
// The list comparison also covers the order of the names.
void PluginListerTest::dependencyCheckIsStable() {
  const std::list<std::string> before = orv::PluginLister::availablePlugins();
  RecordingLoader again;
  orv::PluginLister::checkLoadedPluginsDependencies(&again);
  QVERIFY(again.aborts.empty());
  // The loader only receives reports, so the pass has to work without one.
  orv::PluginLister::checkLoadedPluginsDependencies(nullptr);
  QVERIFY(orv::PluginLister::availablePlugins() == before);
}

void PluginListerTest::findsNameAfterQStringRoundTrip_data() {
  QTest::addColumn<QByteArray>("registered");
  QTest::addColumn<QByteArray>("query");

  // The same letter differs by encoding: e-acute is the byte 0xe9 in Latin-1 and the pair 0xc3
  // 0xa9 in UTF-8. The rows cross each registered form with the other spelling.
  const QByteArray latin("Caf\xe9 Layout");
  const QByteArray utf8("Na\xc3\xafve Measure");
  QTest::newRow("Latin-1 name as registered") << latin << latin;
  QTest::newRow("Latin-1 name through QString") << latin << throughQString(latin);
  QTest::newRow("Latin-1 name written in UTF-8") << latin << QByteArray("Caf\xc3\xa9 Layout");
  QTest::newRow("UTF-8 name as registered") << utf8 << utf8;
  QTest::newRow("UTF-8 name through QString") << utf8 << throughQString(utf8);
  QTest::newRow("UTF-8 name written in Latin-1") << utf8 << QByteArray("Na\xefve Measure");
  QTest::newRow("ASCII name through QString") << QByteArray("Fixture Alpha") << throughQString("Fixture Alpha");
}

void PluginListerTest::findsNameAfterQStringRoundTrip() {
  QFETCH(QByteArray, registered);
  QFETCH(QByteArray, query);

  const orv::Plugin *expected = orv::PluginLister::pluginInformations(registered.toStdString());
  QVERIFY(expected != nullptr);
  const std::string key = query.toStdString();
  const orv::Plugin *found = orv::PluginLister::pluginInformations(key);
  // Compares pointers: both spellings must lead to the one registered information object, which
  // still carries the name in its original bytes.
  QCOMPARE(found, expected);
  QCOMPARE(QByteArray::fromStdString(found->name()), registered);
  QVERIFY(orv::PluginLister::pluginExists(key));
  // Compares addresses, so both spellings have to return a reference to the same stored list and
  // not to two equal ones.
  QCOMPARE(&orv::PluginLister::getPluginDependencies(key),
           &orv::PluginLister::getPluginDependencies(registered.toStdString()));
  // The caller owns the new object, hence the unique_ptr. It must be distinct from the registry's
  // information object, or deleting it here would destroy that one.
  std::unique_ptr<orv::Plugin> object(orv::PluginLister::getPluginObject(key, nullptr));
  QVERIFY(object != nullptr);
  QVERIFY(object.get() != expected);
  QCOMPARE(QByteArray::fromStdString(object->name()), registered);
}

void PluginListerTest::unknownNameGivesNothing_data() {
  QTest::addColumn<QByteArray>("name");

  QTest::newRow("empty") << QByteArray();
  QTest::newRow("never registered") << QByteArray("No Such Plugin");
  // One byte short of a registered name: the lookup must not settle for a prefix, even where it
  // has to convert the encoding.
  QTest::newRow("prefix of a name") << QByteArray("Caf\xe9 Layou");
  QTest::newRow("other letter case") << QByteArray("fixture single");
  QTest::newRow("trailing space") << QByteArray("Fixture Single ");
  QTest::newRow("bytes valid in no encoding we know") << QByteArray("\xff\xfe\xc0");
  // Relies on initTestCase having removed this plug-in; it must now look just like a name that was
  // never registered.
  QTest::newRow("removed by the dependency check") << QByteArray("Chain Top");
  QTest::newRow("dependency nobody registered") << QByteArray("Chain Nowhere");
}

void PluginListerTest::unknownNameGivesNothing() {
  QFETCH(QByteArray, name);

  const std::string key = name.toStdString();
  const std::list<std::string> before = orv::PluginLister::availablePlugins();
  QVERIFY(orv::PluginLister::pluginInformations(key) == nullptr);
  QVERIFY(!orv::PluginLister::pluginExists(key));
  QVERIFY(orv::PluginLister::getPluginObject(key, nullptr) == nullptr);
  // Keeps the reference across removePlugin on purpose: the empty list returned for an unknown
  // name must remain usable and empty after that call.
  const std::list<orv::Dependency> &dependencies = orv::PluginLister::getPluginDependencies(key);
  QVERIFY(dependencies.empty());
  orv::PluginLister::removePlugin(key);
  QVERIFY(orv::PluginLister::availablePlugins() == before);
  QVERIFY(dependencies.empty());
}

void PluginListerTest::removesPluginByRoundTripName() {
  const QByteArray name("Gr\xfcn Local");
  // Constructing the factory is what registers the plug-in, as the next check shows.
  orv::PluginFactory<LatinLocalPlugin> factory;
  QVERIFY(orv::PluginLister::pluginExists(name.toStdString()));
  // Taken after the registration, so count - 1 at the end means the registry is back to its former
  // size for the slots that follow.
  const std::size_t count = orv::PluginLister::availablePlugins().size();

  // Removes by the converted spelling while the checks below ask with the registered bytes, so
  // both must refer to the same entry.
  orv::PluginLister::removePlugin(throughQString(name).toStdString());

  QVERIFY(!orv::PluginLister::pluginExists(name.toStdString()));
  QVERIFY(orv::PluginLister::pluginInformations(name.toStdString()) == nullptr);
  QCOMPARE(orv::PluginLister::availablePlugins().size(), count - 1);
}

void PluginListerTest::listsPluginsOfACategory_data() {
  QTest::addColumn<QByteArray>("category");
  QTest::addColumn<ByteArrayList>("expected");

  QTest::newRow("layout") << QByteArray("Layout") << ByteArrayList{"Fixture Single", "Caf\xe9 Layout"};
  QTest::newRow("measure") << QByteArray("Measure") << ByteArrayList{"Fixture Alpha", "Na\xc3\xafve Measure"};
  QTest::newRow("export, removed ones left out")
      << QByteArray("Export") << ByteArrayList{"Fixture Beta", "Chain Anchor", "Chain Satisfied", "Latin Dependent"};
  QTest::newRow("unknown category") << QByteArray("No Such Category") << ByteArrayList{};
}

// The comparison depends on order, and the expected lists are not alphabetical: Fixture Single
// comes before the Latin-1 layout name. A change in the order of availablePlugins therefore shows
// up here.
void PluginListerTest::listsPluginsOfACategory() {
  QFETCH(QByteArray, category);
  QFETCH(ByteArrayList, expected);

  ByteArrayList names;
  for (const std::string &name : orv::PluginLister::availablePlugins(category.toStdString()))
    names << QByteArray::fromStdString(name);
  QCOMPARE(names, expected);
}

void PluginListerTest::viewSingletonsTakeTheirCategory_data() {
  QTest::addColumn<QString>("singleton");
  QTest::addColumn<ByteArrayList>("expected");

  QTest::newRow("interactors") << "interactors" << ByteArrayList{"Fixture Zoom"};
  QTest::newRow("node glyphs") << "glyphs" << ByteArrayList{"Fixture Hexagon"};
  QTest::newRow("edge extremities") << "extremities" << ByteArrayList{"Fixture Arrow"};
}

// Each row first has its singleton collect its plug-ins and then reads the names back. This needs
// the registry filled by initTestCase, and it fails if a singleton picks up a plug-in of another
// category.
void PluginListerTest::viewSingletonsTakeTheirCategory() {
  QFETCH(QString, singleton);
  QFETCH(ByteArrayList, expected);

  std::list<std::string> names;
  if (singleton == "interactors") {
    orv::InteractorLister::initInteractorsDependencies();
    names = orv::InteractorLister::interactors();
  } else if (singleton == "glyphs") {
    orv::GlyphManager::getInst().loadGlyphPlugins();
    names = orv::GlyphManager::getInst().glyphNames();
  } else {
    orv::EdgeExtremityGlyphManager::getInst().loadGlyphPlugins();
    names = orv::EdgeExtremityGlyphManager::getInst().glyphNames();
  }
  ByteArrayList got;
  for (const std::string &name : names)
    got << QByteArray::fromStdString(name);
  QCOMPARE(got, expected);
}

void PluginListerTest::orviaReleaseOfTheHeaders_data() {
  QTest::addColumn<QByteArray>("name");
  QTest::addColumn<QByteArray>("release");
  QTest::addColumn<int>("minor");
  // The macros expand while this test is compiled and so give the current headers' values. The
  // rows below need literals, because their plug-ins answer with a different release.
  QTest::newRow("built with this framework's headers")
      << QByteArray("Fixture Single") << QByteArray(ORV_ORVIA_RELEASE) << ORV_ORVIA_VERSION_MINOR;
  QTest::newRow("built with the headers of 4.2") << QByteArray("Older Headers") << QByteArray("4.2") << 2;
  QTest::newRow("its own answer") << QByteArray("Older Headers Own Release") << QByteArray("5.1") << 1;
}

// The release a plug-in was compiled for, not the one of the framework that loads it:
// from the information object and from every object the registry makes.
void PluginListerTest::orviaReleaseOfTheHeaders() {
  QFETCH(QByteArray, name);
  QFETCH(QByteArray, release);
  QFETCH(int, minor);
  const orv::Plugin *info = orv::PluginLister::pluginInformations(name.toStdString());
  QVERIFY(info != nullptr);
  QCOMPARE(QByteArray::fromStdString(info->orviaRelease()), release);
  QCOMPARE(info->orviaMinor(), minor);
  const std::unique_ptr<orv::Plugin> object(orv::PluginLister::getPluginObject(name.toStdString(), nullptr));
  QVERIFY(object != nullptr);
  QCOMPARE(QByteArray::fromStdString(object->orviaRelease()), release);
  // The major number is the part before the first dot: "4.2" splits into "4" and "2", which gives
  // 4.
  QCOMPARE(object->orviaMajor(), release.split('.').first().toInt());
}

// Creates a QCoreApplication, so the test needs no display. The .moc include has to follow because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(PluginListerTest)
#include "tst_pluginlister.moc"
