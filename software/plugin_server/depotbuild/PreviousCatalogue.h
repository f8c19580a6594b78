#ifndef DEPOTBUILD_PREVIOUSCATALOGUE_H
#define DEPOTBUILD_PREVIOUSCATALOGUE_H

#include <QString>

#include "ServerDescriptionWriter.h"

// The entries of a server.xml that an earlier run wrote, per plug-in folder ("path"), so
// that a run for one platform can carry over the folders that only other platforms' runs
// packed. A missing file has no entries.
namespace PreviousCatalogue {

// False, with errorString naming the path and the reason, when the file is there but is
// not a catalogue that can be read whole.
bool read(const QString &serverXmlPath, FolderRecords *records, QString *errorString);

} // namespace PreviousCatalogue

#endif
