/*
 * Runs one command of the orviaPlugins tool and returns its exit status. runOrviaPlugins parses
 * the options, answers help and version, turns the rest into installer options and checks the
 * command and its argument count, all before the state folder is read. The loaded RepositoryState
 * is then shared by whichever command runs: add and list work on it directly, while install,
 * update, remove and verify go through one PluginInstaller built on it. Results go to standard
 * output, errors and warnings to standard error with the tool's name in front.
 */
#include "PluginClientRun.h"

#include "ProgressLine.h"

#include <minisign/PublicKey.h>
#include <orv/HttpTransfer.h>
#include <orv/PluginCatalogueQuery.h>
#include <orv/PluginInstaller.h>
#include <orv/RepositoryState.h>

#include <QCommandLineParser>
#include <QUrl>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

const char usageLine[] = "orviaPlugins [options] add|list|install|update|remove|verify [arguments]";

// The leading line ends put a blank line after usageLine when the two are joined; the text ends
// without one because printLine adds it.
const char helpBody[] = R"help(

Installs Orvia plug-ins from signed repositories.

Commands:
  add URL --key FILE|--key-text TEXT   remember a repository (http:// or https://,
                            any port) and pin its public key(s); again to change them
  list [FILTER]             the plug-ins each repository offers for this platform
  install NAME[@RELEASE]... verify, download, unpack and install plug-ins
  update                    install every newer release of an installed plug-in
  remove NAME...            take installed plug-ins away
  verify [NAME...]          re-hash installed plug-ins against what was signed

Options:
  -h, --help                print this help and exit
  --version                 print the tool's name and version and exit
  --state DIR               the client's state folder (default
                            $XDG_DATA_HOME/orvia/plugin-client)
  --plugins DIR             where plug-ins are installed (default DIR/plugins
                            of the state folder)
  --key FILE                add: a minisign public key file (repeatable)
  --key-text TEXT           add: a public key's Base64 line (repeatable)
  --site-base-url URL       add: the site fetch.php may redirect to besides the
                            repository's own origin
  --os OS, --arch ARCH, --orvia RELEASE
                            the platform asked for (default: this framework's)
  --ca-cert FILE            trust the CAs of FILE for https:// instead of the
                            system's
  --allow-unsigned          install from a repository without SHA256SUMS.minisig
  --max-size BYTES          refuse an archive unpacking to more (default 4 GiB)
  --max-ratio N             refuse an entry of 1 MiB or more that expands more
                            than N:1 (default 100)
  --progress                download progress, also when standard output is
                            not a terminal

Exit status: 0 done, 1 a command failed (the message says why), 2 wrong command line.)help";

QString ours(const QString &message) { return QStringLiteral("orviaPlugins: ") + message; }

// Each line is flushed at once, so output and errors appear in the order they were printed even
// when both streams go to one file.
void printTo(FILE *stream, const QString &line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
  std::fflush(stream);
}
void printLine(const QString &line) { printTo(stdout, line); }
void printError(const QString &line) { printTo(stderr, ours(line)); }

int usageError(const QString &message) {
  printError(message);
  printTo(stderr, QString::fromLatin1(usageLine));
  return ClientUsage;
}

// Accepts a scheme, host, optional port and path only; user information, a query or a fragment is
// refused. Upper-case HTTPS passes, because QUrl lower-cases the scheme.
bool isRepositoryUrl(const QString &text) {
  const QUrl url(text, QUrl::StrictMode);
  return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
         !url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

// Adds a repository or changes a known one. Every key is read before the state is touched, so one
// bad key leaves the record as it was. Given keys replace the pinned ones as a set: a record with
// keys A and B, added again with C, ends with C alone. Without keys the old pins stay, and
// likewise the site base URL.
int addRepository(orv::RepositoryState &state, const QString &url, const QStringList &keyFiles,
                  const QStringList &keyTexts, const QString &siteBase) {
  QStringList keys;
  for (const QString &file : keyFiles) {
    minisign::PublicKey key;
    if (!key.load(file)) {
      printError(key.errorString());
      return ClientFailed;
    }
    // The key itself is stored, not the file's path, so later changes to the file have no effect
    // on the pin.
    keys.append(QString::fromLatin1(key.text()));
  }
  for (const QString &text : keyTexts) {
    minisign::PublicKey key;
    if (!key.parse(text.toLatin1())) {
      printError(QStringLiteral("--key-text: %1").arg(key.errorString()));
      return ClientFailed;
    }
    keys.append(QString::fromLatin1(key.text()));
  }
  orv::RepositoryRecord *record = state.repository(url);
  if (!record) {
    // record points into the list, so it is taken after the append, and nothing may be appended
    // while it is in use.
    state.repositories().append(orv::RepositoryRecord());
    record = &state.repositories().last();
    record->url = orv::RepositoryState::normalizedUrl(url);
  }
  if (!keys.isEmpty())
    record->keys = keys;
  if (!siteBase.isEmpty())
    record->siteBaseUrl = orv::RepositoryState::normalizedUrl(siteBase);
  if (!state.save()) {
    printError(state.errorString());
    return ClientFailed;
  }
  printLine(QStringLiteral("added %1 (%2)")
                .arg(record->url, record->keys.isEmpty()
                                      ? QStringLiteral("no key: unsigned")
                                      : QStringLiteral("%1 key(s) pinned").arg(record->keys.size())));
  return ClientDone;
}

// Asks each repository in turn. One that fails is reported and skipped, and the final status stays
// failed even if the others answer.
int listPlugins(orv::RepositoryState &state, const orv::PluginInstaller::Options &options, const QString &filter) {
  orv::HttpTransfer http;
  http.setCaFile(options.caFile);
  orv::PluginCatalogueQuery query(http, options.platform);
  int status = ClientDone;
  for (const orv::RepositoryRecord &repository : state.repositories()) {
    QList<orv::RemotePlugin> plugins;
    if (!query.list(repository.url, filter, &plugins)) {
      printError(query.errorString());
      status = ClientFailed;
      continue;
    }
    for (const orv::RemotePlugin &plugin : plugins) {
      // Name and release must both match: with 1.0 installed, an offered 1.1 is not marked. The
      // repository is not compared, so the same release offered by two is marked twice.
      const bool installed = state.installed().contains(plugin.name()) &&
                             state.installed().value(plugin.name()).release == plugin.release();
      // Columns are separated by tabs, the last one present only for installed plug-ins. Passing
      // all values to one arg call keeps a %1 inside a value from being replaced.
      printLine(QStringLiteral("%1@%2\t%3\t%4%5")
                    .arg(plugin.name(), plugin.release(), plugin.attributes.value(QStringLiteral("category")),
                         repository.url, installed ? QStringLiteral("\tinstalled") : QString()));
    }
  }
  return status;
}

void showWarnings(const orv::PluginInstaller &installer) {
  for (const QString &warning : installer.warnings())
    printError(warning);
}

} // namespace

// The list must start with the program name, which QCommandLineParser skips. Mistakes in the
// command line end in the usage status, failures after those checks in ClientFailed.
int runOrviaPlugins(const QStringList &arguments) {
  QCommandLineParser parser;
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  const QCommandLineOption version(QStringLiteral("version"));
  const QCommandLineOption stateOption(QStringLiteral("state"), QString(), QStringLiteral("DIR"));
  const QCommandLineOption pluginsOption(QStringLiteral("plugins"), QString(), QStringLiteral("DIR"));
  const QCommandLineOption keyOption(QStringLiteral("key"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption keyTextOption(QStringLiteral("key-text"), QString(), QStringLiteral("TEXT"));
  const QCommandLineOption siteOption(QStringLiteral("site-base-url"), QString(), QStringLiteral("URL"));
  const QCommandLineOption osOption(QStringLiteral("os"), QString(), QStringLiteral("OS"));
  const QCommandLineOption archOption(QStringLiteral("arch"), QString(), QStringLiteral("ARCH"));
  const QCommandLineOption orviaOption(QStringLiteral("orvia"), QString(), QStringLiteral("RELEASE"));
  const QCommandLineOption caOption(QStringLiteral("ca-cert"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption unsignedOption(QStringLiteral("allow-unsigned"));
  const QCommandLineOption maxSizeOption(QStringLiteral("max-size"), QString(), QStringLiteral("BYTES"));
  const QCommandLineOption maxRatioOption(QStringLiteral("max-ratio"), QString(), QStringLiteral("N"));
  const QCommandLineOption progressOption(QStringLiteral("progress"));
  parser.addOptions({help, version, stateOption, pluginsOption, keyOption, keyTextOption, siteOption, osOption,
                     archOption, orviaOption, caOption, unsignedOption, maxSizeOption, maxRatioOption, progressOption});
  // parse only reports an error, where process would itself end the program.
  if (!parser.parse(arguments))
    return usageError(parser.errorText());
  if (parser.isSet(help)) {
    printLine(QString::fromLatin1(usageLine) + QString::fromUtf8(helpBody));
    return ClientDone;
  }
  if (parser.isSet(version)) {
    printLine(QStringLiteral("orviaPlugins " ORVIAPLUGINS_VERSION));
    return ClientDone;
  }
  QStringList positional = parser.positionalArguments();
  if (positional.isEmpty())
    return usageError(QStringLiteral("no command given"));
  const QString command = positional.takeFirst();

  // Platform fields are overwritten only for options given, which leaves the defaults from Options
  // in force. The plug-ins folder and CA file are instead empty when not given.
  orv::PluginInstaller::Options options;
  if (parser.isSet(osOption))
    options.platform.os = parser.value(osOption);
  if (parser.isSet(archOption))
    options.platform.arch = parser.value(archOption);
  if (parser.isSet(orviaOption))
    options.platform.release = parser.value(orviaOption);
  options.pluginsFolder = parser.value(pluginsOption);
  options.caFile = parser.value(caOption);
  options.allowUnsigned = parser.isSet(unsignedOption);
  if (parser.isSet(maxSizeOption)) {
    bool ok = false;
    // A suffix as in 4G, or a number too large for 64 bits, fails the conversion; zero and
    // negatives are refused by the second test.
    options.maxTotal = parser.value(maxSizeOption).toLongLong(&ok);
    if (!ok || options.maxTotal <= 0)
      return usageError(
          QStringLiteral("--max-size takes a number of bytes, not \"%1\"").arg(parser.value(maxSizeOption)));
  }
  if (parser.isSet(maxRatioOption)) {
    bool ok = false;
    options.maxRatio = parser.value(maxRatioOption).toLongLong(&ok);
    if (!ok || options.maxRatio <= 0)
      return usageError(
          QStringLiteral("--max-ratio takes a positive number, not \"%1\"").arg(parser.value(maxRatioOption)));
  }
  // The callback holds a reference to this pointer, not to one ProgressLine, because install puts
  // a new line in it for each plug-in. It is declared before the installer and so outlives it.
  std::unique_ptr<ProgressLine> progress;
  if (parser.isSet(progressOption) || ::isatty(STDOUT_FILENO) == 1) {
    options.progress = [&progress](qint64 done, qint64 total) {
      if (progress)
        progress->update(done, total);
    };
  }

  // A name listed here without a branch of its own below would run as verify, the last command,
  // which has no test.
  const QStringList known{"add", "list", "install", "update", "remove", "verify"};
  if (!known.contains(command))
    return usageError(QStringLiteral("unknown command \"%1\"").arg(command));
  if (command == QLatin1String("add") && (positional.size() != 1 || !isRepositoryUrl(positional.at(0))))
    return usageError(QStringLiteral("add takes one http:// or https:// URL"));
  if ((command == QLatin1String("install") || command == QLatin1String("remove")) && positional.isEmpty())
    return usageError(QStringLiteral("%1 takes at least one plug-in name").arg(command));
  if ((command == QLatin1String("list") && positional.size() > 1) ||
      (command == QLatin1String("update") && !positional.isEmpty()))
    return usageError(QStringLiteral("too many arguments for %1").arg(command));

  orv::RepositoryState state;
  const QString folder = parser.isSet(stateOption) ? parser.value(stateOption) : orv::RepositoryState::defaultFolder();
  if (!state.load(folder)) {
    printError(state.errorString());
    return ClientFailed;
  }
  if (command == QLatin1String("add"))
    return addRepository(state, positional.at(0), parser.values(keyOption), parser.values(keyTextOption),
                         parser.value(siteOption));
  if (command == QLatin1String("list"))
    return listPlugins(state, options, positional.value(0));

  orv::PluginInstaller installer(state, options);
  if (command == QLatin1String("install")) {
    // Stops at the first failure without undoing anything: if the second of three fails, the first
    // stays installed and the third is not tried.
    for (const QString &wanted : positional) {
      progress.reset(new ProgressLine(wanted));
      const bool ok = installer.install(wanted);
      // Closed before any message about this plug-in is printed.
      progress->finish();
      showWarnings(installer);
      if (!ok) {
        printError(installer.errorString());
        return ClientFailed;
      }
      const orv::InstalledPlugin plugin = state.installed().value(wanted.section(QLatin1Char('@'), 0, 0));
      printLine(QStringLiteral("installed %1@%2").arg(plugin.name, plugin.release));
    }
    return ClientDone;
  }
  if (command == QLatin1String("update")) {
    progress.reset(new ProgressLine(QStringLiteral("update")));
    QStringList updated;
    const bool ok = installer.update(&updated);
    showWarnings(installer);
    // Printed before the result is tested, so that names in the list are shown even when the
    // update failed.
    for (const QString &name : updated)
      printLine(QStringLiteral("updated %1").arg(name));
    if (!ok) {
      printError(installer.errorString());
      return ClientFailed;
    }
    if (updated.isEmpty())
      printLine(QStringLiteral("everything is up to date"));
    return ClientDone;
  }
  if (command == QLatin1String("remove")) {
    for (const QString &name : positional) {
      if (!installer.remove(name)) {
        printError(installer.errorString());
        return ClientFailed;
      }
      printLine(QStringLiteral("removed %1").arg(name));
    }
    return ClientDone;
  }
  // verify
  const QStringList names = positional.isEmpty() ? state.installed().keys() : positional;
  int status = ClientDone;
  // Goes through all names, unlike install and remove. A false result is an error of the check
  // itself, while problems come from a check that ran; either makes the final status failed. With
  // nothing installed and no names given, the loop is empty and the status is done.
  for (const QString &name : names) {
    QStringList problems;
    if (!installer.verify(name, &problems)) {
      printError(installer.errorString());
      status = ClientFailed;
      continue;
    }
    for (const QString &problem : problems)
      printError(problem);
    if (!problems.isEmpty())
      status = ClientFailed;
    else
      printLine(QStringLiteral("verified %1").arg(name));
  }
  return status;
}
