// Static initialisation order matters here: the category constants, then the
// authorisation URL, then the factory, whose construction registers the plug-in
// and may have the framework create an object at once.
#include <orv/Categories.h>

#include "FacebookImport.h"

#include "FacebookConnectWidget.h"
#include "ui_FacebookConnectWidget.h"

#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSslSocket>
#include <QVBoxLayout>
#include <QWebPage>
#include <QWebView>

#include <dlfcn.h>

#include <cstdio>
#include <memory>

#include <orv/Plugin.h>
#include <orv/PluginLister.h>
#include <orv/PythonInterpreter.h>
#include <orv/Text.h>

static const QUrl facebookAuthUrl =
    QUrl::fromEncoded("https://" ORVIA_FACEBOOK_AUTH_HOST "/oauth/authorize"
                      "?scope="
                      "user_photos%2Cads_management%2Cuser_notes%2Cuser_relationships%2Cuser_religion_politics%2C"
                      "user_education_history%2Cuser_activities%2Cuser_online_presence%2Cuser_status%2C"
                      "user_photo_video_tags%2Cuser_location%2Cuser_checkins%2Cuser_likes%2Cread_mailbox%2C"
                      "xmpp_login%2Cread_friendlists%2Cread_requests%2Cuser_events%2Cuser_groups%2Cuser_website%2C"
                      "user_birthday%2Cuser_relationship_details%2Cuser_videos%2Cemail%2Cread_stream%2C"
                      "read_insights%2Cuser_interests%2Cuser_about_me%2Cuser_hometown%2Cuser_work_history%2C"
                      "friends_hometown%2Cfriends_online_presence%2Cfriends_location%2Cfriends_checkins%2C"
                      "friends_groups%2Cfriends_website%2Cfriends_relationships%2Cfriends_events%2C"
                      "friends_about_me%2Cfriends_likes%2Cfriends_interests%2Cfriends_religion_politics%2C"
                      "friends_videos%2Cfriends_birthday%2Cfriends_photos%2Cfriends_work_history%2C"
                      "friends_status%2Cfriends_activities%2Cfriends_photo_video_tags%2Cfriends_notes%2C"
                      "friends_relationship_details%2Cfriends_education_history%2Cmanage_friendlists%2C"
                      "rsvp_event%2Ccreate_event%2Cpublish_stream%2Coffline_access%2Cpublish_checkins%2Csms%2C"
                      "manage_pages"
                      // /me/friends answers nothing without this one; the older names keep their order.
                      "%2Cuser_friends"
                      "&redirect_uri=https%3A%2F%2F" ORVIA_FACEBOOK_WEB_HOST "%2Fconnect%2Flogin_success.html"
                      "&type=user_agent"
                      "&client_id=" ORVIA_FACEBOOK_APP_ID);

// The page the service redirects to once the user has logged in; redirect_uri above names it too.
static const QLatin1String loginSuccessPath("/connect/login_success.html");
static const QLatin1String loginSuccessUrl("https://" ORVIA_FACEBOOK_WEB_HOST "/connect/login_success.html");

extern "C" {
FacebookImportFactory FacebookImportFactoryInitializer;
}

// The orvia_facebook module travels with the plug-in: python/ beside this library,
// wherever the library was unpacked or installed.
static QString moduleFolder() {
  Dl_info info;
  if (dladdr(static_cast<void *>(&FacebookImportFactoryInitializer), &info) == 0 || info.dli_fname == nullptr)
    return QString();
  return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath() + QStringLiteral("/python");
}

FacebookImportFactory::FacebookImportFactory() { orv::PluginLister::registerPlugin(this); }

orv::Plugin *FacebookImportFactory::createPluginObject(orv::PluginContext *context) {
  return new FacebookImport(context);
}

FacebookImport::FacebookImport(const orv::PluginContext *context) : QObject(nullptr), orv::ImportModule(context) {}

FacebookImport::~FacebookImport() = default;

std::string FacebookImport::icon() const { return ":/orvia/facebook/facebook-logo.jpg"; }
std::string FacebookImport::name() const { return "Facebook Import"; }
std::string FacebookImport::group() const { return "Social networks"; }
std::string FacebookImport::author() const { return ORVIA_FACEBOOK_AUTHOR; }
std::string FacebookImport::date() const { return "19/01/2013"; }
std::string FacebookImport::info() const { return "Import the social network from a Facebook account."; }
std::string FacebookImport::release() const { return "1.0"; }
std::string FacebookImport::orviaRelease() const { return ORV_ORVIA_RELEASE; }

// The interpreter only holds what went wrong; the import shows it where a traceback is looked for.
static void reportPythonFailure(const orv::PythonInterpreter *python) {
  const QString error = python->errorString();
  if (!error.isEmpty())
    std::fprintf(stderr, "orvia-python: %s\n", error.toUtf8().constData());
}

bool FacebookImport::importGraph() {
  // The dialog below needs a widget application, not just any Qt application object.
  if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr)
    return false;

  if (!QSslSocket::supportsSsl()) {
    QMessageBox::critical(nullptr, tr("SSL Error"),
                          tr("Qt seems to miss SSL support, required for Facebook authentification."
                             "If you are on Windows platform, you can try to download the Win32 "
                             "OpenSSL binaries from %1, install them, and it should solve the issue")
                              .arg(QStringLiteral(ORVIA_OPENSSL_DOWNLOAD_URL)),
                          QMessageBox::Ok, QMessageBox::NoButton);
    return false;
  }

  std::unique_ptr<QDialog> dialog(new QDialog);
  dialog->setWindowTitle(tr("Connect to your Facebook account"));
  QVBoxLayout *layout = new QVBoxLayout;
  FacebookConnectWidget *fbcw = new FacebookConnectWidget;
  QWebView *webView = fbcw->_ui->webView;

  orv::PythonInterpreter *python = orv::PythonInterpreter::getInstance();
  // At the end: folders named in ORVIA_PYTHON_PATH still come first.
  python->addModuleSearchPath(moduleFolder(), false);
  std::string tmpDir;
  if (!python->importModule(QStringLiteral("orvia_facebook")))
    reportPythonFailure(python);
  if (!python->evalSingleStatementAndGetValue(QStringLiteral("orvia_facebook.getTempDir()"), tmpDir))
    reportPythonFailure(python);
  fbcw->_ui->downloadPath->setText(orv::fromFrameworkText(tmpDir.c_str()));

  webView->setUrl(facebookAuthUrl);
  // Links clicked inside the service's pages are not followed; forms and redirects still are.
  webView->page()->setLinkDelegationPolicy(QWebPage::DelegateAllLinks);

  connect(webView, SIGNAL(urlChanged(const QUrl &)), this, SLOT(urlChanged(const QUrl &)));
  connect(this, SIGNAL(authentificationDone()), dialog.get(), SLOT(accept()));

  layout->addWidget(fbcw);
  dialog->setLayout(layout);
  dialog->setModal(true);
  dialog->resize(600, 600);
  dialog->exec();

  bool ret = false;
  if (!accessToken.isEmpty()) {
    python->setProcessQtEventsDuringScriptExecution(true);
    const std::string avatarsFolder = fbcw->getAvatarsDlPath();
    const std::string token = orv::toFrameworkText(accessToken);
    ret = python->callFunctionFourParams(QStringLiteral("orvia_facebook"), QStringLiteral("importFacebookGraph"), graph,
                                         token, pluginProgress, avatarsFolder);
    if (!ret)
      reportPythonFailure(python);
    python->setProcessQtEventsDuringScriptExecution(false);
  }
  return ret;
}

void FacebookImport::urlChanged(const QUrl &url) {
  const QString tokenStr = QStringLiteral("access_token");
  const QString urlStr = url.toString();
  // The prefix alone also admits longer paths such as "login_success.html.evil"
  // or ".../login_success.html/../../elsewhere", pages that are not the success page.
  if (!urlStr.startsWith(loginSuccessUrl) || url.path() != loginSuccessPath)
    return;

  const int pos = urlStr.indexOf(tokenStr);
  const int pos2 = urlStr.indexOf(QLatin1String("&expires_in"));
  if (pos != -1) {
    const int start = pos + tokenStr.length() + 1;
    // A missing or earlier "&expires_in" gives a negative length: the token runs to the end.
    accessToken = urlStr.mid(start, pos2 - start);
  }
  emit authentificationDone();
}
