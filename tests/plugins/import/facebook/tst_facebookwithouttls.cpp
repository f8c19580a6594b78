// The import on a Qt whose TLS support cannot load (OpenSSL replaced by empty
// stand-ins through LD_LIBRARY_PATH): one message box, then false.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSslSocket>
#include <QTimer>
#include <QtTest>

#include <dlfcn.h>

#include <memory>

#include <orv/PluginLister.h>

#include "FacebookConnectWidget.h"
#include "FacebookImport.h"

// Runs the real import and answers its message box from a timer, since importGraph() does not
// return while the box is open. The timer notes what it saw, and the checks follow after the
// return.
class FacebookWithoutTlsTest : public QObject {
  Q_OBJECT

private slots:
  void initTestCase();
  void showsOneMessageBoxAndReturnsFalse();
};

void FacebookWithoutTlsTest::initTestCase() {
  // Without this the import would go on to the network.
  QVERIFY2(!QSslSocket::supportsSsl(), "Qt loaded a working OpenSSL; check LD_LIBRARY_PATH of this test");
}

void FacebookWithoutTlsTest::showsOneMessageBoxAndReturnsFalse() {
  std::unique_ptr<orv::Plugin> plugin(orv::PluginLister::getPluginObject("Facebook Import", nullptr));
  auto *import = dynamic_cast<FacebookImport *>(plugin.get());
  QVERIFY(import != nullptr);

  // A QPointer turns null when its widget is deleted. A second box at the same address would
  // therefore still count as new.
  QList<QPointer<QWidget>> modalsSeen;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  // A non-null start value that is never dereferenced. The null check at the end can pass only if
  // a box was really read.
  QWidget *parent = reinterpret_cast<QWidget *>(1);
  bool loginPanelSeen = false;
  QElapsedTimer clock;
  clock.start();
  QTimer poll;
  connect(&poll, &QTimer::timeout, this, [&] {
    for (QWidget *widget : QApplication::allWidgets())
      loginPanelSeen = loginPanelSeen || qobject_cast<FacebookConnectWidget *>(widget) != nullptr;
    QWidget *modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) {
      // With no modal window in sight, polling stops once ten seconds have passed since the clock
      // started.
      if (clock.hasExpired(10000))
        poll.stop();
      return;
    }
    if (!modalsSeen.contains(modal))
      modalsSeen << modal;
    auto *box = qobject_cast<QMessageBox *>(modal);
    // Any other modal window is closed so the import can go on, but it is already in modalsSeen
    // and so spoils the expected count of 1.
    if (box == nullptr) {
      modal->close();
      return;
    }
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    buttons = box->standardButtons();
    parent = box->parentWidget();
    // The click ends the box and lets importGraph() return, so everything is read from the box
    // before it.
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  // Must start before importGraph(), because the timer fires from the event loop that the open box
  // runs.
  poll.start(20);
  const bool result = import->importGraph();
  poll.stop();

  QVERIFY(!result);
  QCOMPARE(modalsSeen.size(), 1);
  QCOMPARE(title, QStringLiteral("SSL Error"));
  QCOMPARE(text, QStringLiteral("Qt seems to miss SSL support, required for Facebook authentification.If you are on "
                                "Windows platform, you can try to download the Win32 OpenSSL binaries from ") +
                     QStringLiteral(ORVIA_OPENSSL_DOWNLOAD_URL) +
                     QStringLiteral(", install them, and it should solve the issue"));
  QCOMPARE(icon, QMessageBox::Critical);
  QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  QVERIFY(parent == nullptr);
  QVERIFY(!loginPanelSeen);
  QVERIFY(import->accessToken.isEmpty());
  // The Python interpreter was never started (libpython is loaded, being linked in).
  using IsInitialized = int (*)();
  // Looked up at run time among the libraries already loaded. Py_IsInitialized may be called
  // before the interpreter is started.
  auto pyIsInitialized = reinterpret_cast<IsInitialized>(dlsym(RTLD_DEFAULT, "Py_IsInitialized"));
  QVERIFY(pyIsInitialized != nullptr);
  QCOMPARE(pyIsInitialized(), 0);
}

QTEST_MAIN(FacebookWithoutTlsTest)

#include "tst_facebookwithouttls.moc"
