#ifndef SCRIPTEDSITETEST_H
#define SCRIPTEDSITETEST_H

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "TestCertificates.h"

// The base of the run-level tests that script a WebDAV host of their own
// (webdav.davfault.example.test, a TlsTestServer) beside the shared Apache.
class ScriptedSiteTest : public QObject {
protected:
  // Checks the shared server's variables, the scratch folder and the scripted host's
  // certificate, and prepares remoteFolders in the document root. Empty when all is
  // ready, else what is not: for initTestCase() to fail with.
  QString prepareScriptedSite(const QStringList &remoteFolders = QStringList());

  QTemporaryDir _scratch;
  // Counts rows, so that each row of a data-driven test has folders of its own.
  int _rows = 0;
  TlsIdentity _davFaultIdentity;
};

#endif
