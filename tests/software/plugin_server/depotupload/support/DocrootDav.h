#ifndef DOCROOTDAV_H
#define DOCROOTDAV_H

#include <functional>

#include "TlsTestServer.h"

// A WebDAV stand-in for a TlsTestServer over the test Apache's document root:
// PROPFIND (Depth 0, with getcontentlength), MKCOL and PUT act on the files
// there, so the published site (Apache's www host) serves what it stored. fault
// may answer a request itself: a non-empty response replaces the real one.
TlsTestServer::Handler docrootDavHandler(std::function<QByteArray(const TlsTestServer::Request &)> fault = {});

#endif
