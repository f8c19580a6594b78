#ifndef UPLOADFOLDER_H
#define UPLOADFOLDER_H

#include <QString>

class WebDavManager;

// Mirrors the local folder origin onto the server, depth first: the folder is
// created when missing, its files are uploaded in name order (ignoring case),
// then each subfolder follows. origin is also the remote path below the base
// path. Hidden entries and symbolic links are left out.
void uploadfolder(const QString &origin, WebDavManager &manager);

#endif
