#ifndef FACEBOOKIMPORT_H
#define FACEBOOKIMPORT_H

#include <QObject>
#include <QString>
#include <QUrl>

#include <string>

#include <orv/ImportModule.h>
#include <orv/OrviaExport.h>

// Imports the social network of a Facebook account: the user logs in inside an
// embedded browser, the OAuth token is taken from the login-success redirect and
// the framework's Python module orvia_facebook builds the graph from it.
class ORV_EXPORT FacebookImport : public QObject, public orv::ImportModule {
  Q_OBJECT

public:
  explicit FacebookImport(const orv::PluginContext *context);
  ~FacebookImport() override;

  std::string icon() const override;
  std::string name() const override;
  std::string group() const override;
  std::string author() const override;
  std::string date() const override;
  std::string info() const override;
  std::string release() const override;
  std::string orviaRelease() const override;
  bool importGraph() override;

  // The OAuth access token; a secret, never written anywhere. Kept across imports.
  QString accessToken;

public slots:
  void urlChanged(const QUrl &url);

signals:
  void authentificationDone();
};

class ORV_EXPORT FacebookImportFactory : public orv::FactoryInterface {
public:
  FacebookImportFactory();
  orv::Plugin *createPluginObject(orv::PluginContext *context) override;
};

// Registers the plug-in when the library is loaded.
extern "C" ORV_EXPORT FacebookImportFactory FacebookImportFactoryInitializer;

#endif
