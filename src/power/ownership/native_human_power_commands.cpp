#include "power/ownership/native_human_power_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <coroutine>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>

#include "authority/native_human_power_command_authority.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/record.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "operations/native_effect_fence_adapters.h"
#include "operations/native_typed_operation_ref.h"
#include "power/native_power_failures.h"
#include "power/ownership/native_human_power_owner.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::power {

VT_RECORD_TABLE(ChatPowerSnapshot, VT_FIELD(ChatPowerSnapshot, active), VT_FIELD(ChatPowerSnapshot, version),
                VT_FIELD(ChatPowerSnapshot, clamshell), VT_FIELD(ChatPowerSnapshot, preventDisplaySleep),
                VT_FIELD(ChatPowerSnapshot, dimWhenIdle), VT_FIELD(ChatPowerSnapshot, dimIdleThresholdSeconds),
                VT_FIELD(ChatPowerSnapshot, expiresAt))

VT_RECORD_TABLE(NativeHumanPowerCommandTarget, VT_FIELD(NativeHumanPowerCommandTarget, domain),
                VT_FIELD(NativeHumanPowerCommandTarget, runtime), VT_FIELD(NativeHumanPowerCommandTarget, deviceId),
                VT_FIELD(NativeHumanPowerCommandTarget, manual), VT_FIELD(NativeHumanPowerCommandTarget, ownership),
                VT_FIELD(NativeHumanPowerCommandTarget, native), VT_FIELD(NativeHumanPowerCommandTarget, preferences),
                VT_FIELD(NativeHumanPowerCommandTarget, sessionSettings),
                VT_FIELD(NativeHumanPowerCommandTarget, pending), VT_FIELD(NativeHumanPowerCommandTarget, recovery),
                VT_FIELD(NativeHumanPowerCommandTarget, commands))

namespace {

using Error = NativeHumanPowerCommandError;
using authority::NativeCommandEffectFence;

constexpr std::string_view kReplace = "replace";
constexpr std::string_view kExtend = "extend";
constexpr std::string_view kStop = "stop";
constexpr std::string_view kPreferences = "preferences";
constexpr double kMaxClockValue = 9'007'199'254'740'991.0;  // 2^53 - 1
constexpr int64_t kChatMinIdle = 30;
constexpr int64_t kChatMaxIdle = 3600;


bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Minutes from outside: negative values are out of range like too large ones.
bool minutesWithin(const std::optional<int64_t>& minutes, int64_t lowest) {
    return minutes && *minutes >= lowest && *minutes <= NativeHumanPowerDeadline::kMaxExtensionMinutes;
}

std::optional<authority::NativePowerResourceOwner> recordResourceOwner(const NativePowerOwnerRecord& record) {
    authority::NativePowerResourceOwner owner;
    owner.id = record.id;
    owner.generation = record.generation;
    owner.runtime = record.runtime;
    owner.deviceId = record.deviceId;
    owner.kind = record.kind == NativePowerOwnerRecord::Kind::native ? authority::NativePowerResourceOwner::Kind::native
                                                                       : authority::NativePowerResourceOwner::Kind::human;
    owner.intentId = record.intentId;
    return owner;
}

NativeHumanPowerPreferences withChange(NativeHumanPowerPreferences preferences,
                                       const NativeHumanPowerPreferenceChange& change) {
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, NativeHumanPowerPreferenceChange::Clamshell>) {
                preferences.clamshell = c.value;
            } else if constexpr (std::is_same_v<C, NativeHumanPowerPreferenceChange::PreventDisplaySleep>) {
                preferences.preventDisplaySleep = c.value;
            } else if constexpr (std::is_same_v<C, NativeHumanPowerPreferenceChange::DimWhenIdle>) {
                preferences.dimWhenIdle = c.value;
            } else {
                preferences.dimIdleThresholdSeconds = c.value;
            }
        },
        change.change);
    return preferences;
}

bool sameSettings(const NativeHumanPowerPreferences& a, const NativeHumanPowerPreferences& b) {
    return a.clamshell == b.clamshell && a.preventDisplaySleep == b.preventDisplaySleep &&
           a.dimWhenIdle == b.dimWhenIdle && a.dimIdleThresholdSeconds == b.dimIdleThresholdSeconds;
}

// Chat's authority for one change: holds while the chat request is still wanted.
class ChatPowerPermission final : public authority::NativePowerCommandPermission,
                                  public std::enable_shared_from_this<ChatPowerPermission> {
public:
    ChatPowerPermission(core::Scheduler& mainQueue, std::function<bool()> current)
        : mainQueue_(mainQueue), current_(std::move(current)) {}

    void invalidate() override { active_ = false; }

    void withFence(const std::function<void(NativeCommandEffectFence&)>& step) override {
        std::weak_ptr<ChatPowerPermission> weak = weak_from_this();
        auto fence = operations::NativeEffectFence::create(mainQueue_, [weak] {
            const auto self = weak.lock();
            if (!self) fail(Error::contextWithdrawn);
            self->check();
        });
        operations::NativeCommandFence command(fence);
        struct Closer {
            operations::NativeEffectFence& fence;
            ~Closer() { fence.close(); }
        } closer{*fence};
        fence->verify();
        step(command);
    }

private:
    void check() const {
        if (!core::isMainThread() || !active_ || !current_ || !current_()) fail(Error::contextWithdrawn);
    }

    core::Scheduler& mainQueue_;
    std::function<bool()> current_;
    bool active_ = true;
};

}  // namespace

struct NativeHumanPowerCommands::Run {
    std::string token;
    std::string command;
    std::optional<int64_t> minutes;
    NativeHumanPowerSettings settings;
    Target target;
    Permission permission;
    std::function<bool(bool)> finish;
    std::function<bool()> contextCurrent;
    std::string preferencesRevision;
    NativeHumanPowerSessionSnapshot expectedSession;
    bool ownershipBegan = false;
    bool transferred = false;
    // The end of the run's task, for whoever waits on it.
    bool ended = false;
    std::vector<std::coroutine_handle<>> waiters;
};

struct NativeHumanPowerCommands::Slot {
    std::shared_ptr<Run> run;
};

// Resumes from the main queue once the run has ended (at once when it already has).
// Holds the run by plain pointer: GCC 12 may destroy an awaiter's members twice, and the
// awaiting coroutine keeps the run alive anyway.
struct NativeHumanPowerCommands::RunEnd {
    Run* run;
    bool await_ready() const noexcept { return run->ended; }
    void await_suspend(std::coroutine_handle<> handle) { run->waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

std::shared_ptr<NativeHumanPowerCommands> NativeHumanPowerCommands::make(core::Scheduler& mainQueue,
                                                                         NativeHumanPowerCommandIO io) {
    return std::shared_ptr<NativeHumanPowerCommands>(new NativeHumanPowerCommands(mainQueue, std::move(io)));
}

NativeHumanPowerCommands::NativeHumanPowerCommands(core::Scheduler& mainQueue, NativeHumanPowerCommandIO io)
    : mainQueue_(mainQueue), io_(std::move(io)), runtime_(core::uuidUpper()) {}

NativeHumanPowerCommands::~NativeHumanPowerCommands() = default;

std::optional<std::string> NativeHumanPowerCommands::activeToken() const {
    if (!active_) return std::nullopt;
    return active_->token;
}

NativeHumanPowerOwner* NativeHumanPowerCommands::owner() const {
    return io_.session.humanOwner ? io_.session.humanOwner() : nullptr;
}

bool NativeHumanPowerCommands::lidClosedAvailable() const {
    return io_.session.laptop && io_.session.sudoers && io_.session.laptop() && io_.session.sudoers();
}

// ---- Review ----

NativeHumanPowerCommands::Target NativeHumanPowerCommands::readTarget(bool forChat) {
    if (!core::isMainThread()) fail(Error::unsupported);
    Target target;
    target.runtime = runtime_;
    const NativeHumanPowerPreferences preferences = io_.preferences();
    target.manual = io_.session.snapshot();
    NativeHumanPowerOwner* human = owner();
    if (human == nullptr) fail(Error::unsupported);
    target.ownership = human->commandObservation();
    target.native = io_.controller.snapshot();
    const NativeHumanPowerRuntimeDim dim = io_.runtimeDim();

    if (target.native.record) {
        const auto& s = target.native.record->settings;
        target.sessionSettings = {s.clamshell, s.preventDisplaySleep, s.dimWhenIdle, s.dimIdleThresholdSeconds};
    } else if (target.manual.active) {
        target.sessionSettings = {target.manual.clamshell, target.manual.preventDisplaySleep, dim.enabled, dim.idle};
    } else {
        target.sessionSettings = {preferences.clamshell, preferences.preventDisplaySleep, preferences.dimWhenIdle,
                                  preferences.dimIdleThresholdSeconds};
    }

    const auto& journal = target.ownership.snapshot;
    const bool takeOver = target.native.valid && target.native.phase == "active" && io_.controller.statusActive() &&
                          journal.owner && journal.owner->state == NativePowerOwnerRecord::State::active &&
                          recordResourceOwner(*journal.owner) == target.native.physicalOwner && !journal.humanRequest &&
                          !journal.recoveryNonce && !io_.session.hasOwnedPowerResources();

    const bool sessionReviewed =
        io_.session.reviewVersion(preferences, forChat && target.manual.active && dim.enabled).has_value();

    const bool inProgress = io_.recoveryInProgress();
    const bool required = io_.session.powerRecoveryRequired() || io_.recoveryRequired();
    target.recovery = inProgress || required;

    if (inProgress) {
        target.commands = {};
    } else if (required || active_ || target.native.handoff) {
        target.commands = {std::string(kStop)};
    } else if (sessionReviewed || takeOver) {
        target.commands = {std::string(kReplace), std::string(kExtend), std::string(kStop), std::string(kPreferences)};
    } else {
        target.commands = {std::string(kStop)};
    }

    target.deviceId = io_.deviceId();
    target.preferences = preferences;
    if (active_) target.pending = active_->token;
    return target;
}

std::string NativeHumanPowerCommands::versionOf(const Target& target) {
    auto version =
        NativePowerReviewDigest::encodeText(core::encodeRecord(target, NativePowerReviewDigest::writerOptions()));
    if (!version) fail(Error::effectFailed);
    return *version;
}

std::optional<NativeHumanPowerCommandReview> NativeHumanPowerCommands::review() {
    try {
        Target target = readTarget(false);
        std::string version = versionOf(target);
        return NativeHumanPowerCommandReview{std::move(version), std::move(target.commands)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<NativeHumanPowerSettings> NativeHumanPowerCommands::completeSettings(
    std::optional<bool> clamshell, std::optional<bool> preventDisplaySleep, std::optional<bool> dimWhenIdle,
    std::optional<int64_t> dimIdleThresholdSeconds) {
    const int given = int(clamshell.has_value()) + int(preventDisplaySleep.has_value()) +
                      int(dimWhenIdle.has_value()) + int(dimIdleThresholdSeconds.has_value());
    if (given == 0) return std::nullopt;
    if (given != 4) fail(Error::unsupported);
    return NativeHumanPowerSettings{*clamshell, *preventDisplaySleep, *dimWhenIdle, *dimIdleThresholdSeconds};
}

// ---- Typed road ----

operations::NativePreparedOperation NativeHumanPowerCommands::prepare(const protocol::NativeTypedOperation& operation,
                                                                      std::function<bool()> contextCurrent) {
    const auto* request = std::get_if<protocol::NativeTypedOperation::HumanPower>(&operation.payload);
    if (request == nullptr || !contextCurrent || !contextCurrent()) fail(Error::contextWithdrawn);

    const Target target = readTarget(false);
    if (versionOf(target) != request->expectedVersion) fail(Error::staleReview);
    if (!contains(target.commands, request->command)) fail(Error::busy);

    NativeHumanPowerSettings settings = target.sessionSettings;
    const std::string& command = request->command;
    if (command == kReplace || command == kPreferences) {
        const auto requested = completeSettings(request->clamshell, request->display, request->dim, request->idle);
        if (!requested) fail(Error::unsupported);
        settings = *requested;
    }
    const bool needsLidClosed =
        command == kReplace || command == kExtend ||
        (command == kPreferences && (target.manual.active || target.native.record.has_value()));
    if (settings.clamshell && needsLidClosed && !lidClosedAvailable()) fail(Error::unsupported);

    auto slot = std::make_shared<Slot>();
    operations::NativePreparedOperation prepared;
    prepared.awaitSettlement = [slot] { return settlement(slot); };
    prepared.start = [weak = weak_from_this(), operation, contextCurrent = std::move(contextCurrent), settings, slot](
                         operations::NativeEffectFence& fence,
                         const std::shared_ptr<operations::NativeOperationCompletion>& completion) {
        const auto self = weak.lock();
        if (!self) fail(Error::contextWithdrawn);
        return self->typedStart(operation, contextCurrent, settings, slot, fence, completion);
    };
    return prepared;
}

QCoro::Task<void> NativeHumanPowerCommands::settlement(std::shared_ptr<Slot> slot) {
    if (slot->run) co_await RunEnd{slot->run.get()};
}

authority::NativeOperationEffectResult NativeHumanPowerCommands::typedStart(
    const protocol::NativeTypedOperation& operation, const std::function<bool()>& contextCurrent,
    const NativeHumanPowerSettings& settings, const std::shared_ptr<Slot>& slot, operations::NativeEffectFence& fence,
    const std::shared_ptr<operations::NativeOperationCompletion>& completion) {
    const auto& request = std::get<protocol::NativeTypedOperation::HumanPower>(operation.payload);
    fence.verify();
    if (!contextCurrent() || io_.recoveryInProgress()) fail(Error::contextWithdrawn);
    Target target = readTarget(false);
    if (versionOf(target) != request.expectedVersion || !contains(target.commands, request.command))
        fail(Error::staleReview);
    fence.step({}, [] {});
    Permission permission = fence.humanPowerAuthority(operations::NativeTypedOperationRef(operation));

    auto run = makeRun(
        request.command, request.minutes, settings, std::move(target), std::move(permission),
        [completion](bool succeeded) { return succeeded ? completion->completed(std::nullopt) : completion->failed(); },
        contextCurrent);
    slot->run = run;
    try {
        start(run);
    } catch (...) {
        slot->run.reset();  // never started: nothing to settle
        throw;
    }
    return {authority::NativeOperationEffectResult::Kind::accepted, std::nullopt};
}

// ---- Chat ----

NativeHumanPowerCommands::Target NativeHumanPowerCommands::editableChatTarget() {
    Target target = readTarget(true);
    const auto& native = target.native;
    if (target.recovery || target.pending || native.record || native.handoff || !native.pendingPreparations.empty() ||
        !contains(target.commands, kPreferences))
        fail(Error::busy);
    return target;
}

ChatPowerSnapshot NativeHumanPowerCommands::chatSnapshot() {
    const Target target = editableChatTarget();
    ChatPowerSnapshot snapshot;
    if (const auto& wall = target.manual.expiresWall) {
        const double seconds = std::floor(*wall);
        if (std::isfinite(seconds) && seconds >= double(core::kEarliestWritableMillis / 1000) &&
            seconds <= double(core::kLatestWritableMillis / 1000))
            snapshot.expiresAt = core::formatIso8601Seconds(static_cast<int64_t>(seconds) * 1000);
    }
    snapshot.version = versionOf(target);
    snapshot.active = target.manual.active;
    snapshot.clamshell = target.sessionSettings.clamshell;
    snapshot.preventDisplaySleep = target.sessionSettings.preventDisplaySleep;
    snapshot.dimWhenIdle = target.sessionSettings.dimWhenIdle;
    snapshot.dimIdleThresholdSeconds = target.sessionSettings.dimIdleThresholdSeconds;
    return snapshot;
}

QCoro::Task<void> NativeHumanPowerCommands::applyChat(std::string command, std::string version,
                                                      std::optional<int64_t> minutes,
                                                      std::optional<NativeHumanPowerSettings> settings,
                                                      std::function<bool()> stillCurrent) {
    // No local lives across this throw: GCC 12 destroys such locals twice when a resumed coroutine throws.
    const bool succeeded =
        co_await chatRun(std::move(command), std::move(version), minutes, settings, std::move(stillCurrent));
    if (!succeeded) fail(Error::effectFailed);
}

QCoro::Task<bool> NativeHumanPowerCommands::chatRun(std::string command, std::string version,
                                                    std::optional<int64_t> minutes,
                                                    std::optional<NativeHumanPowerSettings> settings,
                                                    std::function<bool()> stillCurrent) {
    const auto self = shared_from_this();
    Target target = editableChatTarget();
    if (versionOf(target) != version) fail(Error::staleReview);
    const NativeHumanPowerSettings runSettings = settings.value_or(target.sessionSettings);
    const bool active = target.manual.active;

    bool allowed = false;
    if (command == kReplace) {
        allowed = settings && !active && minutesWithin(minutes, 0);
    } else if (command == kExtend) {
        allowed = !settings && active && target.manual.expiresWall && minutesWithin(minutes, 1);
    } else if (command == kStop) {
        allowed = !settings && active && !minutes;
    } else if (command == kPreferences) {
        allowed = settings && !minutes;
    }
    if (!allowed) fail(Error::unsupported);

    const int64_t idle = runSettings.dimIdleThresholdSeconds;
    if ((idle < kChatMinIdle || idle > kChatMaxIdle) && idle != target.sessionSettings.dimIdleThresholdSeconds)
        fail(Error::unsupported);
    if (command != kStop && runSettings.clamshell && (command == kReplace || active) && !lidClosedAvailable())
        fail(Error::unsupported);

    auto permission = std::make_shared<ChatPowerPermission>(mainQueue_, stillCurrent);
    auto succeeded = std::make_shared<bool>(false);
    auto run = makeRun(
        command, minutes, runSettings, std::move(target), permission,
        [succeeded](bool outcome) {
            *succeeded = outcome;
            return true;
        },
        stillCurrent);

    permission->withFence([&](NativeCommandEffectFence& fence) {
        fence.require();
        if (versionOf(editableChatTarget()) != version) fail(Error::staleReview);
        fence.step([&] { start(run); });
    });
    co_await RunEnd{run.get()};
    co_return *succeeded;
}

// ---- Runs ----

std::shared_ptr<NativeHumanPowerCommands::Run> NativeHumanPowerCommands::makeRun(
    std::string command, std::optional<int64_t> minutes, NativeHumanPowerSettings settings, Target target,
    Permission permission, std::function<bool(bool)> finish, std::function<bool()> contextCurrent) {
    auto run = std::make_shared<Run>();
    run->token = core::uuidUpper();
    run->command = std::move(command);
    run->minutes = minutes;
    run->settings = settings;
    run->preferencesRevision = target.preferences.revision;
    run->expectedSession = target.manual;
    run->target = std::move(target);
    run->permission = std::move(permission);
    run->finish = std::move(finish);
    run->contextCurrent = std::move(contextCurrent);
    return run;
}

void NativeHumanPowerCommands::start(const std::shared_ptr<Run>& run) {
    if (run->command == kReplace || run->command == kPreferences) {
        // The cloud session stays until the preferences are stored and ownership begins.
        io_.controller.beginHumanHandoff(run->token, false);
    } else {
        beginOwnership(run);
    }
    active_ = run;
    execute(shared_from_this(), run);
}

void NativeHumanPowerCommands::beginOwnership(const std::shared_ptr<Run>& run) {
    if (NativeHumanPowerOwner* human = owner()) {
        const auto unavailable = [&] {
            io_.session.reportPowerFailure("POWER_OWNERSHIP_UNAVAILABLE");
            if (io_.session.hasLocalPowerResources()) io_.session.stopOwnedSession();
        };
        try {
            human->beginAction(run->token, run->command == kStop, run->permission, run->target.ownership.snapshot);
        } catch (const NativePowerOwnershipFailure& failure) {
            if (failure.error() != NativePowerOwnershipError::stale) unavailable();
            throw;
        } catch (...) {
            unavailable();
            throw;
        }
    }
    std::weak_ptr<NativeHumanPowerCommands> weakSelf = weak_from_this();
    std::weak_ptr<Run> weakRun = run;
    io_.session.setHumanActionContext([weakSelf, weakRun] {
        const auto self = weakSelf.lock();
        const auto current = weakRun.lock();
        return self && current && self->isActive(*current) &&
               self->io_.controller.isCurrentHumanHandoff(current->token) && current->contextCurrent();
    });
    run->ownershipBegan = true;
    io_.controller.beginHumanHandoff(run->token, true);
}

void NativeHumanPowerCommands::check(const Run& run, bool originalPower) {
    if (!isActive(run) || !io_.controller.isCurrentHumanHandoff(run.token) || !run.contextCurrent() ||
        io_.deviceId() != run.target.deviceId || io_.recoveryInProgress() ||
        io_.preferences().revision != run.preferencesRevision || !(io_.session.snapshot() == run.expectedSession))
        fail(Error::contextWithdrawn);
    if (!originalPower) return;
    const NativeMCPPowerCommandSnapshot native = io_.controller.snapshot();
    if (native.record != run.target.native.record || native.phase != run.target.native.phase ||
        native.valid != run.target.native.valid)
        fail(Error::staleReview);
    NativeHumanPowerOwner* human = owner();
    if (human == nullptr) fail(Error::unsupported);
    if (!(human->commandObservation().snapshot == run.target.ownership.snapshot)) fail(Error::staleReview);
}

NativeHumanPowerDeadline NativeHumanPowerCommands::deadline(int64_t minutes) const {
    if (!minutesWithin(minutes, 0)) fail(Error::unsupported);
    if (minutes == 0) return {};
    int64_t seconds = 0;
    if (__builtin_mul_overflow(minutes, int64_t{60}, &seconds)) fail(Error::unsupported);
    const double wall = io_.session.wallSeconds();
    const double uptime = io_.session.uptimeSeconds();
    NativeHumanPowerDeadline deadline{wall + double(seconds), uptime + double(seconds)};
    const auto fits = [](double v) { return std::isfinite(v) && v <= kMaxClockValue; };
    if (!fits(*deadline.expiresWall) || !fits(*deadline.deadlineUptime)) fail(Error::unsupported);
    deadline.remaining(wall, uptime);
    return deadline;
}

void NativeHumanPowerCommands::apply(Run& run) {
    const Target& target = run.target;
    auto& session = io_.session;
    if (run.command == kReplace) {
        if (!run.minutes) fail(Error::unsupported);
        session.startHumanCommandSession(deadline(*run.minutes), run.settings);
    } else if (run.command == kExtend) {
        if (!run.minutes) fail(Error::unsupported);
        NativeHumanPowerDeadline next;
        if (target.manual.active) {
            if (!target.manual.expiresWall) {
                // A session without end only takes the new settings.
                session.updateSession(run.settings.clamshell, run.settings.preventDisplaySleep);
                return;
            }
            next = NativeHumanPowerDeadline{target.manual.expiresWall, target.manual.deadlineUptime}.extending(
                *run.minutes);
        } else if (const auto cloud = target.native.deadline()) {
            next = cloud->extending(*run.minutes);
        } else {
            next = deadline(*run.minutes);
        }
        session.startHumanCommandSession(next, run.settings);
    } else if (run.command == kPreferences) {
        if (target.manual.active) {
            session.updateSession(run.settings.clamshell, run.settings.preventDisplaySleep);
        } else if (const auto cloud = target.native.deadline()) {
            // The local session takes the cloud intent's place until the same moment.
            session.startHumanCommandSession(*cloud, run.settings);
        }
    } else {
        fail(Error::unsupported);
    }
}

void NativeHumanPowerCommands::storePreference(Run& run, const NativeHumanPowerPreferenceChange& change) {
    run.permission->withFence([&](NativeCommandEffectFence& fence) {
        const NativeHumanPowerPreferences before = io_.preferences();
        fence.require();
        check(run, true);
        fence.step([&] {
            const NativeHumanPowerPreferences after = io_.persist(before, change);
            if (!sameSettings(after, withChange(before, change)) || io_.preferences().revision != after.revision)
                fail(Error::contextWithdrawn);
            run.preferencesRevision = after.revision;
        });
    });
}

void NativeHumanPowerCommands::acquireFailed(const Run& run) {
    NativeHumanPowerOwner* human = owner();
    if (human != nullptr && human->isCurrentAction(run.token)) io_.session.reportPowerFailure("POWER_CLEANUP_PENDING");
}

QCoro::Task<void> NativeHumanPowerCommands::settleLidClosedWork() {
    if (!io_.session.lidClosedWorkId || !io_.session.awaitLidClosedWork) co_return;
    while (const auto id = io_.session.lidClosedWorkId()) {
        co_await io_.session.awaitLidClosedWork();
        const auto after = io_.session.lidClosedWorkId();
        if (!after || *after == *id) break;
    }
}

QCoro::Task<void> NativeHumanPowerCommands::steps(std::shared_ptr<Run> run) {
    const std::string& command = run->command;
    if (command == kReplace || command == kPreferences) {
        const auto& s = run->settings;
        using Change = NativeHumanPowerPreferenceChange;
        storePreference(*run, Change{Change::Clamshell{s.clamshell}});
        storePreference(*run, Change{Change::PreventDisplaySleep{s.preventDisplaySleep}});
        storePreference(*run, Change{Change::DimWhenIdle{s.dimWhenIdle}});
        storePreference(*run, Change{Change::DimIdleThresholdSeconds{s.dimIdleThresholdSeconds}});
        run->permission->withFence([&](NativeCommandEffectFence& fence) {
            fence.require();
            check(*run, true);
            fence.step([&] { beginOwnership(run); });
        });
    }

    if (!co_await io_.controller.awaitCleanup()) fail(Error::cleanupPending);
    check(*run, false);

    if (owner() != nullptr) {
        try {
            for (int attempt = 1;; ++attempt) {
                NativeHumanPowerOwner* human = owner();
                if (human == nullptr || !isActive(*run) || !io_.controller.isCurrentHumanHandoff(run->token) ||
                    !run->contextCurrent())
                    throw NativePowerOwnershipFailure(NativePowerOwnershipError::stale);
                if (human->tryAcquire(run->token)) break;
                co_await core::delay(mainQueue_, std::chrono::milliseconds(10));
                if (attempt >= kAcquireAttempts) throw NativePowerOwnershipFailure(NativePowerOwnershipError::busy);
            }
        } catch (...) {
            acquireFailed(*run);
            throw;
        }
    }
    check(*run, false);

    if (command == kStop) {
        NativeHumanPowerOwner* human = owner();
        if (human == nullptr || !human->isCurrentAction(run->token)) fail(Error::contextWithdrawn);
        io_.session.stopOwnedSession();
        io_.restoreDim();
        run->expectedSession = io_.session.snapshot();
    } else {
        co_await settleLidClosedWork();
        check(*run, false);
        if (io_.dimCleanupPending()) fail(Error::cleanupPending);
        io_.applyDim(run->settings);
        check(*run, false);
        io_.performSessionChange([&] { apply(*run); });
        run->expectedSession = io_.session.snapshot();
    }

    co_await settleLidClosedWork();
    check(*run, false);
    if (io_.dimCleanupPending()) fail(Error::cleanupPending);

    const bool onlyPreferences =
        command == kPreferences && !run->target.manual.active && !run->target.native.record.has_value();
    if (command == kStop || onlyPreferences) {
        if (!io_.session.finishHumanPowerChange(run->token, false)) fail(Error::cleanupPending);
        run->transferred = true;
        if (io_.session.hasOwnedPowerResources()) fail(Error::cleanupPending);
    } else {
        const NativeHumanPowerSessionStatus status = io_.session.status();
        if (!status.active || status.preventDisplaySleep != run->settings.preventDisplaySleep ||
            (run->settings.clamshell && !status.clamshellEffective) || io_.session.powerRecoveryRequired() ||
            io_.session.lastPowerError())
            fail(Error::effectFailed);
        if (!io_.session.finishHumanPowerChange(run->token, false)) fail(Error::cleanupPending);
        run->transferred = true;
    }

    if (!run->finish(true)) fail(Error::effectFailed);
    io_.controller.finishHumanHandoff(run->token);
    if (isActive(*run)) active_.reset();
    io_.project();
}

QCoro::Task<void> NativeHumanPowerCommands::abandon(std::shared_ptr<Run> run) {
    if (!isActive(*run) || !io_.controller.isCurrentHumanHandoff(run->token)) co_return;
    if (run->ownershipBegan && !run->transferred) {
        NativeHumanPowerOwner* human = owner();
        if (human != nullptr && human->isCurrentAction(run->token)) io_.session.stopOwnedSession();
        co_await settleLidClosedWork();
        io_.restoreDim();
        io_.session.finishHumanPowerChange(run->token, true);
        (void)co_await io_.controller.awaitCleanup();
    }
    io_.controller.finishHumanHandoff(run->token);
    if (isActive(*run)) active_.reset();
    io_.project();
}

QCoro::Task<void> NativeHumanPowerCommands::execute(std::shared_ptr<NativeHumanPowerCommands> self,
                                                    std::shared_ptr<Run> run) {
    // The run starts as its own task, after the caller's start returned.
    co_await core::yieldToMain(mainQueue_);
    io_.project();
    std::optional<std::string> failure;
    try {
        co_await steps(run);
    } catch (const NativePowerOwnershipFailure& error) {
        failure = std::string("ownership ") + error.what();
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown";
    }
    if (failure) {
        lastAbandonment_ = failure;
        core::log("power", "human power command " + run->command + " abandoned: " + *failure);
        try {
            co_await abandon(run);
        } catch (const std::exception& error) {
            core::log("power", std::string("human power command clean-up failed: ") + error.what());
        }
        run->finish(false);
    }
    endRun(run);
    (void)self;
}

void NativeHumanPowerCommands::endRun(const std::shared_ptr<Run>& run) {
    if (isActive(*run)) {
        active_.reset();
        io_.project();
    }
    if (run->permission) run->permission->invalidate();
    run->ended = true;
    for (const auto handle : std::exchange(run->waiters, {})) mainQueue_.post([handle] { handle.resume(); });
}

}  // namespace vantorel::power
