#pragma once

#include "authority/native_power_intent_error.h"
#include "core/fail.h"

// The throwers the area's sources share, so that no two sources define the same helper. Every
// sub-folder includes this file, so it includes none of them.
namespace vantorel::power {

using core::fail;

// The intent changed under the caller.
[[noreturn]] inline void failStale() { fail(authority::NativePowerIntentError::stale); }

}  // namespace vantorel::power
