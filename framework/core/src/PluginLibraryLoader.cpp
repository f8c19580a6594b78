/*
 * Loads plug-in libraries with dlopen and decides whether each load succeeded by what registers
 * itself meanwhile. While dlopen runs, activeLoad points to a record on the caller's stack, which
 * registrations update through noteRegistration and noteRegistrationFailure. loadPlugins feeds a
 * folder's libraries through loadPluginLibrary one by one; initOrviaLib must have run before it
 * can rely on the default folder.
 */
#include <orv/PluginLibraryLoader.h>
#include <orv/PluginLister.h>
#include <orv/PluginLoader.h>

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <dlfcn.h>

#include <exception>

#include "RegistrationTracking.h"

namespace orv {

namespace {

struct LibraryLoad {
  PluginLoader *observer = nullptr;
  int registrations = 0;
  std::string failure;
};

LibraryLoad *activeLoad = nullptr;
std::string pluginsPath;

} // namespace

void noteRegistration() {
  if (activeLoad)
    ++activeLoad->registrations;
}

// False means no library is being loaded, so the caller has to report the reason itself. Only the
// first failure of a load is kept.
bool noteRegistrationFailure(const std::string &reason) {
  if (activeLoad == nullptr)
    return false;
  if (activeLoad->failure.empty())
    activeLoad->failure = reason;
  return true;
}

// Call this only from inside a catch handler: the bare throw rethrows the current exception, and
// without one it ends the program.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception &exception) {
    const std::string what = exception.what();
    return what.empty() ? std::string("the library's initialisation threw an exception") : what;
  } catch (...) {
    return "the library's initialisation threw an exception that is not a std::exception";
  }
}

PluginLoader *PluginLibraryLoader::activeLoader() { return activeLoad ? activeLoad->observer : nullptr; }

bool PluginLibraryLoader::loadPluginLibrary(const std::string &path, PluginLoader *loader) {
  LibraryLoad load;
  load.observer = loader ? loader : PluginLister::currentLoader;

  if (load.observer)
    load.observer->loading(path);
  std::string error;
  // Saving the outer record lets a library whose initialisation loads another library keep its own
  // count.
  LibraryLoad *previous = activeLoad;
  activeLoad = &load;
  // Clears any older message, so that the dlerror call below can only report this dlopen.
  dlerror();
  // Libraries stay loaded: the registry keeps objects whose code lives in them.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  activeLoad = previous;
  if (handle == nullptr) {
    const char *message = dlerror();
    error = message ? message : "cannot load library";
  } else if (!load.failure.empty()) {
    error = load.failure; // a registration threw (PluginLister::registerPlugin)
  } else if (load.registrations == 0) {
    // Opening a library that is already loaded does not run its initialisers again, so the count
    // stays at 0.
    error = "the library registers no plug-in (already loaded, or not a plug-in)";
  }

  if (!error.empty()) {
    if (load.observer)
      load.observer->aborted(path, error);
    return false;
  }
  return true;
}

void PluginLibraryLoader::loadPlugins(PluginLoader *loader, const std::string &pluginPath) {
  const std::string folder = pluginPath.empty() ? pluginsPath : pluginPath;
  if (loader)
    loader->start(folder);
  QStringList libraries;
  if (!folder.empty()) {
    const QDir dir(QString::fromUtf8(folder.c_str()));
    // Sorting by name makes the load order repeatable, and skipping symbolic links avoids opening
    // one library again under its alias.
    for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name)) {
      if (QLibrary::isLibrary(entry.absoluteFilePath()))
        libraries << entry.absoluteFilePath();
    }
  }
  if (loader)
    loader->numberOfFiles(libraries.size());
  for (const QString &library : libraries) {
    const QByteArray path = library.toUtf8();
    // A failed library does not end the scan; the loader hears of it through aborted.
    loadPluginLibrary(std::string(path.constData(), std::size_t(path.size())), loader);
  }
  if (loader)
    loader->finished(true, "");
}

// For example, "/usr/bin" gives "/usr/lib/orvia/plugins", and "/bin" gives "/lib/orvia/plugins".
void initOrviaLib(const std::string &appDirPath) {
  // Installed layout: <prefix>/bin/<program>, <prefix>/lib/orvia/plugins/*.so.
  // Cleaned as a whole: a prefix of "/" must not give "//lib".
  const QString folder = QDir::cleanPath(QString::fromUtf8(appDirPath.c_str()) + "/../lib/orvia/plugins");
  const QByteArray path = folder.toUtf8();
  pluginsPath.assign(path.constData(), std::size_t(path.size()));
}

std::string installedPluginsPath() { return pluginsPath; }

} // namespace orv
