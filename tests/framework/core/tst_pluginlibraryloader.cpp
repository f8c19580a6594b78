/*
 * Tests how plug-in libraries are loaded and how the outcome is reported. Fixture libraries are
 * staged in a temporary folder and passed to orv::PluginLibraryLoader, while a RecordingLoader
 * notes each loaded plug-in and each abort for comparison. The rows cover single libraries, whole
 * folders and the installed plug-in folder derived from the program's path. The plug-in list, the
 * current loader and that path are shared by the whole process, so the tests work on fresh copies,
 * clear the current loader after each row and set the path back when done.
 */
#include "FixtureFiles.h"
#include "RecordingLoader.h"

#include <orv/PluginLibraryLoader.h>
#include <orv/PluginLister.h>
#include <orv/PluginRegistration.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <dlfcn.h>

#include <list>
#include <string>

using ByteArrayList = QList<QByteArray>;

namespace {

// What the dynamic loader itself says about a path it cannot load.
std::string dynamicLoaderError(const std::string &path) {
  // Clears any error left by an earlier call, so the message read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW resolves all symbols at once. With lazy binding an undefined function could go
  // unnoticed until it is called, and there would be no message to compare.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) {
    dlclose(handle);
    // An empty result means the path could be loaded after all; the caller's check for the
    // expected text then fails.
    return std::string();
  }
  // The message is copied into a string on return, because the buffer belongs to the dynamic
  // loader and a later call may overwrite it.
  const char *message = dlerror();
  return message ? message : std::string();
}

// Names stay raw bytes, since some fixtures use names that are not valid UTF-8 and a detour
// through QString could hide a changed byte.
ByteArrayList toByteArrays(const std::list<std::string> &names) {
  ByteArrayList list;
  for (const std::string &name : names)
    list << QByteArray(name.data(), int(name.size()));
  return list;
}

// A plug-in that lives in the test program, so it can be registered without loading a library.
class LocalPlugin : public orv::Plugin {
public:
  explicit LocalPlugin(orv::PluginContext *) {}
  std::string name() const override { return "Loader Test Local"; }
  std::string author() const override { return "tests"; }
  std::string date() const override { return "01/01/2024"; }
  std::string info() const override { return "registered by the test itself"; }
  std::string release() const override { return "1.0"; }
};

} // namespace

class PluginLibraryLoaderTest : public QObject {
  Q_OBJECT

private slots:
  // Runs before each row; without a usable temporary folder the row is not started.
  void init();
  void cleanup();

  void reportsEveryPluginBeforeReturning_data();
  void reportsEveryPluginBeforeReturning();
  void reportsToExactlyOneObserver_data();
  void reportsToExactlyOneObserver();
  void registrationOutsideALoadReachesCurrentLoader();
  void reportsLoaderErrorText_data();
  void reportsLoaderErrorText();
  void reportsLibraryThatRegistersNothing_data();
  void reportsLibraryThatRegistersNothing();
  void loadsEveryLibraryOfAFolder_data();
  void loadsEveryLibraryOfAFolder();
  void derivesInstalledPluginsFolder_data();
  void derivesInstalledPluginsFolder();
  void loadsInstalledPlugins();
  void buildTreeHasNoInstalledPlugins_data();
  void buildTreeHasNoInstalledPlugins();

private:
  // Shared by all rows and removed together with the test object, so rows must pick distinct paths
  // inside it.
  QTemporaryDir _dir;
  // Numbers the file names, for the fixture copies as well as for the broken files, so that none
  // is used twice.
  int _copies = 0;
  // Stages the fixture under a new name, such as libcopy3.so. The dynamic loader doesn't run the
  // initialisers of a library that is already open, so reusing a path would register nothing.
  // Callers take an empty result as a failed copy.
  QString freshCopy(const QString &fixture) {
    return stageLibrary(fixture, _dir.filePath("copies"), QString("libcopy%1.so").arg(++_copies));
  }
};

void PluginLibraryLoaderTest::init() { QVERIFY(_dir.isValid()); }

// Tests set currentLoader to a recorder on their own stack. Without this reset the pointer would
// dangle once the test returns, and the next report would go to a dead object.
void PluginLibraryLoaderTest::cleanup() { orv::PluginLister::currentLoader = nullptr; }

void PluginLibraryLoaderTest::reportsEveryPluginBeforeReturning_data() {
  // The two lists run in parallel: the plug-in at position i must report the dependency count at
  // position i.
  QTest::addColumn<QString>("fixture");
  QTest::addColumn<ByteArrayList>("names");
  QTest::addColumn<QList<int>>("dependencyCounts");

  QTest::newRow("one plug-in") << QString(FIXTURE_ONE) << ByteArrayList{"Fixture Single"} << QList<int>{0};
  QTest::newRow("two plug-ins, one depending on the other")
      << QString(FIXTURE_TWO) << ByteArrayList{"Fixture Alpha", "Fixture Beta"} << QList<int>{0, 1};
  // The first name is Latin-1 and the second UTF-8. Both must come through byte for byte, without
  // conversion.
  QTest::newRow("eight-bit names") << QString(FIXTURE_EIGHTBIT)
                                   << ByteArrayList{"Caf\xe9 Layout", "Na\xc3\xafve Measure", "Latin Dependent"}
                                   << QList<int>{0, 0, 1};
  // The order is that of registration, not of dependency: "Chain Top" comes first although it has
  // a dependency itself. Loading alone must not abort on that.
  QTest::newRow("dependency chain") << QString(FIXTURE_CHAIN)
                                    << ByteArrayList{"Chain Top", "Chain Middle", "Chain Bottom", "Chain Anchor",
                                                     "Chain Satisfied"}
                                    << QList<int>{1, 1, 2, 0, 2};
}

void PluginLibraryLoaderTest::reportsEveryPluginBeforeReturning() {
  QFETCH(QString, fixture);
  QFETCH(ByteArrayList, names);
  QFETCH(QList<int>, dependencyCounts);

  const QString library = freshCopy(fixture);
  QVERIFY(!library.isEmpty());
  RecordingLoader recorder;
  const bool ok = orv::PluginLibraryLoader::loadPluginLibrary(toLocal8Bit(library), &recorder);

  QVERIFY(ok);
  // Read right after the call, with no event loop in between, so the reports must arrive before
  // loadPluginLibrary returns.
  QCOMPARE(toByteArrays(recorder.loadedNames), names);
  QCOMPARE(QList<int>(recorder.dependencyCounts.begin(), recorder.dependencyCounts.end()), dependencyCounts);
  QVERIFY2(recorder.aborts.empty(), recorder.aborts.empty() ? "" : recorder.aborts.front().message.c_str());
  QVERIFY2(recorder.inconsistentReports.isEmpty(), qPrintable(recorder.inconsistentReports.join(", ")));
  // The announcement of the library has to come before the reports of its plug-ins.
  QCOMPARE(recorder.events.first(), "loading " + library);
  for (const QByteArray &name : names) {
    // The plug-ins must be found in the lister under the same bytes that were reported.
    const orv::Plugin *info = orv::PluginLister::pluginInformations(name.toStdString());
    QVERIFY2(info != nullptr, name.constData());
    QCOMPARE(QByteArray::fromStdString(info->name()), name);
  }
}

void PluginLibraryLoaderTest::reportsToExactlyOneObserver_data() {
  QTest::addColumn<bool>("broken");
  QTest::addColumn<bool>("passObserver");
  QTest::addColumn<bool>("setCurrent");
  QTest::addColumn<bool>("sameObject");
  QTest::addColumn<int>("observerLoaded");
  QTest::addColumn<int>("observerAborted");
  QTest::addColumn<int>("currentLoaded");
  QTest::addColumn<int>("currentAborted");

  for (const bool broken : {false, true}) {
    // What a listener should see: two plug-ins and no abort from the good library, or no plug-in
    // and one abort from the broken one.
    const int l = broken ? 0 : 2;
    const int a = broken ? 1 : 0;
    const char *kind = broken ? "failing library" : "two plug-ins";
    QTest::addRow("%s, observer only", kind) << broken << true << false << false << l << a << 0 << 0;
    // Without an observer the reports go to the current loader.
    QTest::addRow("%s, current loader only", kind) << broken << false << true << false << 0 << 0 << l << a;
    // An observer passed in takes precedence: the other loader stays at zero, for plug-ins and for
    // aborts.
    QTest::addRow("%s, observer and another current loader", kind)
        << broken << true << true << false << l << a << 0 << 0;
    // Both columns describe one object, so they hold the same numbers. A report sent along both
    // routes would count 4 plug-ins instead of 2.
    QTest::addRow("%s, observer is the current loader", kind) << broken << true << true << true << l << a << l << a;
    QTest::addRow("%s, nobody listens", kind) << broken << false << false << false << 0 << 0 << 0 << 0;
  }
}

void PluginLibraryLoaderTest::reportsToExactlyOneObserver() {
  QFETCH(bool, broken);
  QFETCH(bool, passObserver);
  QFETCH(bool, setCurrent);
  QFETCH(bool, sameObject);
  QFETCH(int, observerLoaded);
  QFETCH(int, observerAborted);
  QFETCH(int, currentLoaded);
  QFETCH(int, currentAborted);

  QString library;
  if (broken) {
    library = _dir.filePath(QString("libbroken%1.so").arg(++_copies));
    // 512 bytes of "x" have no ELF header, so the load fails whatever the file is called.
    QVERIFY(writeFile(library, QByteArray(512, 'x')));
  } else {
    library = freshCopy(FIXTURE_TWO);
  }
  RecordingLoader observer;
  RecordingLoader other;
  // With sameObject set this is a second name for observer; otherwise it is a separate recorder,
  // which must stay empty when it isn't the one addressed.
  RecordingLoader &current = sameObject ? observer : other;
  if (setCurrent)
    orv::PluginLister::currentLoader = &current;

  const bool ok = orv::PluginLibraryLoader::loadPluginLibrary(toLocal8Bit(library), passObserver ? &observer : nullptr);

  // The result depends on the library alone, even when nobody listens.
  QCOMPARE(ok, !broken);
  QCOMPARE(int(observer.loadedNames.size()), observerLoaded);
  QCOMPARE(int(observer.aborts.size()), observerAborted);
  QCOMPARE(int(current.loadedNames.size()), currentLoaded);
  QCOMPARE(int(current.aborts.size()), currentAborted);
}

void PluginLibraryLoaderTest::registrationOutsideALoadReachesCurrentLoader() {
  RecordingLoader current;
  orv::PluginLister::currentLoader = &current;
  // Constructing the factory is enough to register the plug-in; no library load is under way, so
  // the current loader is the one to hear of it.
  orv::PluginFactory<LocalPlugin> factory;
  QCOMPARE(toByteArrays(current.loadedNames), ByteArrayList{"Loader Test Local"});
  QVERIFY(current.inconsistentReports.isEmpty());
  // Takes the entry out of the shared list, so later tests don't see it.
  orv::PluginLister::removePlugin("Loader Test Local");
  QVERIFY(!orv::PluginLister::pluginExists("Loader Test Local"));
}

void PluginLibraryLoaderTest::reportsLoaderErrorText_data() {
  QTest::addColumn<QString>("fileName");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("expectedText");

  // The expected texts are fragments of the dynamic loader's messages, because the full message
  // also contains the path.
  QTest::newRow("missing file") << "libmissing.so"
                                << "missing"
                                << "No such file or directory";
  QTest::newRow("undefined symbol") << "libundefined.so"
                                    << "undefined"
                                    << "undefined symbol: orvFixtureNowhereDefined";
  QTest::newRow("text file named like a library") << "libnotelf.so"
                                                  << "text"
                                                  << "invalid ELF header";
  QTest::newRow("empty file") << "libempty.so"
                              << "empty"
                              << "file too short";
  QTest::newRow("folder named like a library") << "libfolder.so"
                                               << "folder"
                                               << "Is a directory";
}

void PluginLibraryLoaderTest::reportsLoaderErrorText() {
  QFETCH(QString, fileName);
  QFETCH(QString, kind);
  QFETCH(QString, expectedText);

  // Each row gets a folder named after its tag, for example failures/missing_file, so files of
  // different rows can't mix.
  const QString folder = _dir.filePath("failures/" + QString(QTest::currentDataTag()).replace(' ', '_'));
  QVERIFY(QDir().mkpath(folder));
  const QString path = QDir(folder).filePath(fileName);
  // The kind "missing" matches no branch, so nothing is created for it.
  if (kind == "undefined")
    QVERIFY(!stageLibrary(FIXTURE_UNDEFINED, folder, fileName).isEmpty());
  else if (kind == "text")
    QVERIFY(writeFile(
        path, QByteArray("This is a plain text file that only looks like a library by its name.\n").repeated(4)));
  else if (kind == "empty")
    QVERIFY(writeFile(path, QByteArray()));
  else if (kind == "folder")
    QVERIFY(QDir().mkpath(path));

  const std::string localPath = toLocal8Bit(path);
  // Asked first, for the very path that is loaded below. The whole message can then be compared,
  // path included, while the row's fragment shows that the failure is of the intended kind.
  const std::string expected = dynamicLoaderError(localPath);
  QVERIFY2(QString::fromStdString(expected).contains(expectedText), expected.c_str());
  // A snapshot of the registered plug-ins, to show that a failed load leaves the list as it was.
  const std::list<std::string> before = orv::PluginLister::availablePlugins();

  RecordingLoader recorder;
  const bool ok = orv::PluginLibraryLoader::loadPluginLibrary(localPath, &recorder);

  QVERIFY(!ok);
  QVERIFY(recorder.loadedNames.empty());
  QCOMPARE(int(recorder.aborts.size()), 1);
  // No plug-in name is known at this point, so the abort carries the path of the library instead.
  QCOMPARE(recorder.aborts.front().plugin, localPath);
  QCOMPARE(recorder.aborts.front().message, expected);
  QVERIFY(orv::PluginLister::availablePlugins() == before);
}

void PluginLibraryLoaderTest::reportsLibraryThatRegistersNothing_data() {
  QTest::addColumn<QString>("fixture");
  QTest::addColumn<bool>("loadTwice");

  QTest::newRow("library without plug-ins") << QString(FIXTURE_NOTHING) << false;
  // The second load opens the library without trouble but brings no new registration, so it must
  // count as a failure just like the library without plug-ins.
  QTest::newRow("same library loaded again") << QString(FIXTURE_ONE) << true;
}

void PluginLibraryLoaderTest::reportsLibraryThatRegistersNothing() {
  QFETCH(QString, fixture);
  QFETCH(bool, loadTwice);

  const std::string library = toLocal8Bit(freshCopy(fixture));
  // The first load is checked on its own; otherwise a library that never registered anything would
  // pass as a repeated load.
  if (loadTwice) {
    RecordingLoader first;
    QVERIFY(orv::PluginLibraryLoader::loadPluginLibrary(library, &first));
    QCOMPARE(int(first.loadedNames.size()), 1);
  }
  const std::list<std::string> before = orv::PluginLister::availablePlugins();

  RecordingLoader recorder;
  QVERIFY(!orv::PluginLibraryLoader::loadPluginLibrary(library, &recorder));

  QVERIFY(recorder.loadedNames.empty());
  QCOMPARE(int(recorder.aborts.size()), 1);
  QCOMPARE(recorder.aborts.front().plugin, library);
  // The dynamic loader has no error to offer here, so only the presence of a message is checked,
  // not its wording.
  QVERIFY(!recorder.aborts.front().message.empty());
  QVERIFY(orv::PluginLister::availablePlugins() == before);
}

void PluginLibraryLoaderTest::loadsEveryLibraryOfAFolder_data() {
  QTest::addColumn<QString>("layout");
  QTest::addColumn<int>("libraries");
  QTest::addColumn<ByteArrayList>("names");
  QTest::addColumn<QStringList>("failedFiles");

  // Four files count as libraries: liba_one, libb_two, libc_one and libd_broken. The first three
  // bring 1, 2 and 1 plug-ins; the broken one is counted too but ends up among the failures.
  QTest::newRow("mixed folder") << "mixed" << 4
                                << ByteArrayList{"Fixture Single", "Fixture Alpha", "Fixture Beta", "Fixture Single"}
                                << QStringList{"libd_broken.so"};
  QTest::newRow("empty folder") << "empty" << 0 << ByteArrayList{} << QStringList{};
  // A missing folder is treated like an empty one: no libraries, no failures and a successful
  // finish.
  QTest::newRow("missing folder") << "missing" << 0 << ByteArrayList{} << QStringList{};
}

void PluginLibraryLoaderTest::loadsEveryLibraryOfAFolder() {
  QFETCH(QString, layout);
  QFETCH(int, libraries);
  QFETCH(ByteArrayList, names);
  QFETCH(QStringList, failedFiles);

  const QString folder = _dir.filePath("folder-" + layout);
  if (layout == "mixed") {
    // The letters after "lib" fix the order by name, and the expected plug-in names follow that
    // order.
    const QString one = stageLibrary(FIXTURE_ONE, folder, "liba_one.so");
    QVERIFY(!one.isEmpty());
    QVERIFY(!stageLibrary(FIXTURE_TWO, folder, "libb_two.so").isEmpty());
    // A version suffix still counts as a library name. The separate copy registers "Fixture
    // Single" a second time, which is reported again and not rejected.
    QVERIFY(!stageLibrary(FIXTURE_ONE, folder, "libc_one.so.1.2").isEmpty());
    QVERIFY(writeFile(folder + "/libd_broken.so", QByteArray(256, '\0')));
    QVERIFY(writeFile(folder + "/README.txt", "not a library"));
    // Loading doesn't descend into subfolders, so no plug-in of this library may appear.
    QVERIFY(!stageLibrary(FIXTURE_VIEW, folder + "/nested", "libnested.so").isEmpty());
    // The link points to liba_one.so. Following it would raise the count to 5 and abort on a
    // library that is already loaded.
    QVERIFY(QFile::link(one, folder + "/liblink.so"));
  } else if (layout == "empty") {
    QVERIFY(QDir().mkpath(folder));
  }

  RecordingLoader recorder;
  orv::PluginLibraryLoader::loadPlugins(&recorder, toLocal8Bit(folder));

  // value(0) gives an empty string if nothing was recorded, so the comparison fails cleanly where
  // first() would assert.
  QCOMPARE(recorder.events.value(0), "start " + folder);
  QCOMPARE(recorder.files, libraries);
  QCOMPARE(toByteArrays(recorder.loadedNames), names);
  QStringList failed;
  for (const auto &abort : recorder.aborts)
    failed << QFileInfo(QString::fromStdString(abort.plugin)).fileName();
  QCOMPARE(failed, failedFiles);
  QCOMPARE(recorder.finishedCalls.size(), 1);
  // The run as a whole finishes as a success even if one of its libraries failed, as in the mixed
  // folder.
  QVERIFY(recorder.finishedCalls.first().startsWith("true"));
}

void PluginLibraryLoaderTest::derivesInstalledPluginsFolder_data() {
  QTest::addColumn<QByteArray>("appDir");
  QTest::addColumn<QByteArray>("pluginsFolder");

  QTest::newRow("prefix bin") << QByteArray("/opt/orvia/bin") << QByteArray("/opt/orvia/lib/orvia/plugins");
  QTest::newRow("trailing slash") << QByteArray("/opt/orvia/bin/") << QByteArray("/opt/orvia/lib/orvia/plugins");
  // The path is cleaned before its last part is replaced: /usr/local/share/../bin becomes
  // /usr/local/bin, which leads to /usr/local/lib/orvia/plugins.
  QTest::newRow("dot-dot inside") << QByteArray("/usr/local/share/../bin")
                                  << QByteArray("/usr/local/lib/orvia/plugins");
  // The parent is the root here, and the result must not begin with two slashes.
  QTest::newRow("root bin") << QByteArray("/bin") << QByteArray("/lib/orvia/plugins");
  QTest::newRow("UTF-8 folder name") << QByteArray("/srv/Gr\xc3\xa4phen \xe2\x82\xac/bin")
                                     << QByteArray("/srv/Gr\xc3\xa4phen \xe2\x82\xac/lib/orvia/plugins");
}

void PluginLibraryLoaderTest::derivesInstalledPluginsFolder() {
  QFETCH(QByteArray, appDir);
  QFETCH(QByteArray, pluginsFolder);

  orv::initOrviaLib(appDir.toStdString());
  QCOMPARE(QByteArray::fromStdString(orv::installedPluginsPath()), pluginsFolder);
  // Sets the path back to the real program folder, since initOrviaLib changes it for the whole
  // process.
  orv::initOrviaLib(toLocal8Bit(QCoreApplication::applicationDirPath()));
}

void PluginLibraryLoaderTest::loadsInstalledPlugins() {
  // The prefix has a non-ASCII letter, so the path must survive the conversions on its way to the
  // file system. The literal is split because the f of "fix" is a hex digit.
  const QString prefix = _dir.filePath(QString::fromUtf8("pr\xc3\xa4"
                                                         "fix"));
  QVERIFY(QDir().mkpath(prefix + "/bin"));
  const QString installed = prefix + "/lib/orvia/plugins";
  QVERIFY(!stageLibrary(FIXTURE_ONE, installed, "libinstalled.so").isEmpty());
  QVERIFY(writeFile(installed + "/notes.txt", "ignored"));

  const QByteArray appDir = (prefix + "/bin").toUtf8();
  orv::initOrviaLib(appDir.toStdString());
  QCOMPARE(QString::fromUtf8(orv::installedPluginsPath().c_str()), installed);

  RecordingLoader recorder;
  // No folder is passed, so the loader has to use the installed folder derived from the path set
  // above.
  orv::PluginLibraryLoader::loadPlugins(&recorder);
  QCOMPARE(recorder.events.value(0), "start " + installed);
  // The text file beside the library is neither counted nor reported as an abort.
  QCOMPARE(recorder.files, 1);
  QCOMPARE(toByteArrays(recorder.loadedNames), ByteArrayList{"Fixture Single"});
  QVERIFY(recorder.aborts.empty());

  orv::initOrviaLib(toLocal8Bit(QCoreApplication::applicationDirPath()));
}

void PluginLibraryLoaderTest::buildTreeHasNoInstalledPlugins_data() {
  QTest::addColumn<QString>("appDir");

  // Evaluated when the table is filled, after the application object exists; applicationDirPath()
  // depends on it.
  QTest::newRow("test program's folder") << QCoreApplication::applicationDirPath();
  QTest::newRow("build tree's program folder") << QString(ORV_BUILD_BIN_DIR);
}

void PluginLibraryLoaderTest::buildTreeHasNoInstalledPlugins() {
  QFETCH(QString, appDir);

  orv::initOrviaLib(appDir.toUtf8().toStdString());
  const QString installed = QString::fromUtf8(orv::installedPluginsPath().c_str());
  // Checked first because the counts below mean little if plug-ins are lying in that folder.
  QVERIFY2(!QFileInfo::exists(installed), qPrintable(installed + " exists in the build tree"));

  RecordingLoader recorder;
  orv::PluginLibraryLoader::loadPlugins(&recorder, std::string());
  QCOMPARE(recorder.files, 0);
  QVERIFY(recorder.loadedNames.empty());
  QVERIFY(recorder.aborts.empty());
  // The framework's own start-up path: no observer, nothing installed, no trouble.
  orv::PluginLibraryLoader::loadPlugins(nullptr, std::string());
  orv::initOrviaLib(toLocal8Bit(QCoreApplication::applicationDirPath()));
}

// The QCoreApplication created here is what the calls to applicationDirPath() rely on.
QTEST_GUILESS_MAIN(PluginLibraryLoaderTest)
#include "tst_pluginlibraryloader.moc"
