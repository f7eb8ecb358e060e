#pragma once
// The reviewed commands of the local keep-awake session: "replace", "extend", "stop" and
// "preferences". A command names the version of a review (a digest of everything it could
// affect) and runs only while a fresh review still has that version. Commands arrive as typed
// "keep-awake:change" operations and from chat; each accepted command becomes one run that takes
// the power resource over where needed, stores preferences, changes the session, confirms the
// result and re-verifies the reviewed state after every wait. A failed run undoes its session,
// ownership and hand-off changes; preferences it already stored stay stored.
// Main thread only. The keep-awake session and the power controller are reached only through
// NativeHumanPowerCommandIO.

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record_decl.h"
#include "operations/native_prepared_operation.h"
#include "power/ownership/native_human_power_command_io.h"
#include "power/ownership/native_human_power_models.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::protocol {
struct NativeTypedOperation;
}

namespace vantorel::authority {
class NativePowerCommandPermission;
}

namespace vantorel::power {

// What chat is shown of the keep-awake session.
struct ChatPowerSnapshot {
    bool active = false;
    std::string version;  // command review version, 64 lower-case hex characters
    bool clamshell = false;
    bool preventDisplaySleep = false;
    bool dimWhenIdle = false;
    int64_t dimIdleThresholdSeconds = 0;
    std::optional<std::string> expiresAt;  // ISO 8601, whole seconds, UTC

    bool operator==(const ChatPowerSnapshot&) const = default;
};

// The reviewed state; its digest is the command review version.
struct NativeHumanPowerCommandTarget {
    static constexpr const char* kDomain = "vantorel.human-power-command-review.v1";

    std::string domain = kDomain;
    std::string runtime;  // UUID of the commands object
    std::string deviceId;
    NativeHumanPowerSessionSnapshot manual;
    NativeHumanPowerOwnershipObservation ownership;
    NativeMCPPowerCommandSnapshot native;
    NativeHumanPowerPreferences preferences;
    NativeHumanPowerSettings sessionSettings;
    std::optional<std::string> pending;  // token of the run in progress
    bool recovery = false;
    std::vector<std::string> commands;  // in the order replace, extend, stop, preferences
};

VT_RECORD(ChatPowerSnapshot);
VT_RECORD(NativeHumanPowerCommandTarget);

class NativeHumanPowerCommands final : public std::enable_shared_from_this<NativeHumanPowerCommands> {
public:
    using Target = NativeHumanPowerCommandTarget;
    using Permission = std::shared_ptr<authority::NativePowerCommandPermission>;

    // Attempts of the acquisition, 10 ms apart, before the ownership error busy.
    static constexpr int kAcquireAttempts = 500;

    // The mainQueue runs the runs' pauses and the chat permission's fences; it must outlive the object.
    static std::shared_ptr<NativeHumanPowerCommands> make(core::Scheduler& mainQueue, NativeHumanPowerCommandIO io);
    ~NativeHumanPowerCommands();
    NativeHumanPowerCommands(const NativeHumanPowerCommands&) = delete;
    NativeHumanPowerCommands& operator=(const NativeHumanPowerCommands&) = delete;

    const std::string& runtime() const { return runtime_; }

    // ---- Review ----
    // The version and the allowed commands of the current target; none when it cannot be read.
    std::optional<NativeHumanPowerCommandReview> review();
    // Throws NativeHumanPowerCommandFailure(unsupported) off the main thread or without a human
    // owner; the owner's observation failures pass through.
    Target readTarget(bool forChat);
    // The version of a target; NativeHumanPowerCommandFailure(effectFailed) when it cannot be written.
    static std::string versionOf(const Target& target);

    // The four settings of a request: all of them, or none (no settings); some but not all is
    // NativeHumanPowerCommandFailure(unsupported).
    static std::optional<NativeHumanPowerSettings> completeSettings(std::optional<bool> clamshell,
                                                                    std::optional<bool> preventDisplaySleep,
                                                                    std::optional<bool> dimWhenIdle,
                                                                    std::optional<int64_t> dimIdleThresholdSeconds);

    // ---- Typed "keep-awake:change" ----
    operations::NativePreparedOperation prepare(const protocol::NativeTypedOperation& operation,
                                                std::function<bool()> contextCurrent);

    // ---- Chat ----
    // The target when chat may change it; busy while recovery, a run or any cloud intent is involved.
    Target editableChatTarget();
    ChatPowerSnapshot chatSnapshot();
    // Returns after the run ended; effectFailed when it did not succeed.
    QCoro::Task<void> applyChat(std::string command, std::string version, std::optional<int64_t> minutes,
                                std::optional<NativeHumanPowerSettings> settings, std::function<bool()> stillCurrent);

    // The deadline of a duration on the keep-awake session's clocks: 0 gives none; unsupported
    // outside 0 to 150,119,987,579 minutes.
    NativeHumanPowerDeadline deadline(int64_t minutes) const;

    // Observers.
    std::optional<std::string> activeToken() const;
    // Why the last run was abandoned (the failure's name); kept for diagnostics only.
    const std::optional<std::string>& lastAbandonment() const { return lastAbandonment_; }

private:
    struct Run;
    struct RunEnd;
    struct Slot;
    NativeHumanPowerCommands(core::Scheduler& mainQueue, NativeHumanPowerCommandIO io);

    authority::NativeOperationEffectResult typedStart(
        const protocol::NativeTypedOperation& operation, const std::function<bool()>& contextCurrent,
        const NativeHumanPowerSettings& settings, const std::shared_ptr<Slot>& slot, operations::NativeEffectFence& fence,
        const std::shared_ptr<operations::NativeOperationCompletion>& completion);
    static QCoro::Task<void> settlement(std::shared_ptr<Slot> slot);
    // The chat change up to the run's end; whether it succeeded.
    QCoro::Task<bool> chatRun(std::string command, std::string version, std::optional<int64_t> minutes,
                              std::optional<NativeHumanPowerSettings> settings, std::function<bool()> stillCurrent);
    void start(const std::shared_ptr<Run>& run);
    void beginOwnership(const std::shared_ptr<Run>& run);
    void check(const Run& run, bool originalPower);
    void apply(Run& run);
    QCoro::Task<void> execute(std::shared_ptr<NativeHumanPowerCommands> self, std::shared_ptr<Run> run);
    QCoro::Task<void> steps(std::shared_ptr<Run> run);
    QCoro::Task<void> abandon(std::shared_ptr<Run> run);
    QCoro::Task<void> settleLidClosedWork();
    void acquireFailed(const Run& run);
    void storePreference(Run& run, const NativeHumanPowerPreferenceChange& change);
    void endRun(const std::shared_ptr<Run>& run);
    bool isActive(const Run& run) const { return active_ && active_.get() == &run; }
    NativeHumanPowerOwner* owner() const;
    bool lidClosedAvailable() const;
    std::shared_ptr<Run> makeRun(std::string command, std::optional<int64_t> minutes, NativeHumanPowerSettings settings,
                                 Target target, Permission permission, std::function<bool(bool)> finish,
                                 std::function<bool()> contextCurrent);

    core::Scheduler& mainQueue_;
    NativeHumanPowerCommandIO io_;
    std::string runtime_;
    std::shared_ptr<Run> active_;
    std::optional<std::string> lastAbandonment_;
};

}  // namespace vantorel::power
