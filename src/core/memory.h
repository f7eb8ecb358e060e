#pragma once
// The allocator's freed memory given back to the system.

#include <malloc.h>

namespace vantorel::core {

// Asks the allocator to return the pages it holds freed (malloc_trim), after a burst or a stream
// whose peak would otherwise stay with the process.
inline void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace vantorel::core
