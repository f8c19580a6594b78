/*
 * Turns the events of an upload run into console text, one override per event and mostly one line
 * each. The overrides keep no record of earlier events, so the output simply follows the order of
 * the calls. The verbose switch is the only state, and it changes nothing but how much of a
 * server's reply a failed request shows. A failed folder test prints the lines of a failed request
 * before its own.
 */
#include "UploadReport.h"

#include "ConsoleOutput.h"

void UploadReport::invalidUrl(const QString &url) { printLine(QStringLiteral("URL not valid: ") + url); }

void UploadReport::redirectNotFollowed(const QString &target) {
  printLine(QStringLiteral("redirect to ") + target + QStringLiteral(" not followed"));
}

void UploadReport::folderTested(const QString &folder, FolderTest result) {
  printLine(QStringLiteral("folder ") + folder +
            (result == FolderTest::Exists ? QStringLiteral("exists") : QStringLiteral("does not exists")));
}

void UploadReport::folderTestFailed(const QString &folder, const RequestFailure &failure) {
  // The error, reply and request lines come first, so that the line about the folder reads as
  // their consequence.
  requestFailed(failure);
  printLine(QStringLiteral("folder ") + folder + QStringLiteral(" could not be tested"));
}

void UploadReport::creatingFolder(const QString &folder) { printLine(QStringLiteral("creating fodler ") + folder); }

void UploadReport::uploading(const QString &file) { printLine(QStringLiteral("uploading ") + file); }

void UploadReport::deleting(const QString &folder) { printLine(QStringLiteral("deleting ") + folder); }

// The rate is the average over the whole of elapsedMs, not the speed of the last second: 10485760
// bytes after 4000 ms print as 10.0 MiB and 2.5 MiB/s. An elapsed time of 0 gives 0.0 instead of a
// division by zero.
void UploadReport::progress(const QString &file, qint64 sent, qint64 total, qint64 elapsedMs) {
  const double mib = 1024.0 * 1024.0;
  printLine(QStringLiteral("progress %1: %2 of %3 MiB, %4 MiB/s")
                .arg(file)
                .arg(sent / mib, 0, 'f', 1)
                .arg(total / mib, 0, 'f', 1)
                .arg(elapsedMs > 0 ? sent / mib / (elapsedMs / 1000.0) : 0.0, 0, 'f', 1));
}

void UploadReport::requestFailed(const RequestFailure &failure) {
  printLine(QStringLiteral("error: ") + failure.errorText);
  // Both texts arrive in the failure, so the switch picks between them only at print time.
  printLine(QByteArray("reply: ") + (_verbose ? failure.wholeBody : failure.body));
  printLine(QStringLiteral("request: ") + failure.requestUrl);
}

void UploadReport::requestTimedOut(const QString &text) { printLine(QStringLiteral("error: ") + text); }

void UploadReport::notSent(const QByteArray &method, const QString &url) {
  printLine(QStringLiteral("dry run, not sent: ") + QString::fromLatin1(method) + QLatin1Char(' ') + url);
}

void UploadReport::sizeMismatch(const QString &file, qint64 stored, qint64 sent) {
  printLine(QStringLiteral("size mismatch after uploading %1: the server holds %2 bytes, %3 were sent")
                .arg(file)
                .arg(stored)
                .arg(sent));
}

void UploadReport::sizeUnreadable(const QString &file, qint64 sent) {
  printLine(QStringLiteral("after uploading %1 its size could not be read from the server's answer, so the "
                           "upload is not confirmed (%2 bytes were sent)")
                .arg(file)
                .arg(sent));
}

void UploadReport::remoteDescriptionRead(bool parsed, const QString &error) {
  // A good read prints "1:" alone, because the sender passes an empty error with it; a failed one
  // prints "0:" and the parser's message.
  printLine(QString::number(parsed ? 1 : 0) + QLatin1Char(':') + error);
}

void UploadReport::skippingFolder(const QString &folder) {
  printLine(QStringLiteral("skipping ") + folder + QStringLiteral(": nothing is uploaded into it"));
}

void UploadReport::skippedBelow(const QString &folder, int files) {
  printErrorLine(QStringLiteral("depotUpload: skipping %1: it could not be created, so the %2 files in and below it "
                                "are not sent")
                     .arg(folder)
                     .arg(files));
}

void UploadReport::unreadableFile(const QString &path, const QString &reason) {
  printLine(QStringLiteral("could not open file! :'("));
  printLine(QStringLiteral("file: ") + path + QStringLiteral(" (") + reason + QLatin1Char(')'));
}

void UploadReport::unchanged(const QString &file) { printLine(QStringLiteral("unchanged ") + file); }

void UploadReport::checksumsUnconfirmed(const QString &name, int count, const QStringList &shown) {
  // count covers all the archives while shown may hold just some of their names: 12 archives with
  // 5 names end in ", ...", 5 with 5 do not.
  printLine(QStringLiteral("not sending %1: %2 archives it names are not confirmed on the server (%3)")
                .arg(name)
                .arg(count)
                .arg(shown.join(QStringLiteral(", ")) + (count > shown.size() ? QStringLiteral(", ...") : QString())));
}

void UploadReport::checksumsPublishedUnknown(const QString &name) {
  printLine(QStringLiteral("not sending %1: the published one could not be read, and its lines for archives "
                           "that this folder lacks would be lost")
                .arg(name));
}

void UploadReport::cataloguesHeldBack(const QString &checksumsName, int failedArchives, int failedFolders) {
  // A cause gets its phrase only when its count is above zero, so 2 archives and 0 folders print
  // the archive phrase alone, without a comma.
  QStringList reasons;
  if (failedArchives > 0)
    reasons << QStringLiteral("%1 archives did not reach the server").arg(failedArchives);
  if (failedFolders > 0)
    reasons << QStringLiteral("%1 folders could not be tested").arg(failedFolders);
  printLine(QStringLiteral("not sending the catalogues and ") + checksumsName + QStringLiteral(": ") +
            reasons.join(QStringLiteral(", ")));
}
