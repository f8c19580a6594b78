/*
 * Collects the plugin names of a local XML description and merges remote entries into it with
 * mergeRemotePlugins. load() fills the name set handed to the merge, and setWithdrawals() takes
 * names out of it, so it has to follow load(), which builds the set anew. preview() and save()
 * then run the same merge, one into /dev/null, the other into a replacement of the file. Both
 * leave their result in _outcome and _takenOver.
 */
#include "LocalDescription.h"

#include <QBuffer>
#include <QFile>
#include <QXmlStreamReader>

#include "DescriptionMerge.h"
#include "FileReplacement.h"

LocalDescription::LocalDescription(const QString &pluginsPath, const QString &fileName)
    : _path(pluginsPath + QLatin1Char('/') + fileName) {}

bool LocalDescription::load() {
  _openFailed = false;
  // Emptied before the file is opened, so that a failed load leaves no names of an earlier one.
  _pluginNames.clear();
  _pluginSet.clear();
  QFile file(_path);
  if (!file.open(QIODevice::ReadOnly)) {
    _error = QStringLiteral("could not open ") + _path + QStringLiteral(" in Read mode.");
    _openFailed = true;
    return false;
  }
  QXmlStreamReader reader(&file);
  // Names are compared as written, and a prefix without a declaration is no parse error.
  reader.setNamespaceProcessing(false);
  int depth = 0;
  QString message;
  // atEnd() is also true after a parse error, so malformed input ends the loop and is reported
  // below.
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    if (token == QXmlStreamReader::EndElement) {
      --depth;
    } else if (token == QXmlStreamReader::StartElement) {
      // An element at exactly MaxDescriptionDepth passes; one level deeper ends the reading.
      if (++depth > MaxDescriptionDepth) {
        message = depthExcessMessage();
        break;
      }
      // A plugin without a name adds an empty string, and repeated names stay in the list; only
      // the set folds them.
      if (reader.qualifiedName() == QLatin1String("plugin"))
        _pluginNames.append(reader.attributes().value(QLatin1String("name")).toString());
    }
  }
  qint64 column = reader.columnNumber();
  if (message.isEmpty() && reader.hasError()) {
    message = reader.errorString();
    // Counted from 1, as the DOM parser counted them before.
    ++column;
  }
  if (!message.isEmpty()) {
    _error = QStringLiteral("could not parse ") + _path + QStringLiteral(": ") + message + QStringLiteral(" at line ") +
             QString::number(reader.lineNumber()) + QStringLiteral(", column ") + QString::number(column) +
             QStringLiteral("; the file is left as it is");
    _pluginNames.clear();
    return false;
  }
  _pluginSet = QSet<QString>(_pluginNames.cbegin(), _pluginNames.cend());
  return true;
}

void LocalDescription::setWithdrawals(const WithdrawalPlan *plan, const QSet<QString> &namesGone,
                                      const QVector<WithdrawnEntry> &removed) {
  _withdrawals = plan;
  // Only the set shrinks: pluginNames() still lists these names, and a second call cannot give
  // them back.
  _pluginSet.subtract(namesGone);
  // Replaced as a whole here. The merges clear only decisions and pathsInUse, so the watched paths
  // hold for each later preview or save.
  _outcome.watchedPaths.clear();
  for (const WithdrawnEntry &entry : removed)
    _outcome.watchedPaths.insert(entry.path);
}

namespace {

// Runs a merge that reads the remote text from a device over the bytes of remoteText.
template <typename Merge> bool withDevice(const QByteArray *remoteText, Merge merge) {
  // Null means no remote text at all and is passed on as such, while an empty text becomes an open
  // device with nothing to read.
  if (!remoteText)
    return merge(nullptr);
  QBuffer device;
  device.setData(*remoteText);
  device.open(QIODevice::ReadOnly);
  return merge(&device);
}

} // namespace

bool LocalDescription::preview(const QByteArray *remoteText) {
  // The typed parameter selects the QIODevice overload even when remote is null, so this does not
  // call itself.
  return withDevice(remoteText, [this](QIODevice *remote) { return preview(remote); });
}

bool LocalDescription::save(const QByteArray *remoteText) {
  return withDevice(remoteText, [this](QIODevice *remote) { return save(remote); });
}

bool LocalDescription::preview(QIODevice *remoteText) {
  QFile discard(QStringLiteral("/dev/null"));
  if (!discard.open(QIODevice::WriteOnly)) {
    _error = QStringLiteral("could not open /dev/null: ") + discard.errorString();
    return false;
  }
  _takenOver = 0;
  _outcome.decisions.clear();
  _outcome.pathsInUse.clear();
  QFile file(_path);
  QString why;
  // -1 also stands for a file that did not open; why is then still empty, and the message takes
  // the file's own error.
  const int taken = file.open(QIODevice::ReadOnly)
                        ? mergeRemotePlugins(file, _pluginSet, remoteText, discard, &why, _withdrawals, &_outcome)
                        : -1;
  if (taken < 0) {
    _error =
        QStringLiteral("could not read ") + _path + QStringLiteral(": ") + (why.isEmpty() ? file.errorString() : why);
    return false;
  }
  _takenOver = taken;
  return true;
}

bool LocalDescription::save(QIODevice *remoteText) {
  QString reason;
  _takenOver = 0;
  bool merged = false;
  // Reads the old file and writes the merged one to output. merged records that it was called at
  // all, which the failure path below depends on.
  const FileReplacement::Producer rewrite = [&](QIODevice &output, QString *why) {
    merged = true;
    _outcome.decisions.clear();
    _outcome.pathsInUse.clear();
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly)) {
      *why = file.errorString();
      return false;
    }
    const int taken = mergeRemotePlugins(file, _pluginSet, remoteText, output, why, _withdrawals, &_outcome);
    if (taken < 0)
      return false;
    // Stays set if the replacement fails after the merge, so a count above 0 does not prove that
    // the file was rewritten.
    _takenOver = taken;
    return true;
  };
  if (FileReplacement::replace(_path, rewrite, FileReplacement::permissionsOf(_path, 0644), &reason)) {
    _error.clear();
    return true;
  }
  _error = QStringLiteral("could not write ") + _path + QStringLiteral(": ") + reason;
  // No temporary file could be made: the run still says what it would have taken over.
  if (!merged) {
    QFile discard(QStringLiteral("/dev/null"));
    // The reason of this dry merge is dropped, as _error has to keep why the write failed. The
    // remote device has not been read by rewrite yet, so the merge sees all of it.
    QString ignored;
    if (discard.open(QIODevice::WriteOnly))
      rewrite(discard, &ignored);
  }
  return false;
}
