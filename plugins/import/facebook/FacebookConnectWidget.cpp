/*
 * Runs the avatar controls of the login panel: the checkbox enables the folder field and its
 * browse button, and the folder is handed out only while the box is checked.
 */
#include "FacebookConnectWidget.h"

#include "ui_FacebookConnectWidget.h"

#include <QFileDialog>

#include <orv/Text.h>

FacebookConnectWidget::FacebookConnectWidget(QWidget *parent) : QWidget(parent), _ui(new Ui::FacebookConnectWidget) {
  _ui->setupUi(this);
  // toggled fires only when the state changes, so the controls' first enabled state comes from the
  // form.
  connect(_ui->avatarsCB, SIGNAL(toggled(bool)), this, SLOT(activateDownloadPath(bool)));
  connect(_ui->browseButton, SIGNAL(clicked()), this, SLOT(pickDirectory()));
}

FacebookConnectWidget::~FacebookConnectWidget() { delete _ui; }

void FacebookConnectWidget::pickDirectory() {
  // A cancelled chooser answers an empty path, which empties the field on purpose.
  const QString directory = QFileDialog::getExistingDirectory(
      this, tr("Select a directory in which to download avatars"), QStringLiteral("."),
      QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
  _ui->downloadPath->setText(directory);
}

void FacebookConnectWidget::activateDownloadPath(bool activate) {
  _ui->browseButton->setEnabled(activate);
  _ui->downloadPath->setEnabled(activate);
}

std::string FacebookConnectWidget::getAvatarsDlPath() const {
  // The field keeps its text while the box is off, so the box decides, not the text.
  if (!_ui->avatarsCB->isChecked())
    return std::string();
  return orv::toFrameworkText(_ui->downloadPath->text());
}
