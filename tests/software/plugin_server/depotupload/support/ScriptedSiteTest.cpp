/*
 * Readies what a scripted-host test needs and stops at the first failure, returning its text; the
 * scratch folder is checked before the certificate because the certificate's files are written
 * into it.
 */
#include "ScriptedSiteTest.h"

#include "WebDavTestServer.h"

QString ScriptedSiteTest::prepareScriptedSite(const QStringList &remoteFolders) {
  const QString missing = WebDavTestServer::missingEnvironment();
  if (!missing.isEmpty())
    return missing;
  if (!_scratch.isValid())
    return QStringLiteral("no scratch folder: %1").arg(_scratch.errorString());
  _davFaultIdentity = WebDavTestServer::issueDavFaultIdentity(_scratch.path());
  if (!_davFaultIdentity.isValid())
    return QStringLiteral("no certificate for the scripted WebDAV host");
  for (const QString &folder : remoteFolders)
    if (!WebDavTestServer::prepareRemoteFolder(folder))
      return QStringLiteral("cannot prepare %1 in the document root").arg(folder);
  return QString();
}
