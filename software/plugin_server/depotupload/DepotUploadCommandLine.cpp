// depotUpload's command line: its texts, its options and how they become UploadOptions.
#include "DepotUploadRun.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <minisign/RepositorySigning.h>
#include <minisign/SecretKey.h>
#include <minisign/SigningOptions.h>

#include <unistd.h>

#include <cstdio>

#include "ConsoleOutput.h"
#include "Withdrawal.h"

namespace {

// Serves both the short usage and the top of the --help text. The help body starts with two line
// feeds, which end this line and leave a blank one below it.
const char usageLine[] = "depotUpload pluginsPath serverURL base64EncodedCredentials [destinationPath]";
// Shown by the short usage only; the help text states the default in its own list of arguments.
const char defaultLine[] = "destinationPath defaults to pluginsPath";

// Raw strings cannot pass through the QStringLiteral macro.
const char helpBody[] = R"help(

Publishes a repository folder: fetches the published
http://www.<serverURL><destinationPath>/serverDescription.xml, adds the
published entries that pluginsPath/serverDescription.xml lacks, rewrites that
file, then mirrors pluginsPath onto the WebDAV area
https://webdav.<serverURL>:443<destinationPath> (PROPFIND, MKCOL, PUT).

Arguments:
  pluginsPath               the local repository folder; also its path below
                            destinationPath on the server
  serverURL                 the server's bare host name
  base64EncodedCredentials  "user:password" in Base64, or "-" to read that
                            line from standard input (other users of the
                            machine can read a command line, not the input),
                            where "user:password" itself is taken as well
  destinationPath           the base path on the server; default: pluginsPath

Options:
  -h, --help                print this help and exit
  --version                 print the tool's name and version and exit
  --progress                bytes and rate of each file of 1 MiB or more, about
                            once a second and when it is done, also when
                            standard output is not a terminal
  --jobs N                  up to N transfers at once over N connections
                            (default 1: one request after the other); folders
                            are still created before anything inside them
  --changed-only            send a data archive only when its hash in the local
                            SHA256SUMS differs from the published SHA256SUMS
                            (fetched beside the published catalogue) or the
                            server lacks it; archives first, then the other
                            files, the catalogues and SHA256SUMS last
  --catalogue NAME          the catalogue to merge and publish (default
                            serverDescription.xml); with server.xml its
                            compiled index beside it is rewritten too
  --webdav-url URL          the WebDAV area instead of https://webdav.<serverURL>:443
                            (http or https, any host, port and path; the path
                            comes before destinationPath)
  --site-url URL            the published site instead of http://www.<serverURL>
  --ca-cert FILE            trust the CA certificates of this PEM file besides
                            the system's
  --netrc FILE              credentials from this netrc file (give "" as
                            base64EncodedCredentials)
  --dry-run                 make the reads (published catalogue, SHA256SUMS,
                            folder tests), change nothing here or on the
                            server, and print each request that would
  --verbose                 a server's whole error text, not its first line
  --withdraw NAME[@RELEASE] take the plug-in (one release of it) off the site:
                            its entry leaves the merged catalogue, which
                            remembers it so that no later merge brings it
                            back; once that catalogue is published its
                            folder is deleted on the server and SHA256SUMS
                            loses its lines (repeatable)
  --strict                  a published description nested too deep to merge
                            or a published SHA256SUMS too large to trust fails
                            the run too
  --sign-key FILE           sign the published SHA256SUMS with this minisign
                            secret key (made by minisign -G) and send the
                            signature, SHA256SUMS.minisig, last; with
                            --sign-key the list also names the catalogue files.
                            A password-protected key's password is read from
                            standard input (the line after the credentials
                            when those come from there too)
  --valid-for DAYS          the signature's expiry (default 30 days)
  --repository-name NAME    the name in the signature (default: the published
                            folder's URL)
  --                        every later argument is positional, even one that
                            starts with "-"

Output: one line per event on standard output; the last line sums up the run:
"summary: N files uploaded, N folders created, N failures". The tool's own
messages ("depotUpload: ...") go to standard error.

Exit status:
  0  every request succeeded
  1  pluginsPath or its description is missing, unreadable or not
     well-formed, or a request, a local file or the rewrite failed
  2  wrong command line: too few arguments, an unknown option, or no
     credentials on standard input)help";

// More connections than this only queue at the server.
constexpr int MaxJobs = 64;

// One line from standard input, surrounding white space (and the line feed)
// removed: "user:password" or its Base64 form, which never holds a colon.
bool readCredentials(QString *credentials) {
  QFile input;
  // Unbuffered: a key's password may follow on the next line.
  if (!input.open(stdin, QIODevice::ReadOnly | QIODevice::Unbuffered))
    return false;
  // The colon decides the form: "a:b" is encoded to "YTpi", while a line without a colon is taken
  // as Base64 already. Callers therefore get one form whichever was typed.
  const QByteArray line = input.readLine().trimmed();
  *credentials = QString::fromLatin1(line.contains(':') ? line.toBase64() : line);
  // End of input and a blank line both leave an empty text, which counts as no credentials.
  return !credentials->isEmpty();
}

} // namespace

// Standard error is for usage shown after a mistake, so that a script reading standard output does
// not take it for results.
void printUsage(bool onStandardError) {
  if (onStandardError) {
    printErrorLine(QString::fromLatin1(usageLine));
    printErrorLine(QString::fromLatin1(defaultLine));
    return;
  }
  printLine(QString::fromLatin1(usageLine));
  printLine(QString::fromLatin1(defaultLine));
}

namespace {

// Every option of the tool, in one place.
struct CommandLine {
  // The members below are all constructed before the constructor body runs, so it can register
  // them by address. A new option needs a member and a place in the constructor's list; with the
  // member alone the parser would reject it as unknown.
  QCommandLineParser parser;
  // A plain option instead of the parser's built-in help, because the text printed for it is the
  // fixed one above.
  const QCommandLineOption help{QStringList{QStringLiteral("h"), QStringLiteral("help")}};
  const QCommandLineOption version{QStringLiteral("version")};
  const QCommandLineOption progress{QStringLiteral("progress")};
  // The empty string is the description, which goes unused as the help text is fixed. The value
  // name makes the option take a value, and the default "1" is what value() gives when the option
  // is absent.
  const QCommandLineOption jobs{QStringLiteral("jobs"), QString(), QStringLiteral("N"), QStringLiteral("1")};
  const QCommandLineOption changedOnly{QStringLiteral("changed-only")};
  const QCommandLineOption catalogue{QStringLiteral("catalogue"), QString(), QStringLiteral("NAME"),
                                     QStringLiteral("serverDescription.xml")};
  // No default here: whether the option was given is asked with isSet(), and when it was not, the
  // field in UploadOptions keeps its initial value.
  const QCommandLineOption webdavUrl{QStringLiteral("webdav-url"), QString(), QStringLiteral("URL")};
  const QCommandLineOption siteUrl{QStringLiteral("site-url"), QString(), QStringLiteral("URL")};
  const QCommandLineOption caCert{QStringLiteral("ca-cert"), QString(), QStringLiteral("FILE")};
  const QCommandLineOption netrc{QStringLiteral("netrc"), QString(), QStringLiteral("FILE")};
  const QCommandLineOption dryRun{QStringLiteral("dry-run")};
  const QCommandLineOption verbose{QStringLiteral("verbose")};
  const QCommandLineOption strict{QStringLiteral("strict")};
  const QCommandLineOption withdraw{QStringLiteral("withdraw"), QString(), QStringLiteral("NAME[@RELEASE]")};
  // Brings several options of its own and registers them itself through addTo(), which is why it
  // is missing from the list in the constructor.
  const minisign::SigningOptions signing;

  CommandLine() {
    for (const QCommandLineOption *option : {&help, &version, &progress, &jobs, &changedOnly, &catalogue, &webdavUrl,
                                             &siteUrl, &caCert, &netrc, &dryRun, &verbose, &strict, &withdraw})
      parser.addOption(*option);
    signing.addTo(parser);
  }
};

// Prints the message before the usage lines and returns the status, so that a caller can report
// and leave in one statement. The status has to stay non-negative, since a negative one means that
// the run goes on.
int usageError(const QString &message) {
  printErrorLine(ours(message));
  printUsage(true);
  return UsageShown;
}

// An address option's URL: http or https, a host, no query or fragment.
bool readServerUrl(const CommandLine &line, const QCommandLineOption &option, QUrl *url) {
  // An option that was not given is no error and leaves url untouched.
  if (!line.parser.isSet(option))
    return true;
  *url = QUrl(line.parser.value(option), QUrl::StrictMode);
  // A bare host name fails because it has no scheme, and an option given with an empty value fails
  // as an invalid URL. User information in the address is refused too: credentials have their own
  // argument and the netrc option.
  return url->isValid() && (url->scheme() == QLatin1String("https") || url->scheme() == QLatin1String("http")) &&
         !url->host().isEmpty() && !url->hasQuery() && !url->hasFragment() && url->userInfo().isEmpty();
}

// -1 when the address and trust options are valid, else the exit status.
int readAddressOptions(const CommandLine &line, UploadOptions *options) {
  // Each pair ties an option to the field it fills, so both addresses share one check and one
  // message. The field may already hold a rejected URL when the check fails, which does not matter
  // as the run ends there.
  for (const auto &address :
       {std::make_pair(&line.webdavUrl, &options->webdavUrl), std::make_pair(&line.siteUrl, &options->siteUrl)})
    if (!readServerUrl(line, *address.first, address.second))
      return usageError(QStringLiteral("--%1 takes an http or https URL with a host and no query, not \"%2\"")
                            .arg(address.first->names().first(), line.parser.value(*address.first)));
  for (const auto &file :
       {std::make_pair(&line.caCert, &options->caCertificates), std::make_pair(&line.netrc, &options->netrc)}) {
    // Skipping absent options matters: their empty value would fail the file test below.
    if (!line.parser.isSet(*file.first))
      continue;
    *file.second = line.parser.value(*file.first);
    // Tested while the command line is read, so a mistyped path or a folder ends the run before
    // anything is sent.
    if (!QFileInfo(*file.second).isFile() || !QFileInfo(*file.second).isReadable())
      return usageError(
          QStringLiteral("--%1: %2 is not a readable file").arg(file.first->names().first(), *file.second));
  }
  options->dryRun = line.parser.isSet(line.dryRun);
  options->verbose = line.parser.isSet(line.verbose);
  options->strict = line.parser.isSet(line.strict);
  options->withdrawals = line.parser.values(line.withdraw);
  // The parsed request is used only for this check, and options keeps the texts as typed. Refused
  // are a request without a name and one that asks for a particular release but leaves it empty.
  for (const QString &text : qAsConst(options->withdrawals)) {
    const WithdrawalRequest request = WithdrawalRequest::fromText(text);
    if (request.name.isEmpty() || (!request.anyRelease && request.release.isEmpty()))
      return usageError(QStringLiteral("--withdraw takes NAME or NAME@RELEASE, not \"%1\"").arg(text));
  }
  return -1;
}

// The option values into options; -1 when they are all valid, else the exit status.
int readOptions(const CommandLine &line, UploadOptions *options) {
  // Scripts reading stdout see only the fixed lines unless they ask for more.
  options->progress = line.parser.isSet(line.progress) || ::isatty(STDOUT_FILENO) == 1;
  // toInt() gives 0 for text that is not a number, and the flag tells that case apart. "1" and
  // "64" pass; "0", "65" and "4x" are refused.
  bool jobsValid = false;
  options->jobs = line.parser.value(line.jobs).toInt(&jobsValid);
  if (!jobsValid || options->jobs < 1 || options->jobs > MaxJobs)
    return usageError(QStringLiteral("--jobs takes a number from 1 to %1, not \"%2\"")
                          .arg(MaxJobs)
                          .arg(line.parser.value(line.jobs)));
  options->changedOnly = line.parser.isSet(line.changedOnly);
  options->catalogue = line.parser.value(line.catalogue);
  // A name, not a path: it lies in pluginsPath and beside the published catalogue.
  const QString &name = options->catalogue;
  // "." and ".." contain no slash but name folders, so they need tests of their own. An empty name
  // would likewise point at the folder itself.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
    return usageError(QStringLiteral("--catalogue takes a file name, not \"%1\"").arg(name));
  // Zero is the sign of a value that is not acceptable. The check runs whether or not a signing
  // key was given, so a bad number is reported in either case.
  options->validDays = line.signing.validDays(line.parser);
  if (options->validDays == 0)
    return usageError(QStringLiteral("--valid-for takes a number of days from 1 to 3650, not \"%1\"")
                          .arg(line.parser.value(line.signing.validFor)));
  options->repositoryName = line.parser.value(line.signing.repositoryName);
  // Address and file options come last; as each check returns at once, only the first mistake on a
  // command line is reported.
  return readAddressOptions(line, options);
}

// -1 when the run is to go on with options and positional, else the exit status.
int parseCommandLine(const QStringList &arguments, UploadOptions *options, QStringList *positional) {
  // parse() is used and not process(), which would print its own messages and end the program;
  // here the texts and the exit status stay with this function. The first entry of arguments is
  // taken as the program's name and skipped.
  CommandLine line;
  if (!line.parser.parse(arguments))
    return usageError(line.parser.errorText());
  // Help and version come before the count of positional arguments, so that each works alone. Help
  // wins when both are given, but an unknown option beside them has already ended in an error.
  if (line.parser.isSet(line.help)) {
    printLine(QString::fromLatin1(usageLine) + QString::fromUtf8(helpBody));
    return PublishedEverything;
  }
  if (line.parser.isSet(line.version)) {
    printLine(QStringLiteral("depotUpload " DEPOTUPLOAD_VERSION));
    return PublishedEverything;
  }
  *positional = line.parser.positionalArguments();
  // The first three arguments are required. The optional fourth is passed on as it is, and its
  // default is not filled in here.
  if (positional->size() < 3) {
    // Too few arguments print the usage on standard output and without a message, unlike the other
    // mistakes, but with the same status.
    printUsage();
    return UsageShown;
  }
  // The parser counts a lone "-" as a positional argument, so it arrives here. It is replaced by
  // the line read, and later steps see credentials as if they had been typed. This has to happen
  // before the key is opened, because the key's password is the following line of the same input.
  if (positional->at(2) == QLatin1String("-")) {
    QString credentials;
    if (!readCredentials(&credentials)) {
      printErrorLine(ours(QStringLiteral("no credentials on standard input")));
      return UsageShown;
    }
    (*positional)[2] = credentials;
  }
  // The steps after this one test for a negative status, so that a mistake already reported is not
  // followed by a second message or a request for a password. Credentials read through "-" also
  // count as a source beside --netrc.
  const int status = readOptions(line, options);
  // Two sources of credentials would leave it open which one is sent.
  if (status < 0 && !options->netrc.isEmpty() && !positional->at(2).isEmpty())
    return usageError(QStringLiteral("with --netrc, give \"\" as base64EncodedCredentials"));
  // The key after the credentials: its password is the next line of standard input.
  if (status < 0 && line.parser.isSet(line.signing.signKey)) {
    QString keyError;
    options->signKey = minisign::openSecretKey(line.parser.value(line.signing.signKey),
                                               minisign::passwordFromStandardInput, &keyError);
    // A key that cannot be opened is a failure of the run, not of the command line: the reason is
    // printed without the usage, and the status differs from that of a wrong option.
    if (!options->signKey) {
      printErrorLine(ours(keyError));
      return SomethingFailed;
    }
  }
  return status;
}

} // namespace

// Parses first and starts the upload only when nothing has settled the outcome. Success is itself
// a status, as after --help, so "go on" needs a value outside the statuses, and -1 is it.
int runDepotUploadCommandLine(const QStringList &arguments, int transferTimeout) {
  // Starts with the defaults of UploadOptions; options that are absent and have no default in the
  // parser leave those in place.
  UploadOptions options;
  QStringList positional;
  const int parsed = parseCommandLine(arguments, &options, &positional);
  if (parsed >= 0)
    return parsed;
  return runDepotUpload(positional, transferTimeout, options);
}
