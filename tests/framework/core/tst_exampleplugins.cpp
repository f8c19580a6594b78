/*
 * Checks the example plug-in folders of the build: their files, the archive made from them and the
 * plug-ins their libraries register. The libraries are loaded once, before the first test, and the
 * names they report are kept for each folder. The later tests compare those names with the rows
 * and ask orv::PluginLister about the registered plug-ins, so they depend on that first step. One
 * table of folders serves both the layout test and the registration test.
 */
#include "FixtureFiles.h"
#include "RecordingLoader.h"

#include <orv/PluginLibraryLoader.h>
#include <orv/PluginLister.h>
#include <orv/QuaZIPFacade.h>
#include <orv/Text.h>

#include <QDir>
#include <QLibrary>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/quazip.h>

// The bundled example plug-ins as the build lays them out for depotBuild.
class ExamplePluginsTest : public QObject {
  Q_OBJECT

private slots:
  // Qt Test calls this once before the other slots, and a failure here keeps them from running.
  void initTestCase();
  void folderIsLaidOut_data();
  void folderIsLaidOut();
  void folderRegistersItsPlugins_data();
  void folderRegistersItsPlugins();
  void dependenciesAreSatisfied();

private:
  // Fills the table for both folder tests; each fetches just the columns it needs.
  void addFolderRows(bool withFacebook);
  // Plug-in names by folder, in the order in which they were reported. The registration test
  // relies on that order.
  QMap<QString, QStringList> _loaded;
  QStringList _failures;
};

void ExamplePluginsTest::initTestCase() {
  // Load the libraries of each folder as the packager does: lib/orvia, files only, by name.
  const QDir examples(ORV_EXAMPLE_PLUGINS_DIR);
  QVERIFY2(examples.exists(), ORV_EXAMPLE_PLUGINS_DIR);
  for (const QString &folder : examples.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    // Skipped here, so this folder has no entry in _loaded and its row is left out of the
    // registration test.
    if (folder == "FacebookImport")
      continue;
    const QDir libraries(examples.filePath(folder + "/lib/orvia"));
    for (const QFileInfo &file : libraries.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name)) {
      // QLibrary::isLibrary judges by the file name alone, so a damaged file with a library name
      // is still loaded and shows up as an abort.
      if (!QLibrary::isLibrary(file.absoluteFilePath()))
        continue;
      RecordingLoader recorder;
      orv::PluginLibraryLoader::loadPluginLibrary(toLocal8Bit(file.absoluteFilePath()), &recorder);
      // Appends, so several libraries in one folder add up to a single list.
      _loaded[folder] << recorder.loadedList();
      for (const auto &abort : recorder.aborts)
        _failures << QString::fromStdString(abort.plugin + ": " + abort.message);
    }
  }
  // Checked after all folders are done, so the message lists every abort and not just the first.
  QVERIFY2(_failures.isEmpty(), qPrintable(_failures.join('\n')));
}

void ExamplePluginsTest::addFolderRows(bool withFacebook) {
  QTest::addColumn<QString>("folder");
  QTest::addColumn<QString>("library");
  QTest::addColumn<QStringList>("otherFiles");
  QTest::addColumn<QStringList>("plugins");
  QTest::addColumn<QStringList>("categories");

  // The last two lists run in parallel: "Degree Measure" belongs to "Measure" and "Uniform Layout"
  // to "Layout".
  QTest::newRow("two plug-ins in one library")
      << "GraphBasics"
      << "libgraphbasics.so" << QStringList{"README.txt"} << QStringList{"Degree Measure", "Uniform Layout"}
      << QStringList{"Measure", "Layout"};
  QTest::newRow("plug-in with a dependency") << "CsvExport"
                                             << "libcsvexport.so" << QStringList{"README.txt", "columns.csv"}
                                             << QStringList{"CSV Export"} << QStringList{"Export"};
#ifdef ORV_HAVE_FACEBOOK_EXAMPLE
  // This row exists only in builds that have the example. Its plug-in lists are empty because the
  // layout test doesn't read them.
  if (withFacebook)
    QTest::newRow("Facebook import") << "FacebookImport"
                                     << "libsocialgraph.so" << QStringList{"README.txt"} << QStringList{}
                                     << QStringList{};
#else
  Q_UNUSED(withFacebook)
#endif
}

void ExamplePluginsTest::folderIsLaidOut_data() { addFolderRows(true); }

void ExamplePluginsTest::folderIsLaidOut() {
  QFETCH(QString, folder);
  QFETCH(QString, library);
  QFETCH(QStringList, otherFiles);

  const QString root = QDir(ORV_EXAMPLE_PLUGINS_DIR).filePath(folder);
  const QString libraryPath = root + "/lib/orvia/" + library;
  QFile file(libraryPath);
  QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(libraryPath));
  // Four bytes are enough to tell an ELF library from a placeholder. The literal is split because
  // E is a hex digit and would otherwise be read as part of the \x7f escape.
  QCOMPARE(file.read(4), QByteArray("\x7f"
                                    "ELF"));

  // The data archive carries the library and the folder's other files, relative to the folder.
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // The archive is written to a temporary folder outside root, so it can't end up among its own
  // entries.
  const QString archive = dir.filePath("data-winx86.zip");
  QString error;
  QVERIFY2(QuaZIPFacade::zipDir(root, archive, nullptr, QStringList(), &error), qPrintable(error));
  // The archive is opened again with QuaZip itself, so the names come from the written file and
  // not from zipDir.
  QuaZip zip(archive);
  QVERIFY(zip.open(QuaZip::mdUnzip));
  const QStringList entries = zip.getFileNameList();
  // Entry names must start inside the folder, as in "lib/orvia/libgraphbasics.so". Further entries
  // are allowed.
  QVERIFY2(entries.contains("lib/orvia/" + library), qPrintable(entries.join(", ")));
  for (const QString &other : otherFiles)
    QVERIFY2(entries.contains(other), qPrintable(other));
}

// The Facebook plug-in's own tests load it; here only its layout matters.
void ExamplePluginsTest::folderRegistersItsPlugins_data() { addFolderRows(false); }

void ExamplePluginsTest::folderRegistersItsPlugins() {
  QFETCH(QString, folder);
  QFETCH(QStringList, plugins);
  QFETCH(QStringList, categories);

  // Compares names, count and order, so an extra plug-in fails as well as a missing one. It also
  // ensures that the loop below indexes matching lists.
  QCOMPARE(_loaded.value(folder), plugins);
  for (int i = 0; i < plugins.size(); ++i) {
    const orv::Plugin *info = orv::PluginLister::pluginInformations(orv::toFrameworkText(plugins[i]));
    QVERIFY(info != nullptr);
    QCOMPARE(QString::fromStdString(info->category()), categories[i]);
    QVERIFY(!info->author().empty());
    QVERIFY(!info->info().empty());
    // One of the two numbers above zero is enough, so a release such as 0.1 is meant to pass while
    // 0.0 is not.
    QVERIFY(info->major() > 0 || info->minor() > 0);
  }
}

void ExamplePluginsTest::dependenciesAreSatisfied() {
  const std::list<orv::Dependency> &dependencies = orv::PluginLister::getPluginDependencies("CSV Export");
  QCOMPARE(int(dependencies.size()), 1);
  QCOMPARE(dependencies.front().pluginName, std::string("Degree Measure"));
  // The required release is compared with that of the loaded plug-in, not with a literal, so both
  // may move on together.
  QCOMPARE(dependencies.front().pluginRelease, orv::PluginLister::pluginInformations("Degree Measure")->release());

  RecordingLoader check;
  // This check makes sense only once every folder is loaded: by name CsvExport comes before
  // GraphBasics, so "CSV Export" is registered before the plug-in it depends on.
  orv::PluginLister::checkLoadedPluginsDependencies(&check);
  QVERIFY(check.aborts.empty());
  QVERIFY(orv::PluginLister::pluginExists("CSV Export"));
}

QTEST_GUILESS_MAIN(ExamplePluginsTest)
#include "tst_exampleplugins.moc"
