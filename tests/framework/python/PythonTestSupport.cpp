/*
 * Gives the two destruction counters declared in the header their single definition, starting at
 * zero.
 */
#include "PythonTestSupport.h"

namespace orvtest {
int CountingGraph::destroyed = 0;
int CountingProgress::destroyed = 0;
} // namespace orvtest
