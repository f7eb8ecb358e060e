#pragma once
// The connection's view of the application's cloud power controller: the connection's authority
// holds this weakly and reaches the controller only through it.

#include <memory>
#include <optional>
#include <string>

#include "signaling/native_power_controller_link.h"

namespace vantorel::power {
class NativePowerController;
}

namespace vantorel::coordinator {

class CoordinatorPowerLink final : public signaling::NativePowerControllerLink {
public:
    explicit CoordinatorPowerLink(std::shared_ptr<power::NativePowerController> controller);

    std::optional<CloudSession> currentCloudSession() const override;
    // A lost connection stops whatever session there is; a withdrawal stops the current one by
    // its own binding, so a session that replaced it in between is never touched by mistake.
    void stop(signaling::PowerSessionStopReason reason) override;
    operations::NativePreparedOperation prepare(const operations::NativeTypedOperationView& operation,
                                                const std::string& deviceId,
                                                std::shared_ptr<authority::CapabilityLeasePersistence> store,
                                                const authority::ConnectionEpoch& connection,
                                                ContextActive contextActive) override;

private:
    std::shared_ptr<power::NativePowerController> controller_;
};

}  // namespace vantorel::coordinator
