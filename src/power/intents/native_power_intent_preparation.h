#pragma once
// A cloud keep-awake intent between its arrival and its first effect: the power lock taken for it,
// its native owner, the record admitted for it and whether its assertions were started. The
// controller, the assertion session and the brightness session consult it before the first effect.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

    // What the typed-operation layer knows of the operation when it admits it.
    struct AdmissionRequest {
        authority::NativeOperationBinding binding;
        std::string executionId;
        std::int64_t attempt = 1;
        std::string parametersJson;
    };
    // Writes the intent durably and gives back the stored record with its live check; the
    // controller installs it when it prepares the intent.
    using Admitter = std::function<std::pair<authority::NativePowerIntentRecord, LiveCheck>(const AdmissionRequest&)>;
    void setAdmitter(Admitter admitter);
    // Main thread, once, between the preparation and the effect's start: the admitter records the
    // intent, the power head and the accepted receipt in one transaction of the lease store, then
    // the stored record is admitted. stale without an admitter or once admitted; the admitter's
    // refusals pass through and leave nothing admitted.
    void admit(const AdmissionRequest& request);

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
    Admitter admitter_;
};

}  // namespace vantorel::power
