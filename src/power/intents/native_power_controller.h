#pragma once
// The cloud power controller: admits "keep-awake:set" operations under the device's power lock,
// binds each enabling intent to a native power owner, applies it (assertions, the lid-closed
// setting, dim-when-idle), keeps it in force on a short timer, undoes it when it is stopped,
// withdrawn, taken over by the local user or its connection ends, and lets the human power path
// take the resource over through a hand-off. At most one cloud session exists. Main thread only.

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "authority/connection_epoch.h"
#include "authority/native_operation_binding.h"
#include "authority/native_power_intent.h"
#include "core/async.h"
#include "operations/native_prepared_operation.h"
#include "power/intents/native_power_controller_io.h"
#include "power/intents/native_power_controller_status.h"
#include "power/intents/native_power_intent_preparation.h"
#include "power/ownership/native_human_power_models.h"
#include "protocol/native_typed_operation.h"
#include "protocol/status_payloads.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::authority {
class CapabilityLeasePersistence;
}

namespace vantorel::operations {
class NativeTypedOperationView;
}

namespace vantorel::power {

class NativePowerController final {
public:
    // The caller's check that the connection the intent came from is still the current one.
    using ContextActive = std::function<bool()>;

    // Registers the wake callback; the scheduler runs the controller's tasks and must outlive it.
    NativePowerController(NativePowerControllerIO io, core::Scheduler& scheduler);
    ~NativePowerController();
    NativePowerController(const NativePowerController&) = delete;
    NativePowerController& operator=(const NativePowerController&) = delete;

    // Admission under the power lock. Throws NativePowerIntentFailure(busy) (off the main thread,
    // context gone, hand-off open, local keep-awake holds power, not a keep-awake:set operation,
    // a session exists for an enabling one), NativeDispatchFailure(unsupported) (lid-closed mode
    // without a laptop and the sleep switch), and the lock's and owner's errors. Between this and
    // the effect's start, the operation is admitted through the preparation
    // (NativePowerIntentPreparation::admit with its binding, execution and parameters).
    operations::NativePreparedOperation prepare(const protocol::NativeTypedOperation& operation,
                                                const std::string& deviceId,
                                                std::shared_ptr<authority::CapabilityLeasePersistence> store,
                                                const authority::ConnectionEpoch& connection,
                                                ContextActive contextActive);
    // The same for the typed-operation layer's view (a NativeTypedOperationRef); any other view
    // is busy.
    operations::NativePreparedOperation prepare(const operations::NativeTypedOperationView& operation,
                                                const std::string& deviceId,
                                                std::shared_ptr<authority::CapabilityLeasePersistence> store,
                                                const authority::ConnectionEpoch& connection,
                                                ContextActive contextActive);

    // The server withdrew a keep-awake operation: stops the session whose binding equals it.
    void withdraw(const authority::NativeOperationBinding& binding);
    // The lease authority was withdrawn: stops the session of that epoch (any session for none).
    void disconnect(const std::optional<std::string>& deviceEpoch);

    bool hasSession() const { return current_ != nullptr; }
    std::optional<authority::NativePowerSettings> currentSettings() const;
    // The current session's record (its binding and deviceEpoch), none without a session.
    std::optional<authority::NativePowerIntentRecord> currentRecord() const;
    const std::string& runtime() const { return runtime_; }
    // The current session's dim-when-idle status ("active", "unavailable", "paused_audio",
    // "waiting_for_idle"); none without a session.
    std::optional<std::string> dimStatus() const;
    // The current session's last reading of audio output; none without a session or before the
    // first reading.
    std::optional<bool> audioRunning() const;

    // ---- Hand-off to the human power path ----
    // Opens a hand-off with the caller's fresh token (replacing any earlier one), drops the power
    // lock of every pending preparation and, when stopExisting, stops the session (not awaited).
    std::string beginHumanHandoff(const std::string& token, bool stopExisting);
    bool isCurrentHumanHandoff(const std::string& token) const;
    // True when no session remains after the session's cleanup; false at once for a session that
    // was never stopped. Re-check the token after it resumes.
    QCoro::Task<bool> awaitCleanup();
    // Ends the hand-off of that token only.
    void finishHumanHandoff(const std::string& token);
    bool humanHandoffPending() const { return humanHandoff_.has_value(); }

    // ---- Status ----
    // None without a session.
    std::optional<protocol::KeepAwakeStatusResult> getStatus() const;
    NativeMCPPowerCommandSnapshot humanCommandSnapshot() const;

    // Called after every change the status outputs can show; installed by the application state.
    std::function<void()> onStateChange;

private:
    struct Session;
    class Job;

    struct PendingPreparation {
        std::weak_ptr<NativePowerIntentPreparation> value;
    };

    struct Prepared {
        std::shared_ptr<NativePowerIntentPreparation> preparation;
        protocol::NativeTypedOperation operation;
        std::string deviceId;
        std::shared_ptr<authority::CapabilityLeasePersistence> store;
        authority::ConnectionEpoch connection;
        ContextActive contextActive;
        std::shared_ptr<NativePowerOwnerSession> owner;
    };

    std::pair<authority::NativePowerIntentRecord, std::function<void()>> admit(
        const Prepared& prepared, const NativePowerIntentPreparation::AdmissionRequest& request);
    void liveCheck(const ContextActive& contextActive) const;
    authority::NativeOperationEffectResult start(
        const Prepared& prepared, operations::NativeEffectFence& fence,
        const std::shared_ptr<operations::NativeOperationCompletion>& completion);
    authority::NativeOperationEffectResult startDisabling(
        const Prepared& prepared, const authority::NativePowerIntentRecord& record,
        operations::NativeEffectFence& fence, const std::shared_ptr<operations::NativeOperationCompletion>& completion);
    authority::NativeOperationEffectResult startEnabling(
        const Prepared& prepared, operations::NativeEffectFence& fence,
        const std::shared_ptr<operations::NativeOperationCompletion>& completion);
    void effectScope(const std::shared_ptr<Session>& session, const Prepared& prepared,
                     operations::NativeEffectFence& fence);
    authority::NativePowerIntentRecord readAdmitted(const Prepared& prepared) const;

    static QCoro::Task<void> runStartup(NativePowerController* self, core::LivenessToken alive,
                                        core::Scheduler& scheduler, std::shared_ptr<Session> session,
                                        std::shared_ptr<operations::NativeOperationCompletion> completion,
                                        std::shared_ptr<Job> done);
    static QCoro::Task<void> runCleanup(NativePowerController* self, core::LivenessToken alive,
                                        core::Scheduler& scheduler, std::shared_ptr<Session> session,
                                        std::shared_ptr<Job> done);
    static QCoro::Task<void> completeAfterCleanup(std::shared_ptr<Job> cleanup, std::string reference,
                                                  std::shared_ptr<operations::NativeOperationCompletion> completion);

    void schedule(const std::shared_ptr<Session>& session);
    void cycle(bool wake);
    std::shared_ptr<Job> stop(const std::shared_ptr<Session>& session, authority::NativePowerCancellationReason reason,
                              bool persist);
    void changed() const;

    NativePowerControllerIO io_;
    core::Scheduler& scheduler_;
    std::map<std::string, PendingPreparation> pendingPreparations_;
    std::string runtime_;
    std::shared_ptr<Session> current_;
    std::optional<std::string> humanHandoff_;
    std::optional<NativePowerControllerIO::WakeToken> wakeObserver_;
    core::Liveness liveness_;
};

}  // namespace vantorel::power
