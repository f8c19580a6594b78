#ifndef DEPOTBUILD_PLATFORMTAG_H
#define DEPOTBUILD_PLATFORMTAG_H

#include <QString>

// The operating-system and architecture tags that name a platform's data archive,
// "data-" + os + arch + ".zip", in every plug-in folder of a repository. The endpoints
// rebuild that name from a client's os and arch parameters, so a tag must stay one piece
// of a file name.
namespace PlatformTag {

// The tags this depotBuild was built with: what a run packs for unless told otherwise.
QString defaultOs();
QString defaultArch();

// Empty when the tag can be part of the archive name as it is; else why not.
QString problem(const QString &tag);

// "data-" + os + arch + ".zip".
QString archiveName(const QString &os, const QString &arch);

} // namespace PlatformTag

#endif
