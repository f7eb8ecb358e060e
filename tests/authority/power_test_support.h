#pragma once
// Shared helpers of the power lock and power intent tests.

#include <optional>
#include <ostream>

#include "authority/native_power_intent_error.h"

namespace vantorel::authority {

inline void PrintTo(NativePowerIntentError error, std::ostream* os) { *os << toString(error); }

// The power error a call throws, or none when it returns. Any other exception passes through.
template <typename F>
std::optional<NativePowerIntentError> powerError(F&& f) {
    try {
        f();
    } catch (const NativePowerIntentFailure& e) {
        return e.error();
    }
    return std::nullopt;
}

}  // namespace vantorel::authority
