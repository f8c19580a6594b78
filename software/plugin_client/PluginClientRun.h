#ifndef ORVIAPLUGINS_PLUGINCLIENTRUN_H
#define ORVIAPLUGINS_PLUGINCLIENTRUN_H

#include <QStringList>

// Exit status of orviaPlugins.
enum PluginClientExit { ClientDone = 0, ClientFailed = 1, ClientUsage = 2 };

// Parses the command line and runs one command; the only place that prints.
int runOrviaPlugins(const QStringList &arguments);

#endif
