#pragma once

#include "power/native_power_failures.h"
#include "power/ownership/native_power_ownership_journal.h"

// The ownership error's thrower, for the sources of the area that hold owners.
namespace vantorel::power {

// The ownership record changed under the caller.
[[noreturn]] inline void stale() { fail(NativePowerOwnershipError::stale); }

}  // namespace vantorel::power
