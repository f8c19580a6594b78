#ifndef QTNOTICES_H
#define QTNOTICES_H

// depotBuild never uses a runtime folder, yet Qt's platform start-up asks for one and, when
// the environment names none (a build server, cron, a container), prints a notice on
// standard error in every run. Scripts that read depotBuild's standard error should see
// only its own lines: this drops that notice and hands every other message on unchanged.
void dropRuntimeFolderNotice();

#endif
