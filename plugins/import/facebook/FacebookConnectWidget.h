#ifndef FACEBOOKCONNECTWIDGET_H
#define FACEBOOKCONNECTWIDGET_H

#include <QWidget>

#include <string>

#include <orv/OrviaExport.h>

namespace Ui {
class FacebookConnectWidget;
}

// The login panel: avatar download options above the embedded browser.
class ORV_EXPORT FacebookConnectWidget : public QWidget {
  Q_OBJECT

public:
  explicit FacebookConnectWidget(QWidget *parent = nullptr);
  ~FacebookConnectWidget() override;

  // The folder to download avatars into, or an empty string when the download is off.
  std::string getAvatarsDlPath() const;

  // Owned; public so that the import flow can reach the browser and the folder field.
  Ui::FacebookConnectWidget *_ui;

public slots:
  void pickDirectory();
  void activateDownloadPath(bool activate);
};

#endif
