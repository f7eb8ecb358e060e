#pragma once
// The lease store's dimming continuation as the brightness session binds it.

#include <memory>

#include "authority/capability_lease_power_continuation.h"
#include "power/intents/native_brightness_session.h"

namespace vantorel::power {

// Null for a null continuation.
std::shared_ptr<NativeBrightnessContinuation> dimmingContinuation(
    std::shared_ptr<authority::CapabilityLeasePersistence::PowerContinuation> continuation);

}  // namespace vantorel::power
