// The login panel built from its Designer form: structure, texts, the avatars
// switch and the directory chooser.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebView>
#include <QtTest>

#include <functional>

#include "FacebookConnectWidget.h"
#include "WidgetInput.h"
#include "ui_FacebookConnectWidget.h"

namespace {

QString parentName(const QObject *object) {
  return object->parent() ? object->parent()->objectName() : QStringLiteral("<none>");
}

// Answers the next modal dialog from inside its own event loop, then lets the caller inspect it.
class ModalDialogAnswerer : public QObject {
public:
  // Must exist before the click that opens the dialog. That click blocks in the dialog's nested
  // event loop, where this 20 ms timer keeps firing and so gets control while the caller waits.
  explicit ModalDialogAnswerer(std::function<void(QDialog *)> answer) : _answer(std::move(answer)) {
    connect(&_timer, &QTimer::timeout, this, &ModalDialogAnswerer::poll);
    _timer.start(20);
    _started.start();
  }
  bool answered() const { return _answered; }

private:
  void poll() {
    auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
    if (dialog != nullptr && dialog->isVisible()) {
      // Stopped before the answer runs, because an answer that processes events could otherwise
      // let the timer call poll() again on the same dialog.
      _timer.stop();
      _answered = true;
      _answer(dialog);
      // Whatever the answer did, the chooser must not stay open.
      if (dialog->isVisible())
        dialog->reject();
    } else if (_started.hasExpired(10000)) {
      // After 10 seconds without a dialog the polling ends and _answered stays false, which the
      // caller has to check.
      _timer.stop();
    }
  }

  std::function<void(QDialog *)> _answer;
  QTimer _timer;
  QElapsedTimer _started;
  bool _answered = false;
};

} // namespace

// Tests that need the panel build their own on the stack, so no widget state passes from one row
// to the next. The current directory is process-wide, so directoryChooser() has to put it back
// itself.
class FacebookConnectWidgetTest : public QObject {
  Q_OBJECT

private slots:
  void formObjects_data();
  void formObjects();
  void texts_data();
  void texts();
  void layoutOrder();
  void layoutReadsTopToBottom();
  void metaObject();
  void presetObjectNameIsKept();
  void downloadSwitch_data();
  void downloadSwitch();
  void directoryChooser_data();
  void directoryChooser();
};

// One row per object of the form. The enabled column counts for widgets only: the layout rows
// carry true, but formObjects() never compares it. The two false rows are the controls that stay
// disabled until the check box is ticked.
void FacebookConnectWidgetTest::formObjects_data() {
  QTest::addColumn<QString>("member");
  QTest::addColumn<QByteArray>("className");
  QTest::addColumn<QString>("parent");
  QTest::addColumn<bool>("enabled");

  QTest::newRow("verticalLayout_2") << "verticalLayout_2" << QByteArray("QVBoxLayout") << "FacebookConnectWidget"
                                    << true;
  QTest::newRow("groupBox") << "groupBox" << QByteArray("QGroupBox") << "FacebookConnectWidget" << true;
  QTest::newRow("verticalLayout") << "verticalLayout" << QByteArray("QVBoxLayout") << "groupBox" << true;
  QTest::newRow("avatarsCB") << "avatarsCB" << QByteArray("QCheckBox") << "groupBox" << true;
  // Created without parent, then adopted when it joins verticalLayout.
  QTest::newRow("horizontalLayout") << "horizontalLayout" << QByteArray("QHBoxLayout") << "verticalLayout" << true;
  QTest::newRow("browseButton") << "browseButton" << QByteArray("QPushButton") << "groupBox" << false;
  QTest::newRow("downloadPath") << "downloadPath" << QByteArray("QLineEdit") << "groupBox" << false;
  QTest::newRow("webView") << "webView" << QByteArray("QWebView") << "FacebookConnectWidget" << true;
}

void FacebookConnectWidgetTest::formObjects() {
  QFETCH(QString, member);
  QFETCH(QByteArray, className);
  QFETCH(QString, parent);
  QFETCH(bool, enabled);

  FacebookConnectWidget widget;
  Ui::FacebookConnectWidget *ui = widget._ui;
  QVERIFY(ui != nullptr);
  // Maps each row's name to the pointer held by the form. A name absent here gives a null pointer
  // from value(), which the next check reports.
  const QHash<QString, QObject *> members{
      {"verticalLayout_2", ui->verticalLayout_2}, {"groupBox", ui->groupBox},
      {"verticalLayout", ui->verticalLayout},     {"avatarsCB", ui->avatarsCB},
      {"horizontalLayout", ui->horizontalLayout}, {"browseButton", ui->browseButton},
      {"downloadPath", ui->downloadPath},         {"webView", ui->webView}};
  QObject *object = members.value(member);
  QVERIFY(object != nullptr);
  QCOMPARE(object->objectName(), member);
  QCOMPARE(QByteArray(object->metaObject()->className()), className);
  QCOMPARE(parentName(object), parent);
  // Exactly one object of that name below the widget: the form object points into the tree.
  const QList<QObject *> named = widget.findChildren<QObject *>(member);
  // The count is checked first, since first() must not be called on an empty list.
  QCOMPARE(named.size(), 1);
  QCOMPARE(named.first(), object);
  // Layouts are QObjects but not QWidgets, so the cast gives null for them and the enabled check
  // is skipped.
  if (auto *child = qobject_cast<QWidget *>(object))
    QCOMPARE(child->isEnabled(), enabled);
}

// All values are compared as strings, so one pair of columns serves texts, numbers and sizes: an
// unchecked box is "0" and the initial size is "614x524".
void FacebookConnectWidgetTest::texts_data() {
  QTest::addColumn<QString>("what");
  QTest::addColumn<QString>("expected");

  QTest::newRow("widget object name") << "objectName"
                                      << "FacebookConnectWidget";
  QTest::newRow("window title") << "windowTitle"
                                << "Form";
  QTest::newRow("group box title") << "groupBox"
                                   << "Options :";
  QTest::newRow("check box text") << "avatarsCB"
                                  << "Download avatars :";
  QTest::newRow("button text") << "browseButton"
                               << "To :";
  QTest::newRow("folder field") << "downloadPath"
                                << "";
  QTest::newRow("browser page") << "webView"
                                << "about:blank";
  // texts() never shows the widget, so this is the size set during construction, before a window
  // manager could change it.
  QTest::newRow("initial size") << "size"
                                << "614x524";
  QTest::newRow("check box unchecked") << "checkState"
                                       << "0";
  QTest::newRow("folder field is editable") << "readOnly"
                                            << "0";
  QTest::newRow("no parent") << "parent"
                             << "<none>";
}

void FacebookConnectWidgetTest::texts() {
  QFETCH(QString, what);
  QFETCH(QString, expected);

  FacebookConnectWidget widget;
  const Ui::FacebookConnectWidget *ui = widget._ui;
  // The readers capture the local widget and form by reference, so they are valid only inside this
  // function. Just the one named by the row is called.
  const QHash<QString, std::function<QString()>> read{
      {"objectName", [&] { return widget.objectName(); }},
      {"windowTitle", [&] { return widget.windowTitle(); }},
      {"groupBox", [&] { return ui->groupBox->title(); }},
      {"avatarsCB", [&] { return ui->avatarsCB->text(); }},
      {"browseButton", [&] { return ui->browseButton->text(); }},
      {"downloadPath", [&] { return ui->downloadPath->text(); }},
      {"webView", [&] { return ui->webView->url().toString(); }},
      {"size", [&] { return QStringLiteral("%1x%2").arg(widget.width()).arg(widget.height()); }},
      {"checkState", [&] { return QString::number(ui->avatarsCB->checkState()); }},
      {"readOnly", [&] { return QString::number(ui->downloadPath->isReadOnly()); }},
      {"parent", [&] { return parentName(&widget); }}};
  // An unknown key would yield an empty std::function, and calling that throws instead of failing
  // the test cleanly.
  QVERIFY(read.contains(what));
  QCOMPARE(read.value(what)(), expected);
}

void FacebookConnectWidgetTest::layoutOrder() {
  FacebookConnectWidget widget;
  const Ui::FacebookConnectWidget *ui = widget._ui;
  QCOMPARE(widget.layout(), ui->verticalLayout_2);
  QCOMPARE(ui->groupBox->layout(), ui->verticalLayout);
  QCOMPARE(ui->verticalLayout_2->contentsMargins(), QMargins(0, 0, 0, 0));

  // Each pair holds a layout and its direct contents in order. The nested horizontalLayout appears
  // twice: as content of verticalLayout, then as a layout of its own.
  const QList<QPair<QBoxLayout *, QList<QObject *>>> expected{
      {ui->verticalLayout_2, {ui->groupBox, ui->webView}},
      {ui->verticalLayout, {ui->avatarsCB, ui->horizontalLayout}},
      {ui->horizontalLayout, {ui->browseButton, ui->downloadPath}}};
  for (const auto &layout : expected) {
    // Equal counts keep the at(i) below within range.
    QCOMPARE(layout.first->count(), layout.second.size());
    for (int i = 0; i < layout.first->count(); ++i) {
      QLayoutItem *item = layout.first->itemAt(i);
      // An item holds either a widget or a nested layout. A spacer would give null for both and
      // fail the comparison, so an extra spacer is noticed too.
      QObject *content = item->widget() ? static_cast<QObject *>(item->widget()) : item->layout();
      QCOMPARE(content, layout.second.at(i));
      QCOMPARE(layout.first->stretch(i), 0);
      QCOMPARE(item->alignment(), Qt::Alignment());
    }
  }
}

// Positions are read only after the window is exposed, because the layouts have not settled the
// children's geometry before that.
void FacebookConnectWidgetTest::layoutReadsTopToBottom() {
  FacebookConnectWidget widget;
  const Ui::FacebookConnectWidget *ui = widget._ui;
  widget.show();
  QVERIFY(QTest::qWaitForWindowExposed(&widget));
  // The controls sit inside the group box, so their own positions are relative to it. Mapping them
  // to the panel gives all rectangles one origin.
  const auto inWidget = [&widget](QWidget *child) { return QRect(child->mapTo(&widget, QPoint(0, 0)), child->size()); };
  // QRect::bottom() is top + height - 1, so a strict comparison still allows touching neighbours:
  // a box at y 0 with height 10 has bottom 9, and the next may start at 10.
  QVERIFY(inWidget(ui->groupBox).bottom() < inWidget(ui->webView).top());
  QVERIFY(inWidget(ui->avatarsCB).bottom() < inWidget(ui->browseButton).top());
  QVERIFY(inWidget(ui->browseButton).right() < inWidget(ui->downloadPath).left());
  QCOMPARE(inWidget(ui->browseButton).center().y(), inWidget(ui->downloadPath).center().y());
  // The browser takes the rest of the widget.
  QCOMPARE(inWidget(ui->webView).bottom(), widget.height() - 1);
  QVERIFY(ui->webView->height() > ui->groupBox->height());
}

void FacebookConnectWidgetTest::metaObject() {
  const QMetaObject &meta = FacebookConnectWidget::staticMetaObject;
  QCOMPARE(meta.className(), "FacebookConnectWidget");
  QCOMPARE(meta.superClass(), &QWidget::staticMetaObject);
  QStringList ownMethods;
  // Starting at methodOffset() leaves out what QWidget and QObject contribute. As every remaining
  // method must be a public slot, adding a signal to the panel fails here.
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
    const QMetaMethod method = meta.method(i);
    QCOMPARE(method.methodType(), QMetaMethod::Slot);
    QCOMPARE(method.access(), QMetaMethod::Public);
    // Signature, a space, then the parameter names. pickDirectory() has no parameters, hence the
    // trailing space in its expected text.
    ownMethods << QString::fromLatin1(method.methodSignature() + ' ' + method.parameterNames().join(','));
  }
  QCOMPARE(ownMethods, QStringList({"pickDirectory() ", "activateDownloadPath(bool) activate"}));
}

// The generated setupUi() names its host only if the host has no name yet. A plain QWidget serves
// as host, so the form is tested without the panel class.
void FacebookConnectWidgetTest::presetObjectNameIsKept() {
  QWidget host;
  host.setObjectName(QStringLiteral("loginPanel"));
  Ui::FacebookConnectWidget form;
  form.setupUi(&host);
  QCOMPARE(host.objectName(), QStringLiteral("loginPanel"));
  QCOMPARE(form.webView->parentWidget(), &host);
}

// Steps run in order: "click" and "check" act on the check box, "clear" and "type:" on the field.
// In each row the expected path equals the field text while the box is checked and is empty
// otherwise; unchecking leaves the text alone.
void FacebookConnectWidgetTest::downloadSwitch_data() {
  QTest::addColumn<QString>("defaultFolder");
  QTest::addColumn<QStringList>("steps");
  QTest::addColumn<bool>("checked");
  QTest::addColumn<QString>("fieldText");
  QTest::addColumn<QString>("avatarsPath");

  const QString folder = QStringLiteral("/tmp/orvia avatars");
  QTest::newRow("fresh, default folder written") << folder << QStringList() << false << folder << "";
  QTest::newRow("checked by the user") << folder << QStringList{"click"} << true << folder << folder;
  QTest::newRow("checked, then unchecked: the text stays")
      << folder << QStringList{"click", "click"} << false << folder << "";
  // setChecked() emits toggled() but not clicked(), so this row fails if the panel reacts to real
  // clicks only.
  QTest::newRow("checked by code") << folder << QStringList{"check"} << true << folder << folder;
  QTest::newRow("checked with an empty field") << "" << QStringList{"click"} << true << ""
                                               << "";
  QTest::newRow("typed by hand, spaces and accents kept")
      << folder << QStringList{"click", "clear", "type:  Bilder/Freunde été  "} << true << "  Bilder/Freunde été  "
      << "  Bilder/Freunde été  ";
  QTest::newRow("typed, then switched off")
      << folder << QStringList{"click", "clear", "type:/srv/pics", "click"} << false << "/srv/pics"
      << "";
}

void FacebookConnectWidgetTest::downloadSwitch() {
  QFETCH(QString, defaultFolder);
  QFETCH(QStringList, steps);
  QFETCH(bool, checked);
  QFETCH(QString, fieldText);
  QFETCH(QString, avatarsPath);

  FacebookConnectWidget widget;
  const Ui::FacebookConnectWidget *ui = widget._ui;
  // Replaces whatever the constructor put there, so the rows do not depend on the machine's
  // default folder. setText() also works on a disabled field.
  ui->downloadPath->setText(defaultFolder);
  widget.show();
  QVERIFY(QTest::qWaitForWindowExposed(&widget));
  for (const QString &step : steps) {
    // The click lands 4 pixels from the left edge, on the indicator, because the middle of a wide
    // check box may lie outside its clickable area. A "type:" step needs the box checked before
    // it, since a disabled field drops key events. mid(5) cuts the prefix: "type:/srv/pics" types
    // "/srv/pics".
    if (step == QLatin1String("click"))
      QTest::mouseClick(ui->avatarsCB, Qt::LeftButton, Qt::NoModifier, QPoint(4, ui->avatarsCB->height() / 2));
    else if (step == QLatin1String("check"))
      ui->avatarsCB->setChecked(true);
    else if (step == QLatin1String("clear"))
      ui->downloadPath->clear();
    else if (step.startsWith(QLatin1String("type:")))
      typeText(ui->downloadPath, step.mid(5));
  }
  QCOMPARE(ui->avatarsCB->isChecked(), checked);
  QCOMPARE(ui->browseButton->isEnabled(), checked);
  QCOMPARE(ui->downloadPath->isEnabled(), checked);
  QCOMPARE(ui->downloadPath->text(), fieldText);
  // The path is decoded as UTF-8 with its explicit length, so accents and spaces at either end are
  // compared exactly.
  const std::string path = widget.getAvatarsDlPath();
  QCOMPARE(QString::fromUtf8(path.data(), int(path.size())), avatarsPath);
}

// An empty choice stands for cancelling the chooser.
void FacebookConnectWidgetTest::directoryChooser_data() {
  QTest::addColumn<QString>("choice");
  QTest::addColumn<QString>("expectedRelative");

  QTest::newRow("a folder") << "alpha"
                            << "alpha";
  QTest::newRow("a folder with a space") << "with space"
                                         << "with space";
  QTest::newRow("a link to a folder stays unresolved") << "link to alpha"
                                                       << "link to alpha";
  QTest::newRow("cancel empties the field") << ""
                                            << "";
}

void FacebookConnectWidgetTest::directoryChooser() {
  QFETCH(QString, choice);
  QFETCH(QString, expectedRelative);

  QTemporaryDir root;
  QVERIFY(root.isValid());
  const QDir rootDir(root.path());
  QVERIFY(rootDir.mkdir(QStringLiteral("alpha")));
  QVERIFY(rootDir.mkdir(QStringLiteral("with space")));
  // The first argument is the target, the second the link to create.
  QVERIFY(QFile::link(rootDir.filePath(QStringLiteral("alpha")), rootDir.filePath(QStringLiteral("link to alpha"))));
  // The chooser is expected to start in the current directory, so the test moves into its own
  // folder and remembers the old one.
  const QString previousCurrent = QDir::currentPath();
  QVERIFY(QDir::setCurrent(root.path()));

  FacebookConnectWidget widget;
  const Ui::FacebookConnectWidget *ui = widget._ui;
  // A value that must disappear: without it the cancel row could not tell an emptied field from an
  // untouched one.
  ui->downloadPath->setText(QStringLiteral("/earlier/choice"));
  widget.show();
  QVERIFY(QTest::qWaitForWindowExposed(&widget));
  QTest::mouseClick(ui->avatarsCB, Qt::LeftButton, Qt::NoModifier, QPoint(4, ui->avatarsCB->height() / 2));
  QVERIFY(ui->browseButton->isEnabled());

  // Copied out while the chooser is open, as the dialog may be gone once the click returns.
  QString caption;
  QString startDirectory;
  QFileDialog::Options options;
  QWidget *chooserParent = nullptr;
  ModalDialogAnswerer answerer([&](QDialog *dialog) {
    // With another kind of dialog nothing is recorded; poll() rejects it and the caption check
    // below fails.
    auto *chooser = qobject_cast<QFileDialog *>(dialog);
    if (chooser == nullptr)
      return;
    caption = chooser->windowTitle();
    startDirectory = chooser->directory().absolutePath();
    options = chooser->options();
    chooserParent = chooser->parentWidget();
    if (choice.isEmpty()) {
      chooser->reject();
    } else {
      // As a user double-clicking into the folder, then pressing Choose.
      chooser->setDirectory(rootDir.filePath(choice));
      // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
      // file dialog's own version still runs.
      static_cast<QDialog *>(chooser)->accept();
    }
  });
  QTest::mouseClick(ui->browseButton, Qt::LeftButton);
  // Restored before the checks, because a failing check leaves the function at once.
  QDir::setCurrent(previousCurrent);

  QVERIFY(answerer.answered());
  QCOMPARE(caption, QStringLiteral("Select a directory in which to download avatars"));
  QCOMPARE(QDir(startDirectory).canonicalPath(), QDir(root.path()).canonicalPath());
  QVERIFY(options.testFlag(QFileDialog::ShowDirsOnly));
  QVERIFY(options.testFlag(QFileDialog::DontResolveSymlinks));
  // DontUseNativeDialog is masked out, so it may be set or not; beyond it exactly the two expected
  // options are allowed.
  QCOMPARE(options & ~QFileDialog::Options(QFileDialog::DontUseNativeDialog),
           QFileDialog::Options(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks));
  QCOMPARE(chooserParent, static_cast<QWidget *>(&widget));

  const QString expected = expectedRelative.isEmpty() ? QString() : rootDir.filePath(expectedRelative);
  // Compared through the canonical root: the temporary folder itself may sit behind a link.
  const QString shown = ui->downloadPath->text();
  if (expected.isEmpty()) {
    QCOMPARE(shown, QString());
  } else {
    // Name and parent folder are compared separately. Canonicalising the whole path would turn
    // "link to alpha" into "alpha" and hide a resolved link.
    QCOMPARE(QFileInfo(shown).fileName(), expectedRelative);
    QCOMPARE(QFileInfo(shown).dir().canonicalPath(), rootDir.canonicalPath());
  }
  // The box is still checked, so the getter must return just what the field shows, including
  // nothing after a cancel.
  const std::string path = widget.getAvatarsDlPath();
  QCOMPARE(QString::fromUtf8(path.data(), int(path.size())), shown);
}

// Supplies main() with a QApplication. The moc include below is needed because the Q_OBJECT class
// is defined in this source file.
QTEST_MAIN(FacebookConnectWidgetTest)

#include "tst_facebookconnectwidget.moc"
