#ifndef ORV_PLUGININSTALLER_H
#define ORV_PLUGININSTALLER_H

#include <orv/HttpTransfer.h>
#include <orv/OrviaExport.h>
#include <orv/PluginCatalogueQuery.h>
#include <orv/RepositoryState.h>
#include <orv/SafeUnpacker.h>

#include <QString>
#include <QStringList>

namespace orv {

class SignedIndex;

// Installs, updates, removes and verifies plug-ins from the repositories of a state folder.
// Order of an install: list.php resolves the name; SHA256SUMS and its signature are fetched
// and verified; fetch.php's redirect is checked; the archive is streamed to downloads/ while
// hashed and compared with the signed line; it is unpacked beside the plug-in's folder and
// renamed into place; the framework's loader then loads its libraries once. Any failure leaves
// the previous version as it was and no temporary file behind (an interrupted download stays
// in downloads/ to be resumed).
class ORV_EXPORT PluginInstaller {
public:
  struct Options {
    ClientPlatform platform = ClientPlatform::current();
    QString pluginsFolder;
    bool allowUnsigned = false;
    bool loadCheck = true;
    QString caFile;
    qint64 maxTotal = SafeUnpacker::DefaultMaxTotal;
    qint64 maxRatio = SafeUnpacker::DefaultMaxRatio;
    HttpTransfer::Progress progress;
  };

  PluginInstaller(RepositoryState &state, const Options &options);

  // wanted: NAME, or NAME@RELEASE for one release.
  bool install(const QString &wanted);
  // Every installed plug-in with a newer release; updated receives their names.
  bool update(QStringList *updated);
  bool remove(const QString &name);
  // Re-hashes the installed files; problems receives one line per difference.
  bool verify(const QString &name, QStringList *problems);

  // Lines the caller should show (an unsigned repository).
  QStringList warnings() const { return _warnings; }
  QString errorString() const { return _error; }

private:
  struct Candidate {
    RepositoryRecord *repository = nullptr;
    RemotePlugin plugin;
  };
  bool findCandidate(const QString &name, const QString &release, Candidate *candidate);
  bool fetchIndex(RepositoryRecord &repository, SignedIndex *index);
  bool installCandidate(const Candidate &candidate);
  bool download(const RepositoryRecord &repository, const QString &name, const QString &file,
                const QByteArray &expected, QByteArray *actual);
  bool placeAndProve(const QString &staging, const QString &destination);
  bool loadLibraries(const QString &folder);
  bool fail(const QString &message);

  RepositoryState &_state;
  Options _options;
  HttpTransfer _http;
  QStringList _warnings;
  QString _error;
};

} // namespace orv

#endif
