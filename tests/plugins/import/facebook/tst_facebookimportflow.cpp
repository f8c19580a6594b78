// The whole import through the real web engine, TLS and embedded Python: the
// login dialog opens the authorisation URL on a local HTTPS server, the test
// plays the user, the token comes back in the redirect and reaches Python.
// Runs only inside the private network namespace of tests/support/private-network.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <QWebElement>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>
#include <QtTest>

#include <memory>

#include <unistd.h>

#include <orv/DataSet.h>
#include <orv/Graph.h>
#include <orv/PluginLister.h>
#include <orv/PluginProgress.h>
#include <orv/PythonInterpreter.h>

#include "FacebookConnectWidget.h"
#include "FacebookImport.h"
#include "GraphApiStandIn.h"
#include "LoginTestServer.h"
#include "WidgetInput.h"
#include "ui_FacebookConnectWidget.h"

namespace {

// Both host names are macros that the build supplies, so the plug-in and this test must be
// compiled with the same values. They are kept as bytes because they are compared with, and joined
// to, raw request data.
const QByteArray authHost = ORVIA_FACEBOOK_AUTH_HOST;
const QByteArray webHost = ORVIA_FACEBOOK_WEB_HOST;
// The space and the non-ASCII letter are there on purpose: the path must survive typing, the
// widget and the passage to Python unchanged.
const QString typedFolder = QStringLiteral("/tmp/Orvia Avatars \u00fc");
// Limit for one whole session up to the closing of the dialog, counted from the construction of
// UserStandIn, not for each stage.
const int sessionTimeLimitMs = 30000;

// Login, Refuse and EmptyToken all click the same login element and differ only in the outcome set
// on the server beforehand. Close sends nothing and shuts the dialog.
enum class UserAction { Login, Refuse, EmptyToken, Close };
// Off leaves the checkbox alone, DefaultFolder ticks it and keeps the prefilled path, TypedFolder
// ticks it and replaces that path.
enum class Avatars { Off, DefaultFolder, TypedFolder };
// Says which token importGraph should end up with. None also means that Python must not be called
// at all, which importFlow derives from it.
enum class TokenFrom { None, ThisLogin, EarlierLogin };

// The script for one importGraph call. The positional initialisers in the tests, such as
// Session{action, avatars, clickLinkFirst}, depend on the order of these fields.
struct Session {
  UserAction action = UserAction::Login;
  Avatars avatars = Avatars::Off;
  bool clickLinkFirst = false;
  // False: the page is expected never to load; the user closes the dialog after a while.
  bool expectLoginPage = true;
};

// Values are copied out while the dialog is open, because it may be gone once importGraph returns.
// The defaults describe a dialog that was never seen, so a session in which nothing happened fails
// the checks instead of passing them.
struct Observations {
  bool dialogShown = false;
  bool loginPageLoaded = false;
  bool timedOut = false;
  QString windowTitle;
  bool modal = false;
  QSize size;
  bool layoutHoldsConnectWidget = false;
  // Starts at -1, which is no QWebPage policy, so a value that was never read cannot be taken for
  // a real one.
  int delegationPolicy = -1;
  QString fieldText;
  int linkClicks = 0;
  // Sampled once, after the waiting time that follows the click on the link. Had the link been
  // followed to the login-success page, the dialog would have closed by then.
  bool openAfterLinkClick = false;
  int ticksWhilePythonRuns = 0;
  QImage screenshot;
};

// Plays the user's part in one importGraph call, from a timer that runs inside
// the dialog's event loop (and inside Python, when Qt events are processed there).
class UserStandIn : public QObject {
public:
  // The timer has to be running before importGraph is called, since that call blocks in the
  // dialog's own event loop and leaves no other chance to act. Only a reference to the server is
  // kept, so the server must outlive this object.
  UserStandIn(LoginTestServer &server, const Session &session) : _server(server), _session(session) {
    connect(&_timer, &QTimer::timeout, this, &UserStandIn::tick);
    _timer.start(20);
    _clock.start();
  }

  // Called as soon as importGraph has returned, before any further event processing.
  Observations finish() {
    _timer.stop();
    return _observed;
  }

private:
  // The stages run forwards: WaitForLoginPage, then WaitAfterLinkClick only if a link is clicked
  // first, then WaitForClose, then DialogClosed. A session that expects no login page stays in the
  // first stage until it ends or times out.
  enum class Stage { WaitForLoginPage, WaitAfterLinkClick, WaitForClose, DialogClosed };

  void tick() {
    // Without this limit a dialog that never closes would block importGraph, and with it the test,
    // for good. Rejecting the dialog lets the call return, and timedOut tells the caller why. Once
    // the dialog is known to be closed the limit no longer applies, so a slow Python run is not
    // counted as a timeout.
    if (_clock.hasExpired(sessionTimeLimitMs) && _stage != Stage::DialogClosed) {
      _observed.timedOut = true;
      if (auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
        modal->reject();
      _stage = Stage::DialogClosed;
      return;
    }
    switch (_stage) {
    case Stage::WaitForLoginPage:
      waitForLoginPage();
      break;
    case Stage::WaitAfterLinkClick:
      // Give a followed link the time to show; a delegated one never navigates.
      if (_stageClock.elapsed() >= 400) {
        _observed.openAfterLinkClick = _dialog && _dialog->isVisible();
        act();
      }
      break;
    // The tick that notices the closed dialog only changes the stage; counting starts with the
    // next one. Python must therefore stay busy for several 20 ms ticks before
    // ticksWhilePythonRuns can grow.
    case Stage::WaitForClose:
      if (!_dialog || !_dialog->isVisible())
        _stage = Stage::DialogClosed;
      break;
    case Stage::DialogClosed:
      // Only events processed while Python runs get here with the setting on.
      if (orv::PythonInterpreter::getInstance()->processQtEventsDuringScriptExecution())
        ++_observed.ticksWhilePythonRuns;
      break;
    }
  }

  // Runs on every tick until the page is ready. The early returns simply mean "not yet", and the
  // next tick tries again, so no load signal is needed.
  void waitForLoginPage() {
    // importGraph hands out no pointer to its dialog, so it is found as the application's active
    // modal widget.
    auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible())
      return;
    auto *panel = dialog->findChild<FacebookConnectWidget *>();
    if (panel == nullptr)
      return;
    // The page counts as loaded once its login element exists; findFirstElement gives a null
    // element until then.
    const bool loaded = !panel->_ui->webView->page()->mainFrame()->findFirstElement("#login").isNull();
    // Here the absence of the page is the result, so the dialog is watched for two seconds from
    // its first sighting, about 100 ticks, before it is closed. The loaded flag is sticky: a page
    // seen in any one tick stays recorded.
    if (!_session.expectLoginPage) {
      _observed.dialogShown = true;
      _observed.loginPageLoaded = _observed.loginPageLoaded || loaded;
      if (!_stageClock.isValid())
        _stageClock.start();
      else if (_stageClock.hasExpired(2000))
        dialog->close();
      return;
    }
    if (!loaded)
      return;
    _observed.loginPageLoaded = true;
    // Both are held as QPointer, which turns null when the object is destroyed. Later ticks can
    // then test them even though importGraph owns the dialog's lifetime.
    _dialog = dialog;
    _panel = panel;
    _observed.dialogShown = true;
    _observed.windowTitle = dialog->windowTitle();
    _observed.modal = dialog->isModal();
    _observed.size = dialog->size();
    _observed.layoutHoldsConnectWidget =
        dialog->layout() != nullptr && dialog->layout()->count() == 1 && dialog->layout()->itemAt(0)->widget() == panel;
    _observed.delegationPolicy = panel->_ui->webView->page()->linkDelegationPolicy();
    _observed.fieldText = panel->_ui->downloadPath->text();

    Ui::FacebookConnectWidget *ui = panel->_ui;
    // A checkbox reacts only to clicks on its indicator and label, not on the whole widget. A
    // point 4 pixels from the left edge at half height hits the indicator even when the layout has
    // stretched the widget.
    if (_session.avatars != Avatars::Off)
      QTest::mouseClick(ui->avatarsCB, Qt::LeftButton, Qt::NoModifier, QPoint(4, ui->avatarsCB->height() / 2));
    if (_session.avatars == Avatars::TypedFolder) {
      // The field comes prefilled with the default folder, so it is emptied first; otherwise the
      // typed path would be mixed with the old one.
      ui->downloadPath->selectAll();
      ui->downloadPath->del();
      typeText(ui->downloadPath, typedFolder);
    }
    // Taken after the avatar choice and before any click in the page, so the picture shows the
    // checkbox and folder as chosen and the login page still in place.
    _observed.screenshot = dialog->grab().toImage();

    if (_session.clickLinkFirst) {
      // QWebPage emits linkClicked only for links it delegates instead of following, so a count
      // above zero shows that the click reached a link and was handed over.
      connect(ui->webView->page(), &QWebPage::linkClicked, this, [this] { ++_observed.linkClicks; });
      clickElement("#elsewhere");
      _stage = Stage::WaitAfterLinkClick;
      _stageClock.start();
      return;
    }
    act();
  }

  // Carries out the final step of the session, either straight after the page has loaded or after
  // the wait that follows a clicked link.
  void act() {
    _stage = Stage::WaitForClose;
    switch (_session.action) {
    case UserAction::Login:
      // The outcome is set before the click so that it is already in place when the request caused
      // by the click arrives.
      _server.setOutcome(LoginTestServer::Outcome::Grant);
      clickElement("#login");
      break;
    case UserAction::Refuse:
      _server.setOutcome(LoginTestServer::Outcome::Refuse);
      clickElement("#login");
      break;
    case UserAction::EmptyToken:
      _server.setOutcome(LoginTestServer::Outcome::EmptyToken);
      clickElement("#login");
      break;
    case UserAction::Close:
      if (_dialog)
        _dialog->close();
      break;
    }
  }

  // Sends a real mouse click through the web view rather than triggering the element by script, so
  // the link and form handling of the web engine is exercised too.
  void clickElement(const QString &selector) {
    if (!_panel)
      return;
    QWebView *view = _panel->_ui->webView;
    const QWebElement element = view->page()->mainFrame()->findFirstElement(selector);
    // The element's geometry is relative to its frame but is used here as a position in the view.
    // The two agree only while the main frame is not scrolled, so the elements clicked have to lie
    // in the visible part of the page.
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, element.geometry().center());
  }

  LoginTestServer &_server;
  const Session _session;
  QTimer _timer;
  QElapsedTimer _clock;
  QElapsedTimer _stageClock;
  Stage _stage = Stage::WaitForLoginPage;
  QPointer<QDialog> _dialog;
  QPointer<FacebookConnectWidget> _panel;
  Observations _observed;
};

// Quotes and escapes a text for use inside a Python statement. QJsonDocument needs an array around
// the string, so the text a"b becomes ["a\"b"], and cutting off the first and last byte leaves
// "a\"b".
QString pythonString(const QString &text) {
  // A JSON string literal is a valid Python one.
  const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The order matters: authorisationRequest compares the joined list byte for byte with the scope
// parameter on the wire.
QStringList permissions() {
  return QStringList{"user_photos",
                     "ads_management",
                     "user_notes",
                     "user_relationships",
                     "user_religion_politics",
                     "user_education_history",
                     "user_activities",
                     "user_online_presence",
                     "user_status",
                     "user_photo_video_tags",
                     "user_location",
                     "user_checkins",
                     "user_likes",
                     "read_mailbox",
                     "xmpp_login",
                     "read_friendlists",
                     "read_requests",
                     "user_events",
                     "user_groups",
                     "user_website",
                     "user_birthday",
                     "user_relationship_details",
                     "user_videos",
                     "email",
                     "read_stream",
                     "read_insights",
                     "user_interests",
                     "user_about_me",
                     "user_hometown",
                     "user_work_history",
                     "friends_hometown",
                     "friends_online_presence",
                     "friends_location",
                     "friends_checkins",
                     "friends_groups",
                     "friends_website",
                     "friends_relationships",
                     "friends_events",
                     "friends_about_me",
                     "friends_likes",
                     "friends_interests",
                     "friends_religion_politics",
                     "friends_videos",
                     "friends_birthday",
                     "friends_photos",
                     "friends_work_history",
                     "friends_status",
                     "friends_activities",
                     "friends_photo_video_tags",
                     "friends_notes",
                     "friends_relationship_details",
                     "friends_education_history",
                     "manage_friendlists",
                     "rsvp_event",
                     "create_event",
                     "publish_stream",
                     "offline_access",
                     "publish_checkins",
                     "sms",
                     "manage_pages",
                     "user_friends"};
}

} // namespace

// QTest::addColumn and QFETCH carry values in QVariant, which needs these declarations for the
// enums. The macro must stand at global scope, hence its place after the anonymous namespace.
Q_DECLARE_METATYPE(UserAction)
Q_DECLARE_METATYPE(Avatars)
Q_DECLARE_METATYPE(TokenFrom)

class FacebookImportFlowTest : public QObject {
  Q_OBJECT

private slots:
  // Qt Test runs the slots in the order of declaration, with initTestCase first; if that one
  // fails, the others are not run.
  void initTestCase();
  void authorisationRequest();
  void importFlow_data();
  void importFlow();
  void screenshotOfTheLoginDialog();
  void untrustedServerIsRefused();
  // Last: it puts the real module in the double's place.
  void realModuleImport_data();
  void realModuleImport();

private:
  bool configurePython(bool answer, const QString &tempDirMode, double busySeconds);
  QJsonArray recordedCalls();
  bool runSession(FacebookImport &import, const Session &session, Observations &observed);

  // Created in initTestCase, once the environment has been checked, and then shared by all tests.
  // Tests that look at the requests therefore call clearRequests() before their session.
  std::unique_ptr<LoginTestServer> _server;
  GraphApiStandIn _graphApi;
  orv::PythonInterpreter *_python = nullptr;
  // Holds the default avatar folder and Python's temporary folder, so what is written below them
  // disappears with the test object.
  QTemporaryDir _scratch;
  QString _defaultFolder;
};

void FacebookImportFlowTest::initTestCase() {
  const QString certificate = qEnvironmentVariable("ORVIA_TEST_TLS_CERT");
  const QString key = qEnvironmentVariable("ORVIA_TEST_TLS_KEY");
  if (certificate.isEmpty() || key.isEmpty())
    QFAIL("run this test through tests/support/private-network, which provides the test hosts");
  // Nothing may leave this machine: only a loopback interface, and the test hosts on it.
  for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces())
    QVERIFY2(interface.flags().testFlag(QNetworkInterface::IsLoopBack), qPrintable(interface.name()));
  // The whole address list must equal 127.0.0.1. A host that also resolved to some other address
  // would fail here, before any login page is opened.
  for (const QByteArray &host : {authHost, webHost}) {
    const QHostInfo info = QHostInfo::fromName(QString::fromLatin1(host));
    QCOMPARE(info.addresses(), QList<QHostAddress>{QHostAddress(QHostAddress::LocalHost)});
  }

  _server.reset(new LoginTestServer(authHost, webHost));
  QString error;
  QVERIFY2(_server->start(certificate, key, &error), qPrintable(error));

  QVERIFY(_scratch.isValid());
  // Accented letters and a space again, this time for the path that travels from Python into the
  // dialog field and back.
  _defaultFolder = _scratch.filePath(QStringLiteral("avatars \u00e9t\u00e9"));
  QVERIFY2(_graphApi.start(&error), qPrintable(error));
  // The real module's getTempDir() works below Python's temporary folder: keep it in here.
  QVERIFY(QDir().mkpath(_scratch.filePath(QStringLiteral("tmp"))));
  // Has to be set before the interpreter starts: Python copies the environment into os.environ at
  // start-up, and its tempfile module remembers the folder it found first.
  qputenv("TMPDIR", QFile::encodeName(_scratch.filePath(QStringLiteral("tmp"))));
  _python = orv::PythonInterpreter::getInstance();
  // Loads the test double. Python keeps it in sys.modules, so later imports of the same name get
  // this module until realModuleImport removes it.
  QVERIFY(_python->importModule(QStringLiteral("orvia_facebook")));
  QVERIFY(configurePython(true, QStringLiteral("text"), 0));
  QVERIFY(orv::PluginLister::pluginExists("Facebook Import"));
}

// Sets how the Python double behaves in the following session: the value the import reports, the
// default folder, how getTempDir answers ("text", "raise" or "number") and how long the call stays
// busy.
bool FacebookImportFlowTest::configurePython(bool answer, const QString &tempDirMode, double busySeconds) {
  // Success is an empty result, so the variable starts with a text that is not empty. If the
  // statement never stores anything, the function returns false.
  std::string result = "not called";
  _python->evalSingleStatementAndGetValue(
      QStringLiteral("orvia_facebook.configure(%1, %2, %3, %4)")
          .arg(answer ? "True" : "False", pythonString(_defaultFolder), pythonString(tempDirMode))
          .arg(busySeconds),
      result);
  return result.empty();
}

// The double reports its calls as JSON text. The importFlow checks expect only the calls made
// since the last configurePython, so that has to come before each session whose calls are counted.
QJsonArray FacebookImportFlowTest::recordedCalls() {
  std::string json;
  _python->evalSingleStatementAndGetValue(QStringLiteral("orvia_facebook.recordedCalls()"), json);
  return QJsonDocument::fromJson(QByteArray::fromStdString(json)).array();
}

bool FacebookImportFlowTest::runSession(FacebookImport &import, const Session &session, Observations &observed) {
  UserStandIn user(*_server, session);
  const bool result = import.importGraph();
  observed = user.finish();
  return result;
}

void FacebookImportFlowTest::authorisationRequest() {
  // What the login view asks the authorisation host for, as it goes over the wire.
  FacebookImport import(nullptr);
  _server->clearRequests();
  Observations observed;
  // The user closes the dialog only after the login element has appeared, so the authorisation
  // request has certainly been answered by the time the call returns.
  runSession(import, Session{UserAction::Close, Avatars::Off, false}, observed);
  QVERIFY(!observed.timedOut);
  QVERIFY(observed.dialogShown);

  QVERIFY(!_server->requests().isEmpty());
  const LoginTestServer::Request &request = _server->requests().first();
  QCOMPARE(request.host, authHost);
  QCOMPARE(request.method, QByteArray("GET"));
  const QByteArray expectedTarget =
      "/oauth/authorize?scope=" + permissions().join(QStringLiteral("%2C")).toLatin1() +
      "&redirect_uri=https%3A%2F%2F" + webHost +
      "%2Fconnect%2Flogin_success.html&type=user_agent&client_id=" + QByteArray(ORVIA_FACEBOOK_APP_ID);
  // Compared in encoded form, since decoding first would hide differences in escaping: the commas
  // must arrive as %2C and the redirect address fully escaped.
  QCOMPARE(request.target, expectedTarget);

  // Read back as a client of the service would.
  const QUrlQuery query(QUrl::fromEncoded("https://" + authHost + request.target));
  // Collecting the keys as a list checks their order and also catches a parameter that was sent
  // twice.
  QStringList keys;
  for (const auto &item : query.queryItems())
    keys << item.first;
  QCOMPARE(keys, QStringList({"scope", "redirect_uri", "type", "client_id"}));
  QCOMPARE(query.queryItemValue("scope", QUrl::FullyDecoded).split(','), permissions());
  QCOMPARE(query.queryItemValue("redirect_uri", QUrl::FullyDecoded),
           QString::fromLatin1(LoginTestServer::loginSuccessUrl(webHost)));
  QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{15}$")).match(query.queryItemValue("client_id")).hasMatch());
}

void FacebookImportFlowTest::importFlow_data() {
  // The values in each row below must follow the order of these columns, and the names and types
  // must match the QFETCH lines in importFlow.
  QTest::addColumn<bool>("earlierLogin");
  QTest::addColumn<UserAction>("action");
  QTest::addColumn<Avatars>("avatars");
  QTest::addColumn<bool>("clickLinkFirst");
  QTest::addColumn<QString>("tempDirMode");
  QTest::addColumn<bool>("answer");
  QTest::addColumn<TokenFrom>("tokenFrom");

  using A = UserAction;
  QTest::newRow("log in, avatars into the default folder")
      << false << A::Login << Avatars::DefaultFolder << false << "text" << true << TokenFrom::ThisLogin;
  QTest::newRow("log in, avatars into a typed folder, Python reports failure")
      << false << A::Login << Avatars::TypedFolder << false << "text" << false << TokenFrom::ThisLogin;
  QTest::newRow("log in, avatars off although the field shows a folder")
      << false << A::Login << Avatars::Off << false << "text" << true << TokenFrom::ThisLogin;
  QTest::newRow("a clicked link is not followed")
      << false << A::Login << Avatars::Off << true << "text" << true << TokenFrom::ThisLogin;
  QTest::newRow("getTempDir raises: empty field, the import goes on")
      << false << A::Login << Avatars::DefaultFolder << false << "raise" << true << TokenFrom::ThisLogin;
  QTest::newRow("getTempDir answers a number: empty field")
      << false << A::Login << Avatars::DefaultFolder << false << "number" << true << TokenFrom::ThisLogin;
  QTest::newRow("authorisation refused") << false << A::Refuse << Avatars::Off << false << "text" << true
                                         << TokenFrom::None;
  QTest::newRow("empty token") << false << A::EmptyToken << Avatars::Off << false << "text" << true << TokenFrom::None;
  QTest::newRow("dialog closed by the user")
      << false << A::Close << Avatars::DefaultFolder << false << "text" << true << TokenFrom::None;
  QTest::newRow("closed after an earlier login: the earlier token is used")
      << true << A::Close << Avatars::DefaultFolder << false << "text" << true << TokenFrom::EarlierLogin;
  QTest::newRow("refused after an earlier login: the earlier token is used")
      << true << A::Refuse << Avatars::Off << false << "text" << false << TokenFrom::EarlierLogin;
  QTest::newRow("a new login replaces the earlier token")
      << true << A::Login << Avatars::Off << false << "text" << true << TokenFrom::ThisLogin;
}

void FacebookImportFlowTest::importFlow() {
  QFETCH(bool, earlierLogin);
  QFETCH(UserAction, action);
  QFETCH(Avatars, avatars);
  QFETCH(bool, clickLinkFirst);
  QFETCH(QString, tempDirMode);
  QFETCH(bool, answer);
  QFETCH(TokenFrom, tokenFrom);

  orv::Graph graph;
  orv::DataSet dataSet;
  orv::PluginProgress progress;
  // The context holds pointers to the three objects above. They are declared before the plug-in so
  // that they are destroyed after it.
  orv::AlgorithmContext context(&graph, &dataSet, &progress);
  // Created by name through the lister, the way the framework does it. The cast to the concrete
  // class is needed only to read accessToken.
  std::unique_ptr<orv::Plugin> plugin(orv::PluginLister::getPluginObject("Facebook Import", &context));
  auto *import = dynamic_cast<FacebookImport *>(plugin.get());
  QVERIFY(import != nullptr);
  QVERIFY(import->accessToken.isEmpty());

  QString earlierToken;
  // The earlier login uses the same plug-in object, because the token is kept there between calls.
  // It also leaves one node in the graph, which nodesBefore accounts for further down.
  if (earlierLogin) {
    QVERIFY(configurePython(true, QStringLiteral("text"), 0));
    Observations first;
    QVERIFY(runSession(*import, Session{UserAction::Login, Avatars::Off, false}, first));
    QVERIFY(!first.timedOut);
    earlierToken = _server->lastIssuedToken();
    QCOMPARE(import->accessToken, earlierToken);
  }

  // The double stays busy for 0.3 seconds, room for about 15 ticks of 20 ms, so the check for
  // events processed during Python does not hang on a single tick.
  QVERIFY(configurePython(answer, tempDirMode, 0.3));
  _server->clearRequests();
  Observations observed;
  const bool result = runSession(*import, Session{action, avatars, clickLinkFirst}, observed);

  QVERIFY2(!observed.timedOut, "the login dialog did not close in time");
  QVERIFY(observed.dialogShown);
  QCOMPARE(observed.windowTitle, QStringLiteral("Connect to your Facebook account"));
  QVERIFY(observed.modal);
  QCOMPARE(observed.size, QSize(600, 600));
  QVERIFY(observed.layoutHoldsConnectWidget);
  // The field is filled whether or not avatars are wanted. When getTempDir raises or returns
  // something other than text, it has to stay empty.
  QCOMPARE(observed.fieldText, tempDirMode == QLatin1String("text") ? _defaultFolder : QString());
  QVERIFY(QApplication::activeModalWidget() == nullptr);

  QList<QByteArray> served;
  for (const LoginTestServer::Request &request : _server->requests())
    served << request.method + ' ' + request.host + request.target.split('?').value(0);
  // value(0) gives an empty array if nothing was served, so the comparison fails cleanly instead
  // of reading past the end.
  QCOMPARE(served.value(0), "GET " + authHost + "/oauth/authorize");
  if (clickLinkFirst) {
    QVERIFY(observed.linkClicks >= 1);
    QVERIFY2(observed.openAfterLinkClick, "a clicked link led to the login-success page");
    // The request straight after the authorisation page must be the login form. Had the web view
    // followed the link, its request would stand in this place.
    QCOMPARE(served.value(1), "POST " + authHost + "/login");
  }
  QCOMPARE(observed.delegationPolicy, int(QWebPage::DelegateAllLinks));

  // For ThisLogin the token is read from the server after the session, so in the row with two
  // logins it is the second one and must differ from the stored earlier token to matter.
  const QString expectedToken = tokenFrom == TokenFrom::ThisLogin      ? _server->lastIssuedToken()
                                : tokenFrom == TokenFrom::EarlierLogin ? earlierToken
                                                                       : QString();
  QCOMPARE(import->accessToken, expectedToken);

  const bool pythonCalled = tokenFrom != TokenFrom::None;
  const QJsonArray calls = recordedCalls();
  QCOMPARE(calls.size(), pythonCalled ? 1 : 0);
  // The result is true only if Python was called and reported success. In the refused row with an
  // earlier token Python runs but answers false, so false is expected there too.
  QCOMPARE(result, pythonCalled && answer);
  // Event processing during scripts is switched on only for the import; the setting must be off
  // again afterwards, whether or not Python was called.
  QVERIFY(!_python->processQtEventsDuringScriptExecution());
  const unsigned nodesBefore = earlierLogin ? 1 : 0;
  if (!pythonCalled) {
    QCOMPARE(graph.numberOfNodes(), nodesBefore);
    return;
  }

  // The folder stays empty with avatars off, even though the field shows one, and also when
  // getTempDir gave no text. In both cases Python still receives a str, not None.
  QString expectedFolder;
  if (avatars == Avatars::TypedFolder)
    expectedFolder = typedFolder;
  else if (avatars == Avatars::DefaultFolder && tempDirMode == QLatin1String("text"))
    expectedFolder = _defaultFolder;
  const QJsonObject call = calls.first().toObject();
  // The addresses show that Python worked on the very graph and progress objects of this test and
  // not on copies.
  QCOMPARE(call.value("graphAddress").toVariant().toULongLong(), quint64(quintptr(&graph)));
  QCOMPARE(call.value("progressAddress").toVariant().toULongLong(), quint64(quintptr(&progress)));
  QCOMPARE(call.value("tokenType").toString(), QStringLiteral("str"));
  QCOMPARE(call.value("token").toString(), expectedToken);
  QCOMPARE(call.value("folderType").toString(), QStringLiteral("str"));
  QCOMPARE(call.value("folder").toString(), expectedFolder);
  // What Python did reached the objects the framework handed over.
  QCOMPARE(graph.numberOfNodes(), nodesBefore + 1);
  QCOMPARE(QString::fromStdString(progress.comment()), QStringLiteral("imported by call 1"));
  QVERIFY2(observed.ticksWhilePythonRuns > 0, "no Qt event was processed while Python ran");
}

void FacebookImportFlowTest::screenshotOfTheLoginDialog() {
  FacebookImport import(nullptr);
  QVERIFY(configurePython(true, QStringLiteral("text"), 0));
  Observations observed;
  QVERIFY(!runSession(import, Session{UserAction::Close, Avatars::DefaultFolder, false}, observed));
  QVERIFY(observed.dialogShown);
  const QImage &shot = observed.screenshot;
  // A grab is measured in device pixels, so at a ratio of 2 the image is 1200 by 1200. Dividing by
  // the ratio brings it back to the widget size of 600 by 600.
  QCOMPARE(shot.size() / shot.devicePixelRatio(), QSize(600, 600));
  QVERIFY(shot.save(QStringLiteral(LOGIN_DIALOG_SCREENSHOT), "PNG"));
  // The web view in the lower part shows the rendered login page, not a blank area.
  QSet<QRgb> colours;
  // Every third pixel in both directions is enough: at 600 by 600 this samples 100 rows of 200
  // pixels. More than two distinct colours are required, which a plain area cannot give.
  for (int y = shot.height() / 2; y < shot.height(); y += 3)
    for (int x = 0; x < shot.width(); x += 3)
      colours.insert(shot.pixel(x, y));
  QVERIFY2(colours.size() > 2, "the login page was not rendered");
}

void FacebookImportFlowTest::untrustedServerIsRefused() {
  // The login view must not talk to a server whose certificate no trusted CA signed.
  QString error;
  QVERIFY2(_server->useCertificate(qEnvironmentVariable("ORVIA_TEST_UNTRUSTED_TLS_CERT"),
                                   qEnvironmentVariable("ORVIA_TEST_UNTRUSTED_TLS_KEY"), &error),
           qPrintable(error));
  // A failing QVERIFY returns from the function at once, so the usual certificate is put back by a
  // guard. Without it the login in realModuleImport would meet the untrusted one.
  const auto restore = qScopeGuard([this] {
    QString ignored;
    _server->useCertificate(qEnvironmentVariable("ORVIA_TEST_TLS_CERT"), qEnvironmentVariable("ORVIA_TEST_TLS_KEY"),
                            &ignored);
  });
  QVERIFY(configurePython(true, QStringLiteral("text"), 0));
  _server->clearRequests();
  FacebookImport import(nullptr);
  Observations observed;
  Session session;
  session.action = UserAction::Close;
  session.expectLoginPage = false;
  const bool result = runSession(import, session, observed);

  QVERIFY(!observed.timedOut);
  QVERIFY(observed.dialogShown);
  QVERIFY(!observed.loginPageLoaded);
  // Together these two checks place the refusal in the TLS handshake: a connection was opened, yet
  // no HTTP request followed, so the authorisation address was never sent.
  QVERIFY2(_server->connections() > 0, "the login view did not even try to connect");
  QCOMPARE(_server->requests().size(), 0);
  QVERIFY(!result);
  QVERIFY(import.accessToken.isEmpty());
  QCOMPARE(recordedCalls().size(), 0);
}

void FacebookImportFlowTest::realModuleImport_data() {
  QTest::addColumn<Avatars>("avatars");
  QTest::newRow("avatars into the module's default folder") << Avatars::DefaultFolder;
  QTest::newRow("no avatars") << Avatars::Off;
}

void FacebookImportFlowTest::realModuleImport() {
  QFETCH(Avatars, avatars);
  // Out with the double: from here on only the plug-in's own search path finds the module.
  std::string done;
  // One expression does three things, as only a single statement can be evaluated: it drops the
  // loaded module, removes the double's folder from sys.path and yields an empty string as item 2
  // of the tuple. The path is walked over a copy because removing entries from the list being
  // walked would skip some. pop has a default, so a second data row does not fail when the entry
  // is missing.
  _python->evalSingleStatementAndGetValue(
      QStringLiteral("(__import__('sys').modules.pop('orvia_facebook', None), "
                     "[__import__('sys').path.remove(p) for p in list(__import__('sys').path) if p == %1], '')[2]")
          .arg(pythonString(QStringLiteral(FACEBOOK_TEST_DOUBLE_DIR))),
      done);
  QCOMPARE(done, std::string());

  // With 120 friends and a page size of 50 the list arrives in three pages of 50, 50 and 20, so
  // the module has to follow the paging to get them all.
  const QJsonArray friends = GraphApiStandIn::friends(120);
  QVERIFY(_graphApi.setScenario(
      QJsonObject{{"account", GraphApiStandIn::account()}, {"friends", friends}, {"page_size", 50}}));
  orv::Graph graph;
  orv::DataSet dataSet;
  orv::PluginProgress progress;
  orv::AlgorithmContext context(&graph, &dataSet, &progress);
  std::unique_ptr<orv::Plugin> plugin(orv::PluginLister::getPluginObject("Facebook Import", &context));
  auto *import = dynamic_cast<FacebookImport *>(plugin.get());
  QVERIFY(import != nullptr);
  Observations observed;
  const bool result = runSession(*import, Session{UserAction::Login, avatars, false}, observed);
  QVERIFY2(!observed.timedOut, "the login dialog did not close in time");
  QVERIFY2(result, progress.error().c_str());
  QCOMPARE(progress.error(), std::string());

  std::string moduleFile;
  _python->evalSingleStatementAndGetValue(QStringLiteral("orvia_facebook.__file__"), moduleFile);
  // Shows that the module in use was loaded from the real module's folder and not from the
  // double's.
  QCOMPARE(QString::fromStdString(moduleFile), QStringLiteral(FACEBOOK_TEST_MODULE_DIR "/orvia_facebook/__init__.py"));
  // The default folder is expected below TMPDIR, with the numeric user id in its name.
  const QString tempDir =
      QDir(qEnvironmentVariable("TMPDIR")).filePath(QStringLiteral("orvia-facebook-%1").arg(::getuid()));
  QCOMPARE(observed.fieldText, tempDir);

  // The graph holds the served people, the account first.
  QCOMPARE(graph.numberOfNodes(), unsigned(friends.size() + 1));
  QCOMPARE(graph.numberOfEdges(), unsigned(friends.size()));
  QCOMPARE(QString::fromStdString(graph.nodeProperty(0, "name")), GraphApiStandIn::account().value("name").toString());
  // Node 0 is the account, so friend i is node i + 1, and edge i points to that node. For 120
  // friends this gives 121 nodes and 120 edges.
  for (int i = 0; i < friends.size(); ++i) {
    const unsigned node = unsigned(i + 1);
    const QJsonObject person = friends[i].toObject();
    QCOMPARE(QString::fromStdString(graph.nodeProperty(node, "id")), person.value("id").toString());
    QCOMPARE(QString::fromStdString(graph.nodeLabel(node)), person.value("name").toString());
    QCOMPARE(graph.target(unsigned(i)), node);
    const QString avatar = QString::fromStdString(graph.nodeProperty(node, "avatar"));
    if (avatars == Avatars::Off) {
      QCOMPARE(avatar, QString());
    } else {
      QCOMPARE(avatar, QDir(tempDir).filePath(person.value("id").toString() + ".jpg"));
      // Decoding the file as JPEG shows that a complete picture was stored, which checking for its
      // existence would not.
      QVERIFY2(!QImage(avatar, "JPEG").isNull(), qPrintable(avatar));
    }
  }
  // The token the login server issued reached the API as the bearer, and only there.
  const QByteArray hash =
      QCryptographicHash::hash("Bearer " + _server->lastIssuedToken().toLatin1(), QCryptographicHash::Sha256).toHex();
  int apiRequests = 0;
  for (const QJsonObject &request : _graphApi.requests()) {
    // The colon ends the host name, so a longer name that merely begins with the API host does not
    // count as the API.
    const bool toApi = request.value("host").toString().startsWith(GraphApiStandIn::apiHost() + ':');
    apiRequests += toApi ? 1 : 0;
    if (toApi)
      QCOMPARE(request.value("authorization_sha256").toString().toLatin1(), hash);
    else
      QVERIFY(request.value("authorization_sha256").isNull());
  }
  // With avatars off there are 4 requests: one plus the three pages of friends. With avatars on,
  // one more for each of the 121 people makes 125.
  QCOMPARE(apiRequests, 1 + 3 + (avatars == Avatars::Off ? 0 : friends.size() + 1));
  // The progress comment is visible to the user, so the token must not appear in it.
  QVERIFY(!QString::fromStdString(progress.comment()).contains(_server->lastIssuedToken()));
}

QTEST_MAIN(FacebookImportFlowTest)

#include "tst_facebookimportflow.moc"
