// Token capture from the URLs the login view reaches.
#include <QSignalSpy>
#include <QtTest>

#include "FacebookImport.h"

namespace {

// The host macro is a string literal, joined with its neighbours at compile time. The rows append
// a query, a fragment or more path to this address.
const QString successPage = QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST "/connect/login_success.html");

} // namespace

// Calls urlChanged() directly with chosen addresses and watches its two effects: the value of
// accessToken and the authentificationDone signal. The table covers single calls, and the last
// test a sequence on one object.
class FacebookUrlChangedTest : public QObject {
  Q_OBJECT

private slots:
  void capturesToken_data();
  void capturesToken();
  void tokenOutlivesLaterPages();
};

// tokenBefore is set before the call, tokenAfter is expected after it, and done tells whether the
// signal must come. On the success page the signal comes with or without a token. On other pages
// the token stays as it was and no signal comes.
void FacebookUrlChangedTest::capturesToken_data() {
  QTest::addColumn<QString>("tokenBefore");
  QTest::addColumn<QString>("url");
  QTest::addColumn<QString>("tokenAfter");
  QTest::addColumn<bool>("done");

  const QString token = QStringLiteral("CAAB9xZ3qLkYBAJ0ZCq7Ww");
  // The token is the text between "access_token=" and "&expires_in".
  QTest::newRow("token, then expires_in")
      << QString() << successPage + "#access_token=" + token + "&expires_in=5183999" << token << true;
  // Only "&expires_in" ends the token. Another parameter stays part of it, so "&state=x7" is
  // expected at its end.
  QTest::newRow("token without expires_in runs to the end")
      << QString() << successPage + "#access_token=" + token + "&state=x7" << token + "&state=x7" << true;
  QTest::newRow("token alone") << QString() << successPage + "#access_token=" + token << token << true;
  QTest::newRow("token in the query") << QString() << successPage + "?access_token=" + token + "&expires_in=60" << token
                                      << true;
  // An expires_in in front of the token must not be taken for its end.
  QTest::newRow("expires_in before the token: runs to the end")
      << QString() << successPage + "?expires=1&expires_in=60#access_token=" + token << token << true;
  QTest::newRow("empty token") << QString() << successPage + "#access_token=&expires_in=3600" << QString() << true;
  // An empty token is still a token: "access_token=" with nothing behind it overwrites the earlier
  // value. An address without that parameter leaves the value alone, as the rows below show.
  QTest::newRow("empty token replaces an earlier one")
      << QStringLiteral("earlier") << successPage + "#access_token=&expires_in=3600" << QString() << true;
  // The signal reports that the login has ended, not that it succeeded; here the token stays
  // empty.
  QTest::newRow("error answer: no token, dialog closes")
      << QString()
      << successPage + "?error_reason=user_denied&error=access_denied&error_description=The+user+denied+your+request."
      << QString() << true;
  QTest::newRow("error answer keeps an earlier token")
      << QStringLiteral("earlier")
      << successPage + "?error_reason=user_denied&error=access_denied&error_description=The+user+denied+your+request."
      << QStringLiteral("earlier") << true;
  QTest::newRow("new token replaces an earlier one")
      << QStringLiteral("earlier") << successPage + "#access_token=" + token + "&expires_in=60" << token << true;
  QTest::newRow("success page without anything")
      << QStringLiteral("earlier") << successPage << QStringLiteral("earlier") << true;
  QTest::newRow("another page carrying a token")
      << QString() << QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST "/dialog/oauth#access_token=") + token
      << QString() << false;
  QTest::newRow("another host, same path")
      << QStringLiteral("earlier")
      << QStringLiteral("https://login.example.org/connect/login_success.html#access_token=") + token
      << QStringLiteral("earlier") << false;
  // Paths are compared with letter case, while host names are not; the last row shows the other
  // half.
  QTest::newRow("path in another letter case")
      << QString()
      << QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST "/connect/Login_Success.html#access_token=") + token +
             "&expires_in=60"
      << QString() << false;
  QTest::newRow("plain http") << QString()
                              << QStringLiteral("http://" ORVIA_FACEBOOK_WEB_HOST
                                                "/connect/login_success.html#access_token=") +
                                     token
                              << QString() << false;
  QTest::newRow("blank page") << QString() << QStringLiteral("about:blank") << QString() << false;

  // Pages that only carry the success address somewhere, or extend its path:
  // the token is taken only when scheme, host and path are the success page's.
  const QString hostile = QStringLiteral("#access_token=") + token + "&expires_in=60";
  // The full success address is in the text, but only as part of the query. Searching the text for
  // it would match, while the parsed host is another one.
  QTest::newRow("success address as a query value on another host")
      << QStringLiteral("earlier") << "https://evil.example/?next=" + successPage + hostile << QStringLiteral("earlier")
      << false;
  QTest::newRow("success address in another host's fragment")
      << QStringLiteral("earlier") << "https://evil.example/#" + successPage + "&access_token=" + token
      << QStringLiteral("earlier") << false;
  QTest::newRow("success address as another host's path")
      << QString() << "https://evil.example/" + successPage + hostile << QString() << false;
  // What stands before the "@" is user information, so the host of this address is evil.example.
  QTest::newRow("host name as user name")
      << QString()
      << QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST "@evil.example/connect/login_success.html") + hostile
      << QString() << false;
  // Comparing only the beginning of the host or of the whole address would accept this one.
  QTest::newRow("host name as a prefix of another host")
      << QString()
      << QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST ".evil.example/connect/login_success.html") + hostile
      << QString() << false;
  // Scheme, host and path all match here and only the explicit port differs, so the port counts
  // too.
  QTest::newRow("another port") << QString()
                                << QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST
                                                  ":8443/connect/login_success.html") +
                                       hostile
                                << QString() << false;
  QTest::newRow("path with a suffix") << QStringLiteral("earlier") << successPage + ".evil" + hostile
                                      << QStringLiteral("earlier") << false;
  QTest::newRow("path with letters appended") << QString() << successPage + "x" + hostile << QString() << false;
  QTest::newRow("path with a further segment") << QString() << successPage + "/more" + hostile << QString() << false;
  // The path begins with the success page's path, but once its two ".." segments are resolved it
  // is /r.php.
  QTest::newRow("path that climbs elsewhere")
      << QStringLiteral("earlier") << successPage + "/../../r.php?u=https://evil.example/" + hostile
      << QStringLiteral("earlier") << false;
  QTest::newRow("path with a parameter segment") << QString() << successPage + ";evil" + hostile << QString() << false;
  // Puts the whole address in upper case, then restores the path, so only scheme and host differ
  // in case. The token must be taken.
  QTest::newRow("host in upper case is the same host")
      << QString()
      << QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST "/connect/login_success.html")
                 .toUpper()
                 .replace(QStringLiteral("/CONNECT/LOGIN_SUCCESS.HTML"),
                          QStringLiteral("/connect/login_success.html")) +
             hostile
      << token << true;
}

// Runs once per row with a new FacebookImport, so no token or signal carries over between rows.
void FacebookUrlChangedTest::capturesToken() {
  QFETCH(QString, tokenBefore);
  QFETCH(QString, url);
  QFETCH(QString, tokenAfter);
  QFETCH(bool, done);

  FacebookImport import(nullptr);
  // Checks the starting value before the row's own tokenBefore replaces it.
  QVERIFY(import.accessToken.isEmpty());
  import.accessToken = tokenBefore;
  // The spy counts only signals sent after it was made, so it must exist before urlChanged() is
  // called.
  QSignalSpy authentificationDone(&import, SIGNAL(authentificationDone()));
  import.urlChanged(QUrl(url));
  QCOMPARE(import.accessToken, tokenAfter);
  // Expects exactly one signal or none, so a doubled signal fails as well.
  QCOMPARE(authentificationDone.count(), done ? 1 : 0);
}

// Three pages in a row on one object. The first sets the token and signals, the home page does
// neither, and the error answer signals again without touching the token. That leaves "first" and
// a count of 2.
void FacebookUrlChangedTest::tokenOutlivesLaterPages() {
  FacebookImport import(nullptr);
  QSignalSpy authentificationDone(&import, SIGNAL(authentificationDone()));
  import.urlChanged(QUrl(successPage + "#access_token=first&expires_in=60"));
  import.urlChanged(QUrl(QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST "/home.php")));
  import.urlChanged(QUrl(successPage + "?error_reason=user_denied"));
  QCOMPARE(import.accessToken, QStringLiteral("first"));
  QCOMPARE(authentificationDone.count(), 2);
}

// Gives the test a QCoreApplication only, so neither constructing FacebookImport nor handling an
// address may create a widget.
QTEST_GUILESS_MAIN(FacebookUrlChangedTest)

#include "tst_facebookurlchanged.moc"
