/*
 * Builds folders of plug-in libraries from short text descriptions, runs a program on them in a
 * controlled environment, and turns what it wrote into forms a test can compare. A test usually
 * lays out its input with makePluginFolders, which passes each fixture to copyFixture, then calls
 * run and reads the result back with readFile. takeLastUpdate and catalogueEntries reduce a
 * catalogue to comparable parts, while compareLines checks text lines through lineMatches.
 * Failures come back as return values or error texts, so the caller has to check them.
 */
#include "DepotBuildHarness.h"

#include <QDir>
#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace harness {

QString depotBuildExecutable() { return QStringLiteral(DEPOTBUILD_EXECUTABLE); }
QString archiveName() { return QStringLiteral(DEPOTBUILD_ARCHIVE_NAME); }
QString scriptsFolder() { return QStringLiteral(DEPOTBUILD_PHP_DIR); }

QString fixtureLibrary(const QString &baseName) {
  return QStringLiteral(DEPOTBUILD_FIXTURE_DIR "/lib") + baseName + QStringLiteral(".so");
}

// The runtime folder is static, so each call hands out the same path and the folder lives until
// the test process exits. A local one would be deleted on return, leaving the child process with a
// path to nothing.
QProcessEnvironment environment() {
  // Qt warns on stderr when there is no runtime folder; a session would have one.
  static QTemporaryDir runtimeDir;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir.path());
  // Under LeakSanitizer the list of used suppressions would end up among the messages checked.
  const QString lsanOptions = env.value(QStringLiteral("LSAN_OPTIONS"));
  // The option is appended to an existing list only: "suppressions=x" becomes
  // "suppressions=x:print_suppressions=0", and an unset variable stays unset.
  if (!lsanOptions.isEmpty())
    env.insert(QStringLiteral("LSAN_OPTIONS"), lsanOptions + QStringLiteral(":print_suppressions=0"));
  return env;
}

DepotBuildResult run(const QStringList &arguments, const QString &workingDirectory,
                     const QProcessEnvironment &environment, const QString &program) {
  orvtest::RunOptions options;
  options.workingDirectory = workingDirectory;
  options.environment = environment;
  return orvtest::runProcess(program, arguments, options);
}

// Missing parent folders are made first, and existing content is replaced. The mkpath result can
// be ignored because open fails when the folder is absent.
bool writeFile(const QString &path, const QByteArray &content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A file that cannot be opened and an empty file both give an empty array, so callers cannot tell
// them apart here.
QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

namespace {

bool copyFixture(const QString &fixture, const QString &targetFolder, QString *error) {
  QString source = fixture;
  QString targetName;
  // The new name is split off before the prefixes are examined, so it works with every kind of
  // fixture: "link:single>libx.so" leaves source "link:single" and targetName "libx.so".
  const int rename = source.indexOf('>');
  if (rename >= 0) {
    targetName = source.mid(rename + 1);
    source.truncate(rename);
  }
  if (!QDir().mkpath(targetFolder)) {
    if (error)
      *error = QStringLiteral("cannot create %1").arg(targetFolder);
    return false;
  }
  if (source.startsWith(QLatin1String("inlink:"))) {
    // The copy sits in the plug-in folder's "store", the link beside the libraries.
    const QString library = fixtureLibrary(source.mid(7));
    const QString name = targetName.isEmpty() ? QFileInfo(library).fileName() : targetName;
    QDir folder(targetFolder);
    // Climbs from the library folder to the plug-in folder, for example from Linked/lib/orvia in
    // two steps to Linked. A plug-in folder that uses "inlink:" must therefore not itself be
    // called "lib" or "orvia".
    while (folder.dirName() == QLatin1String("lib") || folder.dirName() == QLatin1String("orvia"))
      folder.cdUp();
    const QString store = folder.absoluteFilePath(QStringLiteral("store"));
    const QString target = targetFolder + '/' + name;
    // The link text is relative to the folder holding the link, such as "../../store/libsingle.so"
    // from lib/orvia, so it stays within the plug-in folder.
    if (QDir().mkpath(store) && QFile::copy(library, store + '/' + name) &&
        QFile::link(QDir(targetFolder).relativeFilePath(store + '/' + name), target))
      return true;
    if (error)
      *error = QStringLiteral("cannot link %1 to a copy in %2").arg(target, store);
    return false;
  }
  if (source.startsWith(QLatin1String("link:"))) {
    const QString library = fixtureLibrary(source.mid(5));
    const QString target = targetFolder + '/' + (targetName.isEmpty() ? QFileInfo(library).fileName() : targetName);
    if (QFile::link(library, target))
      return true;
    if (error)
      *error = QStringLiteral("cannot link %1 to %2").arg(target, library);
    return false;
  }
  if (source == QLatin1String("fake")) {
    const QString target = targetFolder + '/' + (targetName.isEmpty() ? QStringLiteral("libfake.so") : targetName);
    if (writeFile(target, "not a shared library, only named like one\n"))
      return true;
    if (error)
      *error = QStringLiteral("cannot write %1").arg(target);
    return false;
  }
  const QString library = fixtureLibrary(source);
  const QString target = targetFolder + '/' + (targetName.isEmpty() ? QFileInfo(library).fileName() : targetName);
  // QFile::copy does not overwrite, so two fixtures that land on the same name in one folder make
  // the layout fail. Give the second one a new name with '>'.
  if (QFile::copy(library, target))
    return true;
  if (error)
    *error = QStringLiteral("cannot copy %1 to %2").arg(library, target);
  return false;
}

} // namespace

bool makePluginFolders(const QString &pluginPath, const QStringList &descriptions, QString *error) {
  if (!QDir().mkpath(pluginPath)) {
    if (error)
      *error = QStringLiteral("cannot create %1").arg(pluginPath);
    return false;
  }
  for (const QString &description : descriptions) {
    // Only the first '=' splits, and '>', '@' and '+' are searched for after it, so a folder name
    // may contain those three characters. Without '=', left(-1) returns the whole text as the
    // name.
    const int equals = description.indexOf('=');
    const QString name = description.left(equals);
    QString contents = equals < 0 ? QString() : description.mid(equals + 1);
    if (name.startsWith('!')) {
      // "!libstray.so=single" is rewritten to "single>libstray.so" and placed in pluginPath
      // itself.
      if (!copyFixture(contents + '>' + name.mid(1), pluginPath, error))
        return false;
      continue;
    }
    QString layout = QStringLiteral("lib/orvia");
    // The layout applies to the whole list: "single+pair@lib" puts both libraries in Name/lib.
    const int at = contents.indexOf('@');
    if (at >= 0) {
      const QString where = contents.mid(at + 1);
      layout = where == QLatin1String("flat") ? QString() : where;
      contents.truncate(at);
    }
    const QString folder = pluginPath + '/' + name;
    // Made here as well as in copyFixture, because "Name=" has no fixtures and would otherwise
    // leave no folder.
    if (!QDir().mkpath(folder)) {
      if (error)
        *error = QStringLiteral("cannot create %1").arg(folder);
      return false;
    }
    const QString libraryFolder = layout.isEmpty() ? folder : folder + '/' + layout;
    for (const QString &fixture : contents.split('+', Qt::SkipEmptyParts))
      if (!copyFixture(fixture, libraryFolder, error))
        return false;
  }
  return true;
}

// Edits the caller's bytes and returns the value that was there. If the attribute or its closing
// quote is missing, the bytes stay as they were and the result is empty.
QString takeLastUpdate(QByteArray &serverXml) {
  static const QByteArray key = "lastUpdate=\"";
  const int start = serverXml.indexOf(key);
  if (start < 0)
    return QString();
  const int valueStart = start + key.size();
  const int valueEnd = serverXml.indexOf('"', valueStart);
  if (valueEnd < 0)
    return QString();
  const QString value = QString::fromUtf8(serverXml.mid(valueStart, valueEnd - valueStart));
  serverXml.replace(valueStart, valueEnd - valueStart, "@LASTUPDATE@");
  return value;
}

QString Places::expand(QString text) const {
  text.replace("{P}", plugins());
  text.replace("{D}", repository());
  text.replace("{W}", work);
  text.replace("{A}", archiveName());
  return text;
}

QStringList Places::expand(const QStringList &texts) const {
  QStringList out;
  for (const QString &text : texts)
    out << expand(text);
  return out;
}

// Splits at the placeholders and escapes the text between them, so "{ANY}.so{...}" becomes the
// expression ".+\.so.*". It is anchored and has to match the whole line.
bool lineMatches(const QString &pattern, const QString &line) {
  QString regex;
  const QStringList someParts = pattern.split("{ANY}");
  for (int i = 0; i < someParts.size(); ++i) {
    if (i > 0)
      regex += ".+";
    const QStringList anyParts = someParts.at(i).split("{...}");
    for (int k = 0; k < anyParts.size(); ++k) {
      if (k > 0)
        regex += ".*";
      regex += QRegularExpression::escape(anyParts.at(k));
    }
  }
  return QRegularExpression(QRegularExpression::anchoredPattern(regex)).match(line).hasMatch();
}

QString compareLines(const QString &channel, const QStringList &patterns, const QStringList &lines) {
  const bool rest = !patterns.isEmpty() && patterns.last() == QLatin1String("{REST}");
  const int compared = rest ? patterns.size() - 1 : patterns.size();
  // The counts are checked before any line is read, which keeps lines.at(i) in range. With
  // patterns "a" and "{REST}", compared is 1 and at least two lines are needed.
  bool same = rest ? lines.size() > compared : patterns.size() == lines.size();
  for (int i = 0; same && i < compared; ++i)
    same = lineMatches(patterns.at(i), lines.at(i));
  if (same)
    return QString();
  // The three texts are filled in by one arg call, so a "%1" inside an actual line is not taken
  // for a placeholder.
  return QStringLiteral("%1 differs.\nexpected:\n  %2\nactual:\n  %3")
      .arg(channel, patterns.join("\n  "), lines.join("\n  "));
}

QStringList catalogueEntries(const QByteArray &serverXml) {
  QDomDocument document;
  if (!document.setContent(serverXml))
    return {QStringLiteral("<unreadable>")};
  QStringList names;
  const QDomNodeList plugins = document.elementsByTagName("plugin");
  for (int i = 0; i < plugins.size(); ++i)
    names << plugins.at(i).toElement().attribute("name") + "@" + plugins.at(i).toElement().attribute("path");
  return names;
}

} // namespace harness
