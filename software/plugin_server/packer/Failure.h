#ifndef ORV_PACKER_FAILURE_H
#define ORV_PACKER_FAILURE_H

#include <QString>

namespace orv {
namespace packer {

// Sets the message, when asked for, and fails.
inline bool fail(QString *errorString, const QString &message) {
  if (errorString)
    *errorString = message;
  return false;
}

} // namespace packer
} // namespace orv

#endif
