// Token capture from the URLs the login view reaches.
#include <QSignalSpy>
#include <QtTest>

#include "FacebookImport.h"

namespace {

const QString successPage = QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST "/connect/login_success.html");

} // namespace

class FacebookUrlChangedTest : public QObject {
  Q_OBJECT

private slots:
  void capturesToken_data();
  void capturesToken();
  void tokenOutlivesLaterPages();
};

void FacebookUrlChangedTest::capturesToken_data() {
  QTest::addColumn<QString>("tokenBefore");
  QTest::addColumn<QString>("url");
  QTest::addColumn<QString>("tokenAfter");
  QTest::addColumn<bool>("done");

  const QString token = QStringLiteral("CAAB9xZ3qLkYBAJ0ZCq7Ww");
  QTest::newRow("token, then expires_in")
      << QString() << successPage + "#access_token=" + token + "&expires_in=5183999" << token << true;
  QTest::newRow("token without expires_in runs to the end")
      << QString() << successPage + "#access_token=" + token + "&state=x7" << token + "&state=x7" << true;
  QTest::newRow("token alone") << QString() << successPage + "#access_token=" + token << token << true;
  QTest::newRow("token in the query") << QString() << successPage + "?access_token=" + token + "&expires_in=60"
                                      << token << true;
  QTest::newRow("expires_in before the token: runs to the end")
      << QString() << successPage + "?expires=1&expires_in=60#access_token=" + token << token << true;
  QTest::newRow("empty token") << QString() << successPage + "#access_token=&expires_in=3600" << QString()
                               << true;
  QTest::newRow("empty token replaces an earlier one")
      << QStringLiteral("earlier") << successPage + "#access_token=&expires_in=3600" << QString() << true;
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
  QTest::newRow("success page without anything") << QStringLiteral("earlier") << successPage
                                                  << QStringLiteral("earlier") << true;
  QTest::newRow("another page carrying a token")
      << QString() << QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST "/dialog/oauth#access_token=") + token
      << QString() << false;
  QTest::newRow("another host, same path")
      << QStringLiteral("earlier") << QStringLiteral("https://login.example.org/connect/login_success.html#access_token=") + token
      << QStringLiteral("earlier") << false;
  QTest::newRow("path in another letter case")
      << QString()
      << QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST "/connect/Login_Success.html#access_token=") + token +
             "&expires_in=60"
      << QString() << false;
  QTest::newRow("plain http")
      << QString()
      << QStringLiteral("http://" ORVIA_FACEBOOK_WEB_HOST "/connect/login_success.html#access_token=") + token
      << QString() << false;
  QTest::newRow("blank page") << QString() << QStringLiteral("about:blank") << QString() << false;
}

void FacebookUrlChangedTest::capturesToken() {
  QFETCH(QString, tokenBefore);
  QFETCH(QString, url);
  QFETCH(QString, tokenAfter);
  QFETCH(bool, done);

  FacebookImport import(nullptr);
  QVERIFY(import.accessToken.isEmpty());
  import.accessToken = tokenBefore;
  QSignalSpy authentificationDone(&import, SIGNAL(authentificationDone()));
  import.urlChanged(QUrl(url));
  QCOMPARE(import.accessToken, tokenAfter);
  QCOMPARE(authentificationDone.count(), done ? 1 : 0);
}

void FacebookUrlChangedTest::tokenOutlivesLaterPages() {
  FacebookImport import(nullptr);
  QSignalSpy authentificationDone(&import, SIGNAL(authentificationDone()));
  import.urlChanged(QUrl(successPage + "#access_token=first&expires_in=60"));
  import.urlChanged(QUrl(QStringLiteral("https://" ORVIA_FACEBOOK_WEB_HOST "/home.php")));
  import.urlChanged(QUrl(successPage + "?error_reason=user_denied"));
  QCOMPARE(import.accessToken, QStringLiteral("first"));
  QCOMPARE(authentificationDone.count(), 2);
}

QTEST_GUILESS_MAIN(FacebookUrlChangedTest)

#include "tst_facebookurlchanged.moc"
