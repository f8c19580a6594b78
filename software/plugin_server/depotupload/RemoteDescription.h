#ifndef REMOTEDESCRIPTION_H
#define REMOTEDESCRIPTION_H

#include <QByteArray>
#include <QString>
#include <QUrl>

// Where the published site keeps its server description: "http://www." +
// serverURL + destinationPath + "/serverDescription.xml", the pieces joined
// with nothing between them (a destination path without a leading "/" runs on
// from the host name). The path part keeps "#", "?" and "%" as characters.
QUrl remoteDescriptionUrl(const QString &serverURL, const QString &destinationPath);

// A plain HTTP GET without credentials. The body is taken whatever the outcome
// (possibly none); only a time-out, after transferTimeout ms without any byte
// moving, is reported, with an "error: " line, and sets *timedOut.
QByteArray fetchRemoteDescription(const QUrl &url, int transferTimeout, bool *timedOut);

#endif
