/*
 * Puts a filter in front of Qt's current message handler and passes on what it lets through.
 * Install it once: a second call would make the filter its own predecessor.
 */
#include "QtNotices.h"

#include <QString>
#include <QtGlobal>

namespace {

QtMessageHandler previousHandler = nullptr;

void filterNotice(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
    return;
  previousHandler(type, context, message);
}

} // namespace

void dropRuntimeFolderNotice() { previousHandler = qInstallMessageHandler(filterNotice); }
