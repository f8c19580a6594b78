/*
 * Test listener that stores loader callbacks in public fields for a test to inspect afterwards.
 * The events list keeps the relative order of start, loading, loaded and aborted calls; the file
 * count and the finish go only to their own fields. During loaded() it also queries PluginLister,
 * so a mismatch is caught at the moment of the report.
 */
#ifndef ORV_TESTS_RECORDINGLOADER_H
#define ORV_TESTS_RECORDINGLOADER_H

#include <orv/Plugin.h>
#include <orv/PluginLister.h>
#include <orv/PluginLoader.h>

#include <QString>
#include <QStringList>

#include <list>
#include <string>

// Observer that writes down every call, and what the registry said at the time.
class RecordingLoader : public orv::PluginLoader {
public:
  struct Abort {
    std::string plugin;
    std::string message;
  };

  void start(const std::string &path) override { events << "start " + QString::fromStdString(path); }
  void numberOfFiles(int count) override { files = count; }
  void loading(const std::string &filename) override { events << "loading " + QString::fromStdString(filename); }
  void loaded(const orv::Plugin *info, const std::list<orv::Dependency> &dependencies) override {
    const std::string name = info->name();
    loadedNames.push_back(name);
    events << "loaded " + QString::fromStdString(name);
    // A report the registry cannot back up is useless to a listener that looks the plug-in up later.
    if (orv::PluginLister::pluginInformations(name) != info)
      inconsistentReports << QString::fromStdString(name);
    // Checked apart from the lookup above, so one plug-in can be listed twice in
    // inconsistentReports.
    if (orv::PluginLister::getPluginDependencies(name).size() != dependencies.size())
      inconsistentReports << QString::fromStdString(name);
    // Grows in step with loadedNames: the nth count belongs to the nth name.
    dependencyCounts.push_back(int(dependencies.size()));
  }
  void aborted(const std::string &plugin, const std::string &message) override {
    // The message is kept only here; events gets just the plug-in's name.
    aborts.push_back({plugin, message});
    events << "aborted " + QString::fromStdString(plugin);
  }
  void finished(bool state, const std::string &message) override {
    // An empty message still leaves the space, as in "true ".
    finishedCalls << (QString(state ? "true " : "false ") + QString::fromStdString(message));
  }

  QStringList loadedList() const {
    QStringList names;
    for (const std::string &name : loadedNames)
      names << QString::fromStdString(name);
    return names;
  }

  std::list<std::string> loadedNames;
  std::list<int> dependencyCounts;
  std::list<Abort> aborts;
  QStringList events;
  QStringList finishedCalls;
  QStringList inconsistentReports;
  // Stays -1 until numberOfFiles() is called, which tells no call from a count of 0.
  int files = -1;
};

#endif
