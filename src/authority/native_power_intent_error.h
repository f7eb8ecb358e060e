#pragma once
// The error of the power lock, the power intent record and the fences built on them.

#include <string_view>

#include "core/failure.h"

namespace vantorel::authority {

// Ordered: the position is the case number.
enum class NativePowerIntentError {
    invalid,   // an argument or a record breaks a rule
    busy,      // another holder has the lock
    storage,   // the folder, the lock file or a store is not as required or cannot be opened
    stale,     // something proven earlier no longer holds
    capacity,  // a store's row limit is reached
};

std::string_view toString(NativePowerIntentError error);

using NativePowerIntentFailure = core::NativeFailure<NativePowerIntentError>;

}  // namespace vantorel::authority
