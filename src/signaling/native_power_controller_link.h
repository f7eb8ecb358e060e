#pragma once
// What the connection needs of the application's power controller: the cloud power session it
// may have to stop when the connection ends or a withdrawal arrives, and the preparation of a
// typed keep-awake operation under the connection's store and epoch. The controller lives in the
// application state; the connection holds it weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "authority/connection_epoch.h"
#include "authority/native_operation_binding.h"
#include "operations/native_prepared_operation.h"

namespace vantorel::authority {
class CapabilityLeasePersistence;
}

namespace vantorel::signaling {

enum class PowerSessionStopReason : std::uint8_t { deviceDisconnected, connectionWithdrawn };

class NativePowerControllerLink {
public:
    struct CloudSession {
        std::optional<std::string> deviceEpoch;
        std::optional<authority::NativeOperationBinding> binding;
    };
    // Answers true while the connection that prepared the operation is still the current one.
    using ContextActive = std::function<bool()>;

    virtual ~NativePowerControllerLink() = default;
    virtual std::optional<CloudSession> currentCloudSession() const = 0;
    // Stops the current cloud session and persists the stop; not awaited.
    virtual void stop(PowerSessionStopReason reason) = 0;
    // Throws the controller's refusal.
    virtual operations::NativePreparedOperation prepare(const operations::NativeTypedOperationView& operation,
                                                        const std::string& deviceId,
                                                        std::shared_ptr<authority::CapabilityLeasePersistence> store,
                                                        const authority::ConnectionEpoch& connection,
                                                        ContextActive contextActive) = 0;
};

}  // namespace vantorel::signaling
