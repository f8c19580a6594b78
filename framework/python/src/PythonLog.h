#ifndef ORV_PYTHONLOG_H
#define ORV_PYTHONLOG_H

#include <QLoggingCategory>

namespace orv {
// The embedded interpreter's own diagnostics (start-up, shut-down, locking, event pump).
Q_DECLARE_LOGGING_CATEGORY(lcPython)
} // namespace orv

#endif
