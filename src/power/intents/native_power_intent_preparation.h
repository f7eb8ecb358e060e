#pragma once
// A cloud keep-awake intent between its arrival and its first effect: the power lock taken for it,
// its native owner, the record admitted for it and whether its assertions were started. The
// controller, the assertion session and the brightness session consult it before the first effect.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "authority/native_power_intent.h"
#include "operations/native_operation_hooks.h"
#include "power/intents/native_brightness_session.h"
#include "power/intents/native_power_assertions.h"
#include "power/ownership/native_power_effect_ownership.h"

namespace vantorel::power {

class NativePowerIntentPreparation final : public operations::NativePowerIntentPreparation,
                                           public NativeBrightnessIntentPreparation,
                                           public NativePowerAssertionPreparation {
public:
    using LiveCheck = std::function<void()>;

    NativePowerIntentPreparation(std::shared_ptr<authority::NativePowerReservation> reservation,
                                 std::string runtimeInstance, std::string id,
                                 std::shared_ptr<NativePowerEffectOwnership> ownership);

    const std::string& id() const { return id_; }
    const std::shared_ptr<authority::NativePowerReservation>& heldReservation() const { return reservation_; }
    std::shared_ptr<NativePowerEffectOwnership> ownership() const override { return ownership_; }

    // The admitting step: once, with the validated record of this intent (same id and runtime)
    // and the main-thread live check that goes with it; stale otherwise.
    void admit(authority::NativePowerIntentRecord record, LiveCheck liveCheck);

    authority::NativePowerIntentRecord admittedRecord() override;
    void requireLiveInitial(const authority::NativePowerIntentRecord& record) override;
    void consumeAssertionStart(const authority::NativePowerIntentRecord& record) override;
    authority::NativePowerReservation& reservation() override { return *reservation_; }

    // The assertion session's view.
    std::optional<authority::NativePowerIntentRecord> admission() const override;
    std::string runtimeInstance() const override { return runtimeInstance_; }
    bool hasOwnership() const override { return ownership_ != nullptr; }
    std::optional<authority::NativePowerResourceOwner> resourceOwner() const override;

private:
    const std::string id_;
    const std::string runtimeInstance_;
    std::shared_ptr<authority::NativePowerReservation> reservation_;
    mutable std::mutex admissionLock_;
    std::optional<authority::NativePowerIntentRecord> admission_;
    bool assertionsStarted_ = false;
    std::shared_ptr<NativePowerEffectOwnership> ownership_;
    LiveCheck liveInitialCheck_;
};

}  // namespace vantorel::power
