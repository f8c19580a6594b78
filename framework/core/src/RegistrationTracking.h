#ifndef ORV_REGISTRATIONTRACKING_H
#define ORV_REGISTRATIONTRACKING_H

#include <string>

namespace orv {
// Counts a registration against the library load in progress, if any.
void noteRegistration();
// Marks the library load in progress as failed; false when no load is in progress.
bool noteRegistrationFailure(const std::string &reason);
// What an exception in flight says about itself; call inside a catch block.
std::string describeCurrentException();
} // namespace orv

#endif
