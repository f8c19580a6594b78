// depotBuild upgrades the endpoint scripts of a repository that a release deployed:
// copies it shipped are replaced, copies their site edited are kept with one line,
// and the site's settings move into pluginserver-settings.php, which stays the site's.
// Every case starts from the bytes that the previous release deploys.

#include <QtTest>

#include <orv/OrviaVersion.h>

#include "HttpGetter.h"
#include "PhpServer.h"
#include "ProcessRunner.h"
#include "ReleasedScripts.h"
#include "ScriptSettings.h"
#include "RepositoryFolder.h"

namespace {

// Runs the depotBuild executable on repositories filled with chosen script bytes, then judges the
// outcome by the files' bytes, the lines on standard error and the answers of a PHP server started
// on the folder. The helpers read scripts of the previous release and of the configured build, and
// derive edited variants by replacing text in them. upgrade_data() pairs such file sets with the
// expected outcome, and upgrade() plays each row. Two further tests check the list of released
// checksums and the treatment of a path that leads out of the repository.
const QByteArray archiveName = "data-" ORVIA_ARCHIVE_OS ORVIA_ARCHIVE_ARCH ".zip";
const QString settingsName = QStringLiteral("pluginserver-settings.php");
const QStringList scripts{"fetch.php", "list.php", "pluginserver.php"};
// The repository page and its feed, which the previous release did not deploy.
const QStringList pageScripts{"index.php", "feed.php", "repositorypage.php"};

// An unreadable file reads as "(missing)", so an absent script is not taken for an empty one,
// which is a case of its own in upgrade_data().
QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

QByteArray previous(const QString &name) { return readFile(QStringLiteral(PREVIOUS_RELEASE_DIR "/") + name); }
QByteArray current(const QString &name) { return readFile(configuredScriptsFolder() + QLatin1Char('/') + name); }

// When the text to replace is absent, the result is a marker naming it, so a reworded script shows
// up as a mismatch and not as a silently unedited copy. In the nested calls below, the outer call
// does not find its text in the marker and returns its own, so the outermost missing line is the
// one named.
QByteArray replaced(QByteArray text, const QByteArray &before, const QByteArray &after) {
  return text.contains(before) ? text.replace(before, after) : QByteArray("(no line \"" + before + "\")");
}

// The previous release's pluginserver.php with the site's settings written into it,
// as its comments told sites to do.
QByteArray previousWithSettings(const QByteArray &url, int maxAge) {
  // The patterns must match the previous release's lines to the character. With a maxAge of 120
  // the second line becomes "$cache_max_age = 120;".
  return replaced(replaced(previous("pluginserver.php"), "$site_base_url = 'http://www.example.org';",
                           "$site_base_url = '" + url + "';"),
                  "$cache_max_age = 60;", "$cache_max_age = " + QByteArray::number(maxAge) + ";");
}

// The settings file as created when the copy of pluginserver.php had these settings.
QByteArray carried(const QByteArray &url, int maxAge) {
  // The new file ships these settings commented out, so carrying a value over also means
  // uncommenting its line. The commented URL is the one this build was configured with, while the
  // value written comes from the old copy. The memo setting is uncommented too, with its 0
  // unchanged.
  return replaced(replaced(replaced(current(settingsName), "// $site_base_url = '" + configuredSiteBaseUrl() + "';",
                                    "$site_base_url = '" + url + "';"),
                           "// $cache_max_age = 60;", "$cache_max_age = " + QByteArray::number(maxAge) + ";"),
                  "// $availability_memo_seconds = 0;", "$availability_memo_seconds = 0;");
}

// The text differs from what carried() gives for the same values, so a settings file that
// depotBuild rewrote would not compare equal.
QByteArray siteSettings(const QByteArray &url, int maxAge) {
  return "<?php\n$site_base_url = '" + url + "';\n$cache_max_age = " + QByteArray::number(maxAge) + ";\n";
}

using Files = QMap<QString, QByteArray>;

} // namespace

class ScriptUpgradeTest : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void everyShippedScriptIsListed();
  void upgrade_data();
  void upgrade();
  void upgradeMendsThePathRule();

private:
  HttpGetter _http;
};

// The next release must recognise what this one deploys. A changed script fails
// here with the lines to add to the list.
void ScriptUpgradeTest::everyShippedScriptIsListed() {
  ReleasedScripts released;
  QVERIFY2(released.load(QStringLiteral(RELEASED_SCRIPTS_LIST)), qPrintable(released.errorString()));
  const auto sha256 = [](const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  };
  for (const QString &name : scripts) {
    const QString missing = QStringLiteral("%1 is not in %2; add\nexact %3 %1\nlogic %4 %1")
                                .arg(name, QStringLiteral(RELEASED_SCRIPTS_LIST), sha256(current(name)),
                                     sha256(ScriptSettings::blanked(current(name))));
    // The logic checksum is taken after ScriptSettings::blanked(), so this check does not depend
    // on the base URL the build was configured with.
    QVERIFY2(released.hasReleasedLogic(name, current(name)), qPrintable(missing));
    // The exact bytes depend on the build settings; the list has the default build's.
    if (configuredSiteBaseUrl() == "http://www.example.org")
      QVERIFY2(released.isReleased(name, current(name)), qPrintable(missing));
    // The previous release's copies must be known by their exact bytes: the rows of upgrade() that
    // replace them without a line rest on that.
    QVERIFY2(released.isReleased(name, previous(name)), qPrintable(name));
  }
  for (const QString &name : pageScripts) {
    // One checksum serves for both lines of the message, since the page scripts are hashed as they
    // are, without blanking.
    const QString missing = QStringLiteral("%1 is not in %2; add\nexact %3 %1\nlogic %3 %1")
                                .arg(name, QStringLiteral(RELEASED_SCRIPTS_LIST), sha256(current(name)));
    QVERIFY2(released.isReleased(name, current(name)), qPrintable(missing));
  }
}

void ScriptUpgradeTest::upgrade_data() {
  QTest::addColumn<Files>("before");     // the repository's files before the run
  QTest::addColumn<Files>("after");      // their bytes after it; a script not named is this release's
  QTest::addColumn<QStringList>("kept"); // the lines about kept copies, {D} the repository
  QTest::addColumn<QByteArray>("base");  // where fetch.php redirects to afterwards
  QTest::addColumn<int>("maxAge");       // the max-age of list.php's answers afterwards

  // site is a URL that a site chose, old the one in the previous release's pluginserver.php. In a
  // build configured with another URL, a redirect to old shows that the value came from the
  // earlier copy.
  const QByteArray site = "https://plugins.example.net";
  const QByteArray old = "http://www.example.org";
  const QByteArray editedList = previous("list.php") + "// our own change\n";
  // The doubled space does not change what PHP does, but it changes bytes outside the settings, so
  // the copy counts as edited and must be kept.
  const QByteArray editedLogic = replaced(previous("pluginserver.php"), "return strtr($text,", "return  strtr($text,");
  Files previousRelease;
  for (const QString &name : scripts)
    previousRelease[name] = previous(name);

  // With no earlier copy there is nothing to carry over: the settings file arrives as shipped and
  // redirects use the URL of the build.
  QTest::newRow("nothing there yet") << Files() << Files{{settingsName, current(settingsName)}} << QStringList()
                                     << configuredSiteBaseUrl() << 60;
  // Unedited defaults are carried over as well. The old URL and 60 become active lines, so
  // redirects stay where they were even if this build is configured with another URL.
  QTest::newRow("previous release as deployed")
      << previousRelease << Files{{settingsName, carried(old, 60)}} << QStringList() << old << 60;
  Files withSettings = previousRelease;
  withSettings["pluginserver.php"] = previousWithSettings(site, 120);
  QTest::newRow("previous release, settings edited")
      << withSettings << Files{{settingsName, carried(site, 120)}} << QStringList() << site << 120;
  Files withEditedList = previousRelease;
  withEditedList["list.php"] = editedList;
  // A kept list.php does not hold back the others: pluginserver.php is still replaced and its
  // settings carried over, and the old list.php must answer beside the new file.
  QTest::newRow("previous release, list.php edited")
      << withEditedList << Files{{settingsName, carried(old, 60)}, {"list.php", editedList}}
      << QStringList{"depotBuild: keeping edited \"{D}/list.php\": it is out of date"} << old << 60;
  Files withEditedLogic = previousRelease;
  withEditedLogic["pluginserver.php"] = editedLogic;
  // Nothing is carried over here. The kept pluginserver.php goes on using its own values, so the
  // settings file stays as shipped and redirects still go to the old URL.
  QTest::newRow("previous release, pluginserver.php logic edited")
      << withEditedLogic << Files{{settingsName, current(settingsName)}, {"pluginserver.php", editedLogic}}
      << QStringList{"depotBuild: keeping edited \"{D}/pluginserver.php\": it is out of date"} << old << 60;
  // The site's file wins over the values in the old pluginserver.php: 90 remains, not 60. That
  // copy holds released defaults only, so it is replaced without a line.
  Files withSiteFile = previousRelease;
  withSiteFile[settingsName] = siteSettings(site, 90);
  QTest::newRow("previous release beside a settings file of the site")
      << withSiteFile << Files{{settingsName, siteSettings(site, 90)}} << QStringList() << site << 90;
  // A run that wrote the settings file and could not replace pluginserver.php.
  Files interrupted = withSettings;
  // Both files agree on the URL and on 120, so the edited copy can go without losing a value and
  // no line is printed.
  interrupted[settingsName] = carried(site, 120);
  QTest::newRow("settings already carried over")
      << interrupted << Files{{settingsName, carried(site, 120)}} << QStringList() << site << 120;
  Files conflicting = withSettings;
  // The URLs disagree, so replacing pluginserver.php would lose the site's edit. Neither file
  // changes, and the kept copy decides the answers: redirects go to plugins.example.net, not to
  // other.example.net.
  conflicting[settingsName] = siteSettings("https://other.example.net", 120);
  QTest::newRow("settings edited in both files")
      << conflicting
      << Files{{settingsName, siteSettings("https://other.example.net", 120)},
               {"pluginserver.php", previousWithSettings(site, 120)}}
      << QStringList{"depotBuild: keeping edited \"{D}/pluginserver.php\": it is out of date"} << site << 120;
  Files currentEdited;
  for (const QString &name : scripts)
    currentEdited[name] = current(name);
  currentEdited[settingsName] = current(settingsName);
  // The logic is this release's and just a setting differs, hence the different wording of the
  // line. The shipped settings file has this value commented out, so the edited 300 is what
  // list.php answers.
  currentEdited["pluginserver.php"] =
      replaced(current("pluginserver.php"), "$cache_max_age = 60;", "$cache_max_age = 300;");
  QTest::newRow("this release, a setting edited in pluginserver.php")
      << currentEdited << Files{{"pluginserver.php", currentEdited["pluginserver.php"]}}
      << QStringList{"depotBuild: keeping \"{D}/pluginserver.php\": its settings are edited there; they belong in "
                     "pluginserver-settings.php"}
      << configuredSiteBaseUrl() << 300;
  // A site's own front page is the site's: the repository page does not replace it.
  Files withOwnIndex = previousRelease;
  // The previous release deployed no index.php, so one found here is not its copy. It is kept,
  // while the three endpoint scripts are upgraded around it.
  withOwnIndex["index.php"] = "<?php echo 'our own front page';\n";
  QTest::newRow("previous release beside a front page of the site")
      << withOwnIndex << Files{{settingsName, carried(old, 60)}, {"index.php", withOwnIndex["index.php"]}}
      << QStringList{"depotBuild: keeping edited \"{D}/index.php\": it is out of date"} << old << 60;
  // Empty files count as released copies and are replaced without a line. There is no
  // pluginserver.php to take settings from, so the settings file comes as shipped.
  Files skeleton{{"list.php", QByteArray()}, {"fetch.php", QByteArray()}};
  QTest::newRow("first release's empty scripts")
      << skeleton << Files{{settingsName, current(settingsName)}} << QStringList() << configuredSiteBaseUrl() << 60;
}

void ScriptUpgradeTest::upgrade() {
  QFETCH(Files, before);
  QFETCH(Files, after);
  QFETCH(QStringList, kept);
  QFETCH(QByteArray, base);
  QFETCH(int, maxAge);

  // The folder's name is part of the public path: the server's root lies above it, so the requests
  // below start with /repo/.
  RepositoryFolder repository(QStringLiteral("repo"));
  for (auto file = before.cbegin(); file != before.cend(); ++file)
    QVERIFY2(repository.writeFile(file.key(), file.value()), qPrintable(repository.errorString()));

  orvtest::RunOptions options;
  options.timeoutMs = 120000;
  // Qt warns on standard error without one.
  QTemporaryDir runtime;
  options.environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
  const orvtest::ProcessResult run = orvtest::runProcess(
      QStringLiteral(DEPOTBUILD_EXECUTABLE), {QStringLiteral(ENDPOINT_PLUGIN_FOLDERS), repository.path()}, options);
  QVERIFY2(run.succeeded(), qPrintable(run.describe()));
  // The complete list is compared, in order, so an unexpected line about a kept copy fails a row
  // just as a missing one does. The closing line ends with a blank.
  QStringList expectedLines;
  for (const QString &line : kept)
    expectedLines << QString(line).replace(QLatin1String("{D}"), repository.path());
  expectedLines << QStringLiteral("Output stored in \"%1\" ").arg(repository.path());
  QCOMPARE(run.errorLines(), expectedLines);

  // The settings file falls back to current() too; the row that edits 300 into pluginserver.php
  // relies on this to show it unchanged.
  for (const QString &name : scripts + pageScripts + QStringList{settingsName}) {
    const QByteArray expected = after.contains(name) ? after.value(name) : current(name);
    QVERIFY2(readFile(repository.path() + QLatin1Char('/') + name) == expected, qPrintable(name + " differs"));
  }

  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const HttpAnswer fetched = _http.get(server.url("/repo/fetch.php?os=" ORVIA_ARCHIVE_OS "&arch=" ORVIA_ARCHIVE_ARCH
                                                  "&orvia=" ORV_ORVIA_RELEASE "&name=Endpoint%20CSV"));
  // Checked before the status, so that a failed transfer is reported with its own cause.
  QVERIFY2(fetched.transportError.isEmpty(), qPrintable(fetched.transportError));
  QCOMPARE(fetched.status, 302);
  // The configured URL may end in a slash, so it is trimmed before the path is added; otherwise
  // the expected address would hold two in a row.
  QCOMPARE(fetched.header("Location"), withoutTrailingSlashes(base) + "/repo/TwoPlugins/" + archiveName);
  const HttpAnswer listed = _http.get(
      server.url("/repo/list.php?os=" ORVIA_ARCHIVE_OS "&arch=" ORVIA_ARCHIVE_ARCH "&orvia=" ORV_ORVIA_RELEASE));
  QCOMPARE(listed.status, 200);
  QCOMPARE(listed.header("Cache-Control"), "public, max-age=" + QByteArray::number(maxAge));
  // PHP can print its messages into an answer with status 200, so the body is searched for them;
  // kept and replaced scripts run side by side here.
  QVERIFY2(!listed.body.contains("Warning") && !listed.body.contains("Notice"), listed.body.constData());
  // The page shows the same entries, and its feed answers beside it.
  // The page needs this release's pluginserver.php; beside a kept older one it says so.
  const bool ownPluginServer =
      ScriptSettings::blanked(readFile(repository.path() + QStringLiteral("/pluginserver.php"))) ==
      ScriptSettings::blanked(current(QStringLiteral("pluginserver.php")));
  const HttpAnswer page = _http.get(server.url("/repo/index.php"));
  const HttpAnswer feed = _http.get(server.url("/repo/feed.php"));
  // The site's own page comes first because it does not use pluginserver.php and answers alike
  // whichever copy lies beside it.
  if (after.contains(QStringLiteral("index.php"))) {
    QCOMPARE(page.body, QByteArray("our own front page"));
  } else if (!ownPluginServer) {
    QCOMPARE(page.status, 500);
    QCOMPARE(page.body, QByteArray("the repository page needs the pluginserver.php of its own release\n"));
  } else {
    QCOMPARE(page.status, 200);
    QVERIFY2(page.body.contains(">Endpoint CSV Export</h3>"), page.body.constData());
  }
  // Settings are blanked on both sides of the comparison, so the row with a max-age of 300 still
  // counts as this release's file and expects 200. The rows that keep an older pluginserver.php
  // expect 500.
  if (ownPluginServer) {
    QCOMPARE(feed.status, 200);
    QVERIFY2(feed.body.contains("<title>Endpoint CSV"), feed.body.constData());
  } else {
    QCOMPARE(feed.status, 500);
  }
}

// A repository deployed before the ".." rule offered an entry whose path leaves
// it; kept copies kept that fault running. The upgrade ends it.
void ScriptUpgradeTest::upgradeMendsThePathRule() {
  RepositoryFolder repository(QStringLiteral("repo"));
  for (const QString &name : scripts)
    QVERIFY2(repository.writeFile(name, readFile(QStringLiteral(BEFORE_PATH_RULE_DIR "/") + name)),
             qPrintable(repository.errorString()));
  // The entry is for the same release that the query asks for, so it is the path that decides
  // whether it is listed.
  const QByteArray catalogue = "<server serverName=\"repo\" lastUpdate=\"2026-12-21T08:00:00\" release=\"4.3.0\">\n"
                               " <plugins>\n"
                               "  <plugin name=\"Outside\" path=\"../outside\" orvia=\"" ORV_ORVIA_RELEASE "\">\n"
                               "   <dependencies/>\n"
                               "  </plugin>\n"
                               " </plugins>\n"
                               "</server>\n";
  // Removes the index, which could describe another catalogue, and puts the archive next to the
  // repository folder, so the entry is not left out for want of its file. It is called again after
  // the run, which may have written a catalogue of its own.
  const auto plantCatalogue = [&] {
    QFile::remove(repository.path() + QStringLiteral("/server.xml.index.php"));
    return repository.writeFile(QStringLiteral("server.xml"), catalogue) &&
           repository.writeFile(QStringLiteral("../outside/") + QString::fromLatin1(archiveName), "zip");
  };
  QVERIFY2(plantCatalogue(), qPrintable(repository.errorString()));
  const QByteArray listQuery =
      "/repo/list.php?os=" ORVIA_ARCHIVE_OS "&arch=" ORVIA_ARCHIVE_ARCH "&orvia=" ORV_ORVIA_RELEASE;
  {
    // The block destroys this server before depotBuild replaces the scripts; a second one starts
    // on the new ones.
    PhpServer server(repository.documentRoot());
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    const HttpAnswer before = _http.get(server.url(listQuery));
    // Shows that the old scripts do offer the entry; without this, the empty listing at the end
    // could have another cause.
    QVERIFY2(before.body.contains("\"path\": \"../outside\""), before.body.constData());
  }

  // An empty plugin folder will do, since the entry under test is planted by hand.
  QTemporaryDir plugins;
  QTemporaryDir runtime;
  orvtest::RunOptions options;
  options.timeoutMs = 120000;
  options.environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
  const orvtest::ProcessResult run =
      orvtest::runProcess(QStringLiteral(DEPOTBUILD_EXECUTABLE), {plugins.path(), repository.path()}, options);
  QVERIFY2(run.succeeded(), qPrintable(run.describe()));
  // The closing line alone is expected: none of the old scripts may be reported as kept.
  QCOMPARE(run.errorLines(), QStringList{QStringLiteral("Output stored in \"%1\" ").arg(repository.path())});
  QVERIFY2(plantCatalogue(), qPrintable(repository.errorString()));

  PhpServer server(repository.documentRoot());
  QVERIFY2(server.start(), qPrintable(server.errorString()));
  const HttpAnswer after = _http.get(server.url(listQuery));
  QCOMPARE(after.status, 200);
  // A listing without entries is still a JSON array, with a line break between its brackets.
  QCOMPARE(after.body, QByteArray("[\n]"));
}

QTEST_GUILESS_MAIN(ScriptUpgradeTest)
#include "tst_scriptupgrade.moc"
