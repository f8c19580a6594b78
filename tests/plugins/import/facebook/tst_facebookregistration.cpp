// Loads the built plug-in library through the framework's loader, with no Qt
// application object, as the packager does.
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMetaMethod>
#include <QObject>
#include <QtTest>

#include <dlfcn.h>

#include <algorithm>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include <orv/Categories.h>
#include <orv/DataSet.h>
#include <orv/Graph.h>
#include <orv/ImportModule.h>
#include <orv/PluginLibraryLoader.h>
#include <orv/PluginLister.h>
#include <orv/PluginLoader.h>
#include <orv/PluginProgress.h>

namespace {

// The leading ":" makes Qt look in its compiled-in resources, so this path resolves only while the
// library's resource data is registered. The metadata row, the created-object test and the
// resource test all use it.
const char *const iconPath = ":/orvia/facebook/facebook-logo.jpg";

// Keeps what the framework's loader reports, for registersExactlyOnePlugin to check afterwards.
// Text callbacks share one ordered list. loaded() stays out of it, because its plug-in is compared
// by address and its dependencies by count.
class RecordingLoader : public orv::PluginLoader {
public:
  void start(const std::string &path) override { events.push_back("start " + path); }
  void loading(const std::string &filename) override { events.push_back("loading " + filename); }
  // Stores the pointer as given and takes no ownership. Only the size of the dependency list is
  // kept, so nothing here relies on the list after the call.
  void loaded(const orv::Plugin *info, const std::list<orv::Dependency> &dependencies) override {
    loadedPlugins.push_back(info);
    loadedDependencyCounts.push_back(dependencies.size());
  }
  void aborted(const std::string &plugin, const std::string &message) override {
    events.push_back("aborted " + plugin + ": " + message);
  }
  // Turns the state into a word, so an unexpected call appears in the event list as readable text
  // and breaks its comparison with the expected one.
  void finished(bool state, const std::string &message) override {
    events.push_back(std::string("finished ") + (state ? "true " : "false ") + message);
  }

  std::vector<std::string> events;
  std::vector<const orv::Plugin *> loadedPlugins;
  std::vector<std::size_t> loadedDependencyCounts;
};

// A context that is not an AlgorithmContext.
class OtherContext : public orv::PluginContext {};

} // namespace

// The tests share one load of the library, made in initTestCase, and differ in how they reach the
// plug-in: through the recorder, the lister, or symbols looked up in the library. QtTest runs
// initTestCase first and then the slots in the order declared here. A slot ending in _data fills
// the table for the slot of the same name.
class FacebookRegistrationTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase();
  void registersExactlyOnePlugin();
  void metadata_data();
  void metadata();
  void leavesParametersAndDependenciesEmpty();
  void factoryIsExportedWithCLinkage();
  void createPluginObject_data();
  void createPluginObject();
  void objectIsAQtObjectAndAnImportModule();
  void iconResourceIsA64By64ColourJpeg();
  void resourceFunctionsRegisterAndUnregister();
  void importWithoutApplicationReturnsFalse();
  void importWithoutWidgetApplicationReturnsFalse();

private:
  RecordingLoader _recorder;
  // Asserted by registersExactlyOnePlugin, not by initTestCase.
  bool _loaded = false;
  // Handle for the dlsym lookups. It is not closed here, so the library stays mapped for all
  // tests.
  void *_library = nullptr;
  // The lister's own instance, not owned by this class. Tests that read through it first check it
  // for null.
  const orv::Plugin *_info = nullptr;
};

// A failed check here makes QtTest skip the test functions, so they can count on a loaded library
// and a valid handle.
void FacebookRegistrationTest::initTestCase() {
  QVERIFY2(QCoreApplication::instance() == nullptr, "this test must run without a Qt application object");
  QVERIFY2(QFile::exists(QStringLiteral(SOCIALGRAPH_LIBRARY)), SOCIALGRAPH_LIBRARY);
  _loaded = orv::PluginLibraryLoader::loadPluginLibrary(SOCIALGRAPH_LIBRARY, &_recorder);
  // RTLD_NOLOAD loads nothing: it returns a handle only if the library is already in the process.
  // A null result therefore means that the framework's loader did not leave it loaded.
  _library = dlopen(SOCIALGRAPH_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  QVERIFY(_library != nullptr);
  _info = orv::PluginLister::pluginInformations("Facebook Import");
}

void FacebookRegistrationTest::registersExactlyOnePlugin() {
  QVERIFY(_loaded);
  const std::vector<std::string> expectedEvents{std::string("loading ") + SOCIALGRAPH_LIBRARY};
  // The whole list is compared, so an extra start, aborted or finished call fails the test as
  // surely as a missing loading call.
  QCOMPARE(_recorder.events, expectedEvents);
  // Must come before the front() calls: a failed QCOMPARE returns from the function, so they never
  // run on an empty vector.
  QCOMPARE(_recorder.loadedPlugins.size(), std::size_t(1));
  QCOMPARE(QString::fromStdString(_recorder.loadedPlugins.front()->name()), QStringLiteral("Facebook Import"));
  QCOMPARE(_recorder.loadedDependencyCounts.front(), std::size_t(0));
  // Compares addresses: the object announced to the loader and the one the lister hands out must
  // be the same instance.
  QCOMPARE(_recorder.loadedPlugins.front(), _info);
  const std::list<std::string> imports = orv::PluginLister::availablePlugins(orv::IMPORT_CATEGORY);
  // std::count returns a signed difference type and QCOMPARE wants both sides of the same type,
  // hence 1L. A second registration under the same name would give 2.
  QCOMPARE(std::count(imports.begin(), imports.end(), std::string("Facebook Import")), 1L);
}

// Reads the live values while the table is built, so each row already holds the actual text beside
// the expected one. Numbers go through std::to_string, which lets one text comparison serve every
// field.
void FacebookRegistrationTest::metadata_data() {
  QTest::addColumn<QString>("actual");
  QTest::addColumn<QString>("expected");
  QVERIFY(_info != nullptr);
  // getGroup() and fileExtensions() are called through the ImportModule type, so the registered
  // object must really be one.
  const auto *module = dynamic_cast<const orv::ImportModule *>(_info);
  QVERIFY(module != nullptr);
  const auto row = [](const char *name, const std::string &actual, const std::string &expected) {
    QTest::newRow(name) << QString::fromStdString(actual) << QString::fromStdString(expected);
  };

  row("name", _info->name(), "Facebook Import");
  row("author, from the build settings", _info->author(), ORVIA_FACEBOOK_AUTHOR);
  row("date", _info->date(), "19/01/2013");
  row("info", _info->info(), "Import the social network from a Facebook account.");
  row("release", _info->release(), "1.0");
  row("framework release", _info->orviaRelease(), "4.3");
  row("group", _info->group(), "Social networks");
  row("icon", _info->icon(), iconPath);
  row("category, inherited", _info->category(), orv::IMPORT_CATEGORY);
  row("category value", _info->category(), "Import");
  // Not the same as group() above: the plug-in's own group is "Social networks", while getGroup()
  // gives "Import".
  row("getGroup, inherited", module->getGroup(), "Import");
  row("file extensions, inherited: none", std::to_string(module->fileExtensions().size()), "0");
  // The framework defaults, which the plug-in keeps.
  row("major from release 1.0", std::to_string(_info->major()), "1");
  row("minor from release 1.0", std::to_string(_info->minor()), "0");
  row("framework major", std::to_string(_info->orviaMajor()), "4");
  row("framework minor", std::to_string(_info->orviaMinor()), "3");
  row("programming language, inherited", _info->programmingLanguage(), "C++");
  row("id, inherited", std::to_string(_info->id()), "0");
}

void FacebookRegistrationTest::metadata() {
  QFETCH(QString, actual);
  QFETCH(QString, expected);
  QCOMPARE(actual, expected);
}

// Asks in two ways: the plug-in object for its own lists, then the lister by name for the
// dependencies it has recorded.
void FacebookRegistrationTest::leavesParametersAndDependenciesEmpty() {
  QVERIFY(_info != nullptr);
  QVERIFY(_info->getParameters().empty());
  QVERIFY(_info->dependencies().empty());
  QVERIFY(orv::PluginLister::getPluginDependencies("Facebook Import").empty());
}

void FacebookRegistrationTest::factoryIsExportedWithCLinkage() {
  // dlsym matches the exact symbol name, so the plain name is found only if it was exported
  // without C++ mangling. The symbol is the factory object itself, not a function that returns
  // one.
  void *factory = dlsym(_library, "FacebookImportFactoryInitializer");
  QVERIFY2(factory != nullptr, dlerror());
  // The factory's only base is FactoryInterface, so the object address is its FactoryInterface part.
  std::unique_ptr<orv::Plugin> plugin(static_cast<orv::FactoryInterface *>(factory)->createPluginObject(nullptr));
  QVERIFY(plugin != nullptr);
  QCOMPARE(plugin->name(), std::string("Facebook Import"));
}

// contextKind is an index into the contexts array of createPluginObject, so the two orders must
// agree. Only kind 1, the filled algorithm context, expects its pointers in the module.
void FacebookRegistrationTest::createPluginObject_data() {
  QTest::addColumn<int>("contextKind");
  QTest::addColumn<bool>("pointersCopied");
  QTest::newRow("null context") << 0 << false;
  QTest::newRow("algorithm context") << 1 << true;
  QTest::newRow("algorithm context with null members") << 2 << false;
  QTest::newRow("context of another type") << 3 << false;
}

void FacebookRegistrationTest::createPluginObject() {
  QFETCH(int, contextKind);
  QFETCH(bool, pointersCopied);
  // These locals are declared before the plug-in, so they are destroyed after it and the pointers
  // it copied stay valid throughout its life.
  orv::Graph graph;
  orv::DataSet dataSet;
  orv::PluginProgress progress;
  orv::AlgorithmContext fullContext(&graph, &dataSet, &progress);
  orv::AlgorithmContext emptyContext;
  OtherContext otherContext;
  orv::PluginContext *contexts[] = {nullptr, &fullContext, &emptyContext, &otherContext};

  std::unique_ptr<orv::Plugin> plugin(orv::PluginLister::getPluginObject("Facebook Import", contexts[contextKind]));
  QVERIFY(plugin != nullptr);
  // The lister must build a new object. If it returned the registered instance, the unique_ptr
  // would delete the one that _info points to.
  QVERIFY(plugin.get() != _info);
  auto *module = dynamic_cast<orv::ImportModule *>(plugin.get());
  QVERIFY(module != nullptr);
  // For kinds 0, 2 and 3 all three members must be null. Kind 3 is a non-null context of the wrong
  // type, which must be handled like no context at all.
  QCOMPARE(module->graph, pointersCopied ? &graph : nullptr);
  QCOMPARE(module->dataSet, pointersCopied ? &dataSet : nullptr);
  QCOMPARE(module->pluginProgress, pointersCopied ? &progress : nullptr);
  QCOMPARE(plugin->name(), std::string("Facebook Import"));
  QCOMPARE(plugin->icon(), std::string(iconPath));
}

void FacebookRegistrationTest::objectIsAQtObjectAndAnImportModule() {
  std::unique_ptr<orv::Plugin> plugin(orv::PluginLister::getPluginObject("Facebook Import", nullptr));
  QVERIFY(plugin != nullptr);
  // A cast from one base to another: it succeeds only if the complete object derives from both
  // orv::Plugin and QObject.
  auto *object = dynamic_cast<QObject *>(plugin.get());
  QVERIFY(object != nullptr);
  auto *module = dynamic_cast<orv::ImportModule *>(plugin.get());
  const QMetaObject *meta = object->metaObject();
  QCOMPARE(meta->className(), "FacebookImport");
  QCOMPARE(meta->superClass(), &QObject::staticMetaObject);
  QVERIFY(object->parent() == nullptr);
  QCOMPARE(object->qt_metacast("FacebookImport"), static_cast<void *>(object));
  // With several bases, the ImportModule part may lie at another address than the QObject part, so
  // this result is compared with module and not with object.
  QCOMPARE(object->qt_metacast("orv::ImportModule"), static_cast<void *>(module));
  QCOMPARE(object->qt_metacast("QObject"), static_cast<void *>(object));
  // The object is an orv::Plugin in C++, but qt_metacast must not know it under that name.
  QVERIFY(object->qt_metacast("orv::Plugin") == nullptr);

  QStringList ownMethods;
  // methodOffset() is the index of the first method the class adds itself, so the methods
  // inherited from QObject are left out.
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    const char *kind = method.methodType() == QMetaMethod::Signal ? "signal " : "slot ";
    // Builds kind, signature and parameter names, as in "slot urlChanged(QUrl) url". Without
    // parameters the text ends in a space, which the expected signal entry has too.
    ownMethods << QLatin1String(kind) + QString::fromLatin1(method.methodSignature()) + QLatin1Char(' ') +
                      QString::fromLatin1(method.parameterNames().join(','));
    if (method.methodType() == QMetaMethod::Slot)
      QCOMPARE(method.access(), QMetaMethod::Public);
  }
  QCOMPARE(ownMethods, QStringList({QStringLiteral("signal authentificationDone() "),
                                    QStringLiteral("slot urlChanged(QUrl) url")}));
}

void FacebookRegistrationTest::iconResourceIsA64By64ColourJpeg() {
  QVERIFY(_info != nullptr);
  // Takes the path from the metadata, so the test covers the icon the plug-in really announces.
  const QString path = QString::fromStdString(_info->icon());
  QImageReader reader(path);
  QCOMPARE(reader.format(), QByteArray("jpeg"));
  const QImage image = reader.read();
  QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
  QCOMPARE(image.size(), QSize(64, 64));
  QVERIFY(!image.isGrayscale());

  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  QVERIFY(bytes.startsWith("\xff\xd8\xff\xe0"));
  // The identifier follows two bytes of start marker, two of segment marker and two of length,
  // hence offset 6. The explicit size 5 keeps the closing zero byte, which a plain literal would
  // lose.
  QCOMPARE(bytes.mid(6, 5), QByteArray("JFIF\0", 5));
  // Start of a progressive frame.
  QVERIFY(bytes.contains("\xff\xc2"));
}

void FacebookRegistrationTest::resourceFunctionsRegisterAndUnregister() {
  using ResourceFunction = int (*)();
  // The names are mangled by hand: 29 is the length of "qInitResources_FacebookImport", 32 that of
  // the cleanup name, and the final v means no parameters. Renaming the resource collection
  // changes both the name and its number.
  auto init = reinterpret_cast<ResourceFunction>(dlsym(_library, "_Z29qInitResources_FacebookImportv"));
  auto cleanup = reinterpret_cast<ResourceFunction>(dlsym(_library, "_Z32qCleanupResources_FacebookImportv"));
  QVERIFY(init != nullptr);
  QVERIFY(cleanup != nullptr);
  const QString path = QString::fromLatin1(iconPath);
  QVERIFY(QFile::exists(path));
  QCOMPARE(cleanup(), 1);
  // Kept in a variable and asserted only after init(). A failing check at this point would return
  // with the icon still unregistered.
  const bool goneAfterCleanup = !QFile::exists(path);
  QCOMPARE(init(), 1);
  QVERIFY(goneAfterCleanup);
  QVERIFY(QFile::exists(path));
}

void FacebookRegistrationTest::importWithoutApplicationReturnsFalse() {
  std::unique_ptr<orv::Plugin> plugin(orv::PluginLister::getPluginObject("Facebook Import", nullptr));
  auto *module = dynamic_cast<orv::ImportModule *>(plugin.get());
  QVERIFY(module != nullptr);
  QVERIFY(!module->importGraph());
  // The import must not have created an application object of its own along the way.
  QVERIFY(QCoreApplication::instance() == nullptr);
}

void FacebookRegistrationTest::importWithoutWidgetApplicationReturnsFalse() {
  // A dialog cannot exist without a widget application: the import must refuse, not abort.
  int argc = 1;
  char name[] = "tst_facebookregistration";
  char *argv[] = {name, nullptr};
  // QCoreApplication keeps references to argc and argv, so both are declared before it and outlive
  // it. An instance now exists but is no QApplication, so a mere null check on instance() would
  // not make the import refuse.
  QCoreApplication application(argc, argv);
  std::unique_ptr<orv::Plugin> plugin(orv::PluginLister::getPluginObject("Facebook Import", nullptr));
  auto *module = dynamic_cast<orv::ImportModule *>(plugin.get());
  QVERIFY(module != nullptr);
  QVERIFY(!module->importGraph());
}

// Generates a main() without an application object. The other QtTest mains create one, and the
// first check of initTestCase would fail.
QTEST_APPLESS_MAIN(FacebookRegistrationTest)

#include "tst_facebookregistration.moc"
