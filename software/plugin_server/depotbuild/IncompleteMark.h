#ifndef DEPOTBUILD_INCOMPLETEMARK_H
#define DEPOTBUILD_INCOMPLETEMARK_H

#include <QString>
#include <QStringList>

// The hidden file ".depotbuild-incomplete" in a repository folder says that a run began
// to change the folder and did not see its archives, checksum files, SHA256SUMS,
// catalogue and index agree: it was killed, or a write failed. The uploader refuses a
// marked folder; the next depotBuild run trusts none of its checksum files and repairs it.
namespace IncompleteMark {

QString fileName();

bool isPresent(const QString &folder);

// Creates the mark, synced with its folder so that it outlasts a crash, before the first change.
bool set(const QString &folder, QString *errorString);

// Removes the mark, synced with its folder.
bool clear(const QString &folder, QString *errorString);

// Removes the temporary files that a killed run left beside the targets it was writing:
// in folder itself for rootTargets, in each of its sub-folders for folderTargets.
void removeLeftovers(const QString &folder, const QStringList &rootTargets, const QStringList &folderTargets);

} // namespace IncompleteMark

#endif
