/*
 * Acts as a small WebDAV server on the document root: the returned handler first lets the fault
 * callback answer, then maps the target to a path and picks the reply by method. Writes go through
 * WebDavTestServer, so they get the same ownership as files the tests prepare.
 */
#include "DocrootDav.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "WebDavTestServer.h"

namespace {

// Describes the target alone, so a folder's contents are not listed. A collection carries no
// length.
QByteArray multistatus(const QByteArray &target, const QFileInfo &info) {
  const QByteArray property = info.isDir() ? QByteArray("<D:resourcetype><D:collection/></D:resourcetype>")
                                           : "<D:resourcetype/><D:getcontentlength>" + QByteArray::number(info.size()) +
                                                 "</D:getcontentlength>";
  return TlsTestServer::httpResponse(
      207, "Multi-Status",
      "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + target +
          "</D:href><D:propstat><D:prop>" + property +
          "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>");
}

} // namespace

TlsTestServer::Handler docrootDavHandler(std::function<QByteArray(const TlsTestServer::Request &)> fault) {
  return [fault](const TlsTestServer::Request &request) {
    if (fault) {
      const QByteArray answer = fault(request);
      if (!answer.isEmpty())
        return answer;
    }
    // Decoded first, then stripped of the leading slash: "/a%20b" becomes "a b".
    const QString relative = QUrl::fromPercentEncoding(request.target).mid(1);
    const QString path = WebDavTestServer::remotePath(relative);
    const QFileInfo info(path);
    if (request.method == "PROPFIND")
      return info.exists() ? multistatus(request.target, info)
                           : TlsTestServer::httpResponse(404, "Not Found", QByteArray());
    if (request.method == "MKCOL")
      return WebDavTestServer::prepareRemoteFolder(relative)
                 ? TlsTestServer::httpResponse(201, "Created", QByteArray())
                 : TlsTestServer::httpResponse(409, "Conflict", QByteArray());
    if (request.method == "PUT") {
      // writeRemoteFile() creates missing parent folders itself, so without this check a PUT into
      // an absent folder would succeed.
      if (!info.dir().exists())
        return TlsTestServer::httpResponse(409, "Conflict", QByteArray());
      // Taken before the write, which creates the file; it separates 204 for an overwrite from 201
      // for a new file.
      const bool existed = info.exists();
      return WebDavTestServer::writeRemoteFile(relative, request.body)
                 ? TlsTestServer::httpResponse(existed ? 204 : 201, existed ? "No Content" : "Created", QByteArray())
                 : TlsTestServer::httpResponse(500, "Internal Server Error", QByteArray());
    }
    return TlsTestServer::httpResponse(405, "Method Not Allowed", QByteArray());
  };
}
