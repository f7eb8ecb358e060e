#include "coordinator/coordinator_power_link.h"

#include <utility>

#include "power/intents/native_power_controller.h"

namespace vantorel::coordinator {

CoordinatorPowerLink::CoordinatorPowerLink(std::shared_ptr<power::NativePowerController> controller)
    : controller_(std::move(controller)) {}

std::optional<signaling::NativePowerControllerLink::CloudSession> CoordinatorPowerLink::currentCloudSession() const {
    const auto record = controller_->currentRecord();
    if (!record) return std::nullopt;
    return CloudSession{record->deviceEpoch, record->binding};
}

void CoordinatorPowerLink::stop(signaling::PowerSessionStopReason reason) {
    switch (reason) {
        case signaling::PowerSessionStopReason::deviceDisconnected:
            controller_->disconnect(std::nullopt);
            return;
        case signaling::PowerSessionStopReason::connectionWithdrawn:
            if (const auto record = controller_->currentRecord()) controller_->withdraw(record->binding);
            return;
    }
}

operations::NativePreparedOperation CoordinatorPowerLink::prepare(
    const operations::NativeTypedOperationView& operation, const std::string& deviceId,
    std::shared_ptr<authority::CapabilityLeasePersistence> store, const authority::ConnectionEpoch& connection,
    ContextActive contextActive) {
    return controller_->prepare(operation, deviceId, std::move(store), connection, std::move(contextActive));
}

}  // namespace vantorel::coordinator
