/*
 * Installs, updates, removes and checks plug-ins, with RepositoryState as the record of what is on
 * disk. install() and update() choose candidates from the repositories' lists and pass them to
 * installCandidate(), which fetches the index, downloads and checks the archive, unpacks it into a
 * staging folder and swaps that into place. The state is changed only after the swap, so a record
 * stands for a folder that was put in place. remove() and verify() work from those records without
 * the network. Failures go through fail(), which keeps the message and returns false.
 */
#include <orv/PluginInstaller.h>

#include <orv/Plugin.h>
#include <orv/PluginLibraryLoader.h>
#include <orv/PluginLoader.h>
#include <orv/RedirectRule.h>
#include <orv/SignedIndex.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace orv {

namespace {

// Collects why a library did not load.
class ProvingLoader : public PluginLoader {
public:
  void start(const std::string &) override {}
  void loading(const std::string &) override {}
  void loaded(const Plugin *, const std::list<Dependency> &) override { ++plugins; }
  void aborted(const std::string &plugin, const std::string &message) override {
    failures.append(QString::fromStdString(plugin) + QStringLiteral(": ") + QString::fromStdString(message));
  }
  void finished(bool, const std::string &) override {}
  int plugins = 0;
  QStringList failures;
};

// There is no separator between the two parts: os "linux" and arch "x86_64" give
// "data-linuxx86_64.zip".
QString archiveName(const ClientPlatform &platform) {
  return QStringLiteral("data-") + platform.os + platform.arch + QStringLiteral(".zip");
}

// Lower-case hex, the form in which the unpacker's file hashes are recorded, so verify() can
// compare the two directly. The result counts only when ok is true.
QByteArray sha256OfFile(const QString &path, bool *ok) {
  QFile file(path);
  *ok = file.open(QIODevice::ReadOnly);
  if (!*ok)
    return QByteArray();
  QCryptographicHash hash(QCryptographicHash::Sha256);
  *ok = hash.addData(&file);
  return hash.result().toHex();
}

} // namespace

PluginInstaller::PluginInstaller(RepositoryState &state, const Options &options) : _state(state), _options(options) {
  if (_options.pluginsFolder.isEmpty())
    _options.pluginsFolder = state.folder() + QStringLiteral("/plugins");
  _http.setCaFile(_options.caFile);
}

bool PluginInstaller::fail(const QString &message) {
  _error = message;
  return false;
}

// Repositories are asked in their stored order and the first with a match wins, even if a later
// one has a higher release: with 1.9 and 1.10 in the first and 2.0 in the second, 1.10 is chosen.
// A repository that cannot be listed ends the search. The candidate must come in empty.
bool PluginInstaller::findCandidate(const QString &name, const QString &release, Candidate *candidate) {
  PluginCatalogueQuery query(_http, _options.platform);
  for (RepositoryRecord &repository : _state.repositories()) {
    QList<RemotePlugin> plugins;
    if (!query.list(repository.url, name, &plugins))
      return fail(query.errorString());
    for (const RemotePlugin &plugin : plugins) {
      // list.php filters by substring; an install names the plug-in exactly.
      if (plugin.name() != name || (!release.isEmpty() && plugin.release() != release))
        continue;
      if (!candidate->repository || compareReleases(plugin.release(), candidate->plugin.release()) > 0) {
        // Points into the state's repository list, so that list must not be changed while the
        // candidate is in use.
        candidate->repository = &repository;
        candidate->plugin = plugin;
      }
    }
    if (candidate->repository)
      return true;
  }
  if (release.isEmpty())
    return fail(QStringLiteral("no plug-in named %1 for %2 %3, framework release %4")
                    .arg(name, _options.platform.os, _options.platform.arch, _options.platform.release));
  return fail(QStringLiteral("no plug-in named %1 in release %2 for %3 %4, framework release %5")
                  .arg(name, release, _options.platform.os, _options.platform.arch, _options.platform.release));
}

// Fills the index that vouches for the archive. Only a 404 for the signature counts as an unsigned
// repository; another status, such as 500, is an error even with allowUnsigned.
bool PluginInstaller::fetchIndex(RepositoryRecord &repository, SignedIndex *index) {
  HttpTransfer::Reply sums;
  if (!_http.get(repository.url + QStringLiteral("/SHA256SUMS"), &sums))
    return fail(_http.errorString());
  HttpTransfer::Reply signature;
  if (!_http.get(repository.url + QStringLiteral("/SHA256SUMS.minisig"), &signature))
    return fail(_http.errorString());
  if (signature.status == 404) {
    if (!_options.allowUnsigned)
      return fail(QStringLiteral("%1 publishes no signature (SHA256SUMS.minisig); refusing to install "
                                 "unless --allow-unsigned")
                      .arg(repository.url));
    _warnings.append(QStringLiteral("warning: %1 is not signed: nothing proves that its archives are the "
                                    "publisher's")
                         .arg(repository.url));
    // An unsigned repository may lack SHA256SUMS altogether. The index then stays empty, and
    // download() has no hash to compare with.
    if (sums.status == 200 && !index->readUnsigned(sums.body))
      return fail(repository.url + QStringLiteral("/SHA256SUMS: ") + index->errorString());
    return true;
  }
  if (signature.status != 200)
    return fail(QStringLiteral("%1/SHA256SUMS.minisig: HTTP status %2").arg(repository.url).arg(signature.status));
  if (sums.status != 200)
    return fail(QStringLiteral("%1/SHA256SUMS: HTTP status %2").arg(repository.url).arg(sums.status));
  if (repository.keys.isEmpty())
    return fail(QStringLiteral("%1: no key is pinned for this repository").arg(repository.url));
  if (!index->verify(sums.body, signature.body, repository.keys, repository.acceptedSerial,
                     QDateTime::currentDateTimeUtc()))
    return fail(repository.url + QStringLiteral(": ") + index->errorString());
  // Saved at once, before the archive is fetched, so that the raised serial holds even if the
  // installation fails later. An equal serial is accepted without writing the state.
  if (index->serial() > repository.acceptedSerial) {
    repository.acceptedSerial = index->serial();
    if (!_state.save())
      return fail(_state.errorString());
  }
  return true;
}

// Asks fetch.php where the archive is, checks that address and then downloads from it into file.
// An empty expected hash skips the comparison; actual receives the computed one either way.
bool PluginInstaller::download(const RepositoryRecord &repository, const QString &name, const QString &file,
                               const QByteArray &expected, QByteArray *actual) {
  PluginCatalogueQuery query(_http, _options.platform);
  const QString fetchUrl = query.fetchUrl(repository.url, name);
  HttpTransfer::Reply redirect;
  if (!_http.get(fetchUrl, &redirect))
    return fail(_http.errorString());
  if (redirect.status < 300 || redirect.status > 399 || redirect.location.isEmpty())
    return fail(QStringLiteral("%1: expected a redirect to the archive, got HTTP status %2")
                    .arg(fetchUrl)
                    .arg(redirect.status));
  const QUrl target = QUrl(fetchUrl).resolved(QUrl::fromEncoded(redirect.location));
  // Checked before the target is contacted. HttpTransfer follows no redirects, so this one check
  // covers the whole way: a second redirect would show up below as a status other than 200.
  if (!RedirectRule::allows(QUrl(repository.url), QUrl(repository.siteBaseUrl), target))
    return fail(QStringLiteral("%1 redirects to %2, which is neither the repository's site nor its site base URL")
                    .arg(fetchUrl, target.toString()));

  HttpTransfer transfer;
  transfer.setCaFile(_options.caFile);
  transfer.setProgress(_options.progress);
  HttpTransfer::Reply reply;
  // The part file stays here, because the next run can continue from it.
  if (!transfer.download(target.toString(QUrl::FullyEncoded), file, actual, &reply))
    return fail(transfer.errorString() + QStringLiteral(" (run again to resume the download)"));
  if (reply.status != 200) {
    // Removed, unlike after a broken transfer, so that the next run starts from nothing instead of
    // resuming this part.
    QFile::remove(file);
    return fail(QStringLiteral("%1: HTTP status %2").arg(target.toString()).arg(reply.status));
  }
  if (!expected.isEmpty() && *actual != expected) {
    // A complete file with the wrong content must go too: a later run would try to resume it and
    // end with the same mismatch.
    QFile::remove(file);
    return fail(QStringLiteral("%1: SHA-256 %2 differs from the signed %3; the archive is not the publisher's")
                    .arg(target.toString(), QString::fromLatin1(*actual), QString::fromLatin1(expected)));
  }
  return true;
}

// Proves a plug-in by loading its libraries into this process. A plug-in without a lib/orvia
// folder has nothing to prove and passes.
bool PluginInstaller::loadLibraries(const QString &folder) {
  const QString libraries = folder + QStringLiteral("/lib/orvia");
  if (!QFileInfo(libraries).isDir())
    return true;
  ProvingLoader loader;
  const QStringList files = QDir(libraries).entryList({QStringLiteral("*.so")}, QDir::Files, QDir::Name);
  for (const QString &file : files) {
    const std::string path = QFile::encodeName(libraries + QLatin1Char('/') + file).toStdString();
    // A library can fail without the loader reporting why. A message is added only if there is
    // none yet, since one entry is enough to fail the whole check.
    if (!PluginLibraryLoader::loadPluginLibrary(path, &loader) && loader.failures.isEmpty())
      loader.failures.append(file + QStringLiteral(": registers no plug-in"));
  }
  if (!loader.failures.isEmpty())
    return fail(
        QStringLiteral("the framework cannot load the plug-in: %1").arg(loader.failures.join(QStringLiteral("; "))));
  return true;
}

// Swaps the staging folder in and puts the previous version back if a later step fails. Both
// folders and the one set aside share a parent, so each move is a rename and not a copy. For
// process 4321, "foo" is set aside as ".foo.old-4321".
bool PluginInstaller::placeAndProve(const QString &staging, const QString &destination) {
  const QString aside = QFileInfo(destination).path() + QStringLiteral("/.") + QFileInfo(destination).fileName() +
                        QStringLiteral(".old-") + QString::number(QCoreApplication::applicationPid());
  const bool hadPrevious = QFileInfo::exists(destination);
  if (hadPrevious && !QDir().rename(destination, aside)) {
    QDir(staging).removeRecursively();
    return fail(QStringLiteral("cannot move %1 aside").arg(destination));
  }
  // The destination has to be free by now, since QDir::rename() does not replace an existing
  // folder.
  if (!QDir().rename(staging, destination)) {
    QDir(staging).removeRecursively();
    if (hadPrevious)
      QDir().rename(aside, destination);
    return fail(QStringLiteral("cannot move the new plug-in into %1").arg(destination));
  }
  // Loaded from the final place, not from staging, so the check sees the paths that later use will
  // see.
  if (_options.loadCheck && !loadLibraries(destination)) {
    const QString why = _error;
    QDir(destination).removeRecursively();
    if (hadPrevious)
      QDir().rename(aside, destination);
    return fail(why + QStringLiteral("; removed it again"));
  }
  // The previous version is deleted last; until here it is the only way back.
  if (hadPrevious)
    QDir(aside).removeRecursively();
  return true;
}

// Runs the whole chain for one chosen plug-in. The order matters: the index gives the expected
// hash, the download is checked against it before unpacking, and the state is written last.
bool PluginInstaller::installCandidate(const Candidate &candidate) {
  RepositoryRecord &repository = *candidate.repository;
  const RemotePlugin &plugin = candidate.plugin;
  SignedIndex index;
  if (!fetchIndex(repository, &index))
    return false;
  const QString archive = plugin.path() + QLatin1Char('/') + archiveName(_options.platform);
  const QByteArray expected = index.hashOf(archive);
  // Without this test an empty hash would reach download() and switch off the comparison for a
  // signed repository.
  if (index.isSigned() && expected.isEmpty())
    return fail(QStringLiteral("%1: the signed SHA256SUMS has no line for %2").arg(repository.url, archive));
  // Only the last part of the path names the folder, so "linux/foo" installs into "foo". Names
  // with a leading dot are refused because the staging and set-aside folders use them.
  const QString folderName = QFileInfo(plugin.path()).fileName();
  if (!SafeUnpacker::unsafeNameReason(folderName).isEmpty() || folderName.startsWith(QLatin1Char('.')))
    return fail(QStringLiteral("%1: refusing the plug-in path \"%2\"").arg(repository.url, plugin.path()));

  // The part file is named after a hash of the archive's full address: the same archive finds its
  // part again on the next run, another release gets another name, and the slashes of the address
  // stay out of the file name. 32 hex digits keep 128 bits.
  QString partName = repository.url + QLatin1Char('/') + archive;
  partName =
      QString::fromLatin1(QCryptographicHash::hash(partName.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
  const QString file = _state.downloadsFolder() + QLatin1Char('/') + partName + QStringLiteral(".part");
  QByteArray actual;
  if (!download(repository, plugin.name(), file, expected, &actual))
    return false;

  if (!QDir().mkpath(_options.pluginsFolder)) {
    QFile::remove(file);
    return fail(QStringLiteral("cannot create %1").arg(_options.pluginsFolder));
  }
  const QString destination = _options.pluginsFolder + QLatin1Char('/') + folderName;
  const QString staging = _options.pluginsFolder + QStringLiteral("/.") + folderName + QStringLiteral(".new-") +
                          QString::number(QCoreApplication::applicationPid());
  // An earlier run with the same process id may have left this folder, and the unpacker expects an
  // empty one.
  QDir(staging).removeRecursively();
  if (!QDir().mkpath(staging)) {
    QFile::remove(file);
    return fail(QStringLiteral("cannot create %1").arg(staging));
  }
  SafeUnpacker unpacker;
  unpacker.setMaxTotal(_options.maxTotal);
  unpacker.setMaxRatio(_options.maxRatio);
  InstalledPlugin installed;
  const bool unpacked = unpacker.unpack(file, staging, &installed.files);
  // Deleted whether or not unpacking worked: the archive is complete by now, so there is nothing
  // to resume.
  QFile::remove(file);
  if (!unpacked) {
    QDir(staging).removeRecursively();
    // The unpacker knows the archive only by its part file, so the message gets the archive's name
    // within the repository instead.
    return fail(QStringLiteral("refusing %1: %2; nothing installed")
                    .arg(plugin.name(), unpacker.errorString().replace(file, archive)));
  }
  if (!placeAndProve(staging, destination))
    return false;
  installed.name = plugin.name();
  installed.release = plugin.release();
  installed.repository = repository.url;
  installed.folder = folderName;
  installed.archive = archive;
  installed.archiveSha256 = actual;
  installed.wasSigned = index.isSigned();
  // Replaces the record of an older release under the same name, including its list of files.
  _state.installed().insert(installed.name, installed);
  if (!_state.save())
    return fail(_state.errorString());
  return true;
}

bool PluginInstaller::install(const QString &wanted) {
  const int at = wanted.indexOf(QLatin1Char('@'));
  const QString name = at < 0 ? wanted : wanted.left(at);
  const QString release = at < 0 ? QString() : wanted.mid(at + 1);
  if (name.isEmpty())
    return fail(QStringLiteral("no plug-in name in \"%1\"").arg(wanted));
  if (_state.repositories().isEmpty())
    return fail(QStringLiteral("no repository added yet"));
  Candidate candidate;
  if (!findCandidate(name, release, &candidate))
    return false;
  return installCandidate(candidate);
}

// Collects all newer releases first and installs them afterwards, so a repository that cannot be
// listed stops the update before any plug-in has changed.
bool PluginInstaller::update(QStringList *updated) {
  if (_state.installed().isEmpty())
    return true;
  // One list.php question per repository answers for every installed plug-in.
  PluginCatalogueQuery query(_http, _options.platform);
  QList<Candidate> newer;
  for (RepositoryRecord &repository : _state.repositories()) {
    QList<RemotePlugin> plugins;
    bool anyFromHere = false;
    for (const InstalledPlugin &plugin : _state.installed())
      anyFromHere = anyFromHere ||
                    RepositoryState::normalizedUrl(plugin.repository) == RepositoryState::normalizedUrl(repository.url);
    // Repositories that no installed plug-in came from are not contacted.
    if (!anyFromHere)
      continue;
    if (!query.list(repository.url, QString(), &plugins))
      return fail(query.errorString());
    for (const RemotePlugin &plugin : plugins) {
      auto installed = _state.installed().constFind(plugin.name());
      // A plug-in is updated only from the repository it was installed from, and only to a higher
      // release; the same name offered elsewhere is passed over.
      if (installed == _state.installed().constEnd() ||
          RepositoryState::normalizedUrl(installed->repository) != RepositoryState::normalizedUrl(repository.url) ||
          compareReleases(plugin.release(), installed->release) <= 0)
        continue;
      // Keeps one candidate for each name: with 1.2 installed and 1.3 and 1.4 listed, only 1.4 is
      // installed.
      bool replaced = false;
      for (Candidate &candidate : newer) {
        if (candidate.plugin.name() == plugin.name()) {
          replaced = true;
          if (compareReleases(plugin.release(), candidate.plugin.release()) > 0)
            candidate.plugin = plugin;
        }
      }
      if (!replaced)
        newer.append({&repository, plugin});
    }
  }
  // The first failure ends the loop. Plug-ins updated before it stay updated and are already named
  // in the caller's list.
  for (const Candidate &candidate : newer) {
    if (!installCandidate(candidate))
      return false;
    updated->append(candidate.plugin.name() + QLatin1Char('@') + candidate.plugin.release());
  }
  return true;
}

// A plug-in whose folder is already gone can still be removed; then only its record is erased. If
// the rename fails, both folder and record are kept.
bool PluginInstaller::remove(const QString &name) {
  auto it = _state.installed().find(name);
  if (it == _state.installed().end())
    return fail(QStringLiteral("%1 is not installed").arg(name));
  const QString folder = _options.pluginsFolder + QLatin1Char('/') + it->folder;
  // Renamed away first, so that a half-removed folder never looks like a plug-in.
  const QString aside = _options.pluginsFolder + QStringLiteral("/.") + it->folder + QStringLiteral(".removed-") +
                        QString::number(QCoreApplication::applicationPid());
  if (QFileInfo::exists(folder)) {
    if (!QDir().rename(folder, aside))
      return fail(QStringLiteral("cannot remove %1").arg(folder));
    QDir(aside).removeRecursively();
  }
  _state.installed().erase(it);
  if (!_state.save())
    return fail(_state.errorString());
  return true;
}

// Compares the folder with the recorded hashes in both directions. Differences go to problems and
// the result is still true; false means only that the plug-in is not installed, so callers must
// look at both.
bool PluginInstaller::verify(const QString &name, QStringList *problems) {
  auto it = _state.installed().constFind(name);
  if (it == _state.installed().constEnd())
    return fail(QStringLiteral("%1 is not installed").arg(name));
  const QString folder = _options.pluginsFolder + QLatin1Char('/') + it->folder;
  for (auto file = it->files.constBegin(); file != it->files.constEnd(); ++file) {
    bool ok = false;
    const QByteArray hash = sha256OfFile(folder + QLatin1Char('/') + file.key(), &ok);
    if (!ok)
      problems->append(QStringLiteral("%1: %2 is missing").arg(name, file.key()));
    else if (hash != file.value())
      problems->append(QStringLiteral("%1: %2 changed since it was installed").arg(name, file.key()));
  }
  // Looks for files that no record mentions. Hidden and system entries are included because the
  // filter would otherwise pass over dot files and, on Unix, broken links.
  QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (walk.hasNext()) {
    // Relative to the plug-in's folder, like the keys of the recorded files.
    const QString relative = QDir(folder).relativeFilePath(walk.next());
    if (!it->files.contains(relative))
      problems->append(QStringLiteral("%1: %2 was not in the signed archive").arg(name, relative));
  }
  return true;
}

} // namespace orv
