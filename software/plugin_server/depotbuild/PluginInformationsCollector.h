#ifndef DEPOTBUILD_PLUGININFORMATIONSCOLLECTOR_H
#define DEPOTBUILD_PLUGININFORMATIONSCOLLECTOR_H

#include <QMap>
#include <QString>
#include <QStringList>

#include <orv/PluginLoader.h>

// Listens to plug-in library loads and records which plug-ins each plug-in folder holds.
struct PluginInformationsCollector : public orv::PluginLoader {
  // Name of the plug-in folder whose libraries are being loaded; set by the run.
  QString _currentDirectory;
  // Plug-in folder name -> names of the plug-ins loaded from it, in the order reported.
  QMap<QString, QStringList> _directoryPlugins;
  // One "failed to load plugin ..." line per failure since the last takeFailures(), for the run to print.
  QStringList takeFailures();

  ~PluginInformationsCollector() override;

  void start(const std::string &) override;
  void loading(const std::string &) override;
  void loaded(const orv::Plugin *info, const std::list<orv::Dependency> &) override;
  void aborted(const std::string &plugin, const std::string &message) override;
  void finished(bool, const std::string &) override;

private:
  QStringList _failures;
};

#endif
