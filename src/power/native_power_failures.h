#pragma once

#include "authority/native_power_intent_error.h"
#include "core/fail.h"
#include "power/ownership/native_power_ownership_journal.h"

// The throwers the area's sources share, so that no two sources define the same helper.
namespace vantorel::power {

using core::fail;

// The intent changed under the caller.
[[noreturn]] inline void failStale() { fail(authority::NativePowerIntentError::stale); }

// The ownership record changed under the caller.
[[noreturn]] inline void stale() { fail(NativePowerOwnershipError::stale); }

}  // namespace vantorel::power
