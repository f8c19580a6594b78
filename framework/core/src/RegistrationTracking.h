#ifndef ORV_REGISTRATIONTRACKING_H
#define ORV_REGISTRATIONTRACKING_H

namespace orv {
// Counts a registration against the library load in progress, if any.
void noteRegistration();
} // namespace orv

#endif
