#pragma once
// The human power commands against a fake keep-awake session, a fake power controller and fake
// application state, with the real human owner on a real ownership journal in a private folder,
// all on virtual time.

#include <QCoroTask>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authority/native_power_reservation.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "ownership_test_support.h"
#include "power/ownership/native_human_power_commands.h"
#include "power/ownership/native_human_power_owner.h"

namespace vantorel::power::commands_testing {

using ownership_testing::kDevice;

inline QCoro::Task<bool> answerNow(bool value) { co_return value; }

// What a caller of applyChat learns.
struct ChatOutcome {
    bool done = false;
    std::optional<NativeHumanPowerCommandError> error;
    std::string other;  // the text of any other failure
};

inline QCoro::Task<void> capture(QCoro::Task<void> task, std::shared_ptr<ChatOutcome> outcome) {
    try {
        co_await std::move(task);
    } catch (const NativeHumanPowerCommandFailure& failure) {
        outcome->error = failure.error();
    } catch (const std::exception& failure) {
        outcome->other = failure.what();
    }
    outcome->done = true;
}

// The keep-awake session as the commands see it; the human owner's action is finished or
// cancelled here as the real session does.
struct FakeSession {
    NativeHumanPowerSessionSnapshot snapshot;
    std::optional<std::string> reviewVersion = std::string("session-review");
    bool powerRecoveryRequired = false;
    std::optional<std::string> lastPowerError;
    bool laptop = true;
    bool sudoers = true;
    bool finishAnswer = true;
    std::function<bool()> actionContext;
    std::vector<NativeHumanPowerDeadline> starts;
    std::vector<std::pair<std::string, bool>> finishes;
    int stops = 0;
    int updates = 0;
};

struct FakeController {
    std::string runtime = core::uuidUpper();
    std::optional<std::string> handoff;
    std::optional<authority::NativePowerIntentRecord> record;
    std::optional<authority::NativePowerResourceOwner> physicalOwner;
    std::vector<std::string> pendingPreparations;
    bool cleanupAnswer = true;
    std::vector<std::pair<std::string, bool>> begins;
    std::vector<std::string> finished;
};

struct FakeState {
    NativeHumanPowerPreferences preferences{core::uuidUpper(), false, false, true, 300};
    bool recoveryInProgress = false;
    bool recoveryRequired = false;
    bool dimCleanupPending = false;
    int projections = 0;
    int restores = 0;
    std::vector<NativeHumanPowerSettings> dims;
    // Replaces the stored preference write when set.
    std::function<NativeHumanPowerPreferences(const NativeHumanPowerPreferences&,
                                              const NativeHumanPowerPreferenceChange&)>
        persistOverride;
    int persists = 0;
};

class CommandsFixture : public ownership_testing::OwnershipFolder {
public:
    CommandsFixture() : scheduler_(clock_) {
        NativeHumanPowerOwner::Dependencies deps;
        const auto dir = folder();
        deps.journalFactory = [dir] { return NativePowerOwnershipJournal::open(dir); };
        deps.reserveFactory = [dir](const std::string& id) { return authority::NativePowerReservation::make(dir, id); };
        deps.wall = [this] { return clock_.wallMillis(); };
        deps.uptime = [this] { return uptime(); };
        owner_ = std::make_unique<NativeHumanPowerOwner>(std::move(deps));
        owner_->configure(kDevice);
        session_.snapshot.runtime = core::uuidUpper();
        session_.snapshot.generation = core::uuidUpper();
        session_.snapshot.settingsRevision = core::uuidUpper();
        commands_ = NativeHumanPowerCommands::make(scheduler_, io());
    }

    double wall() const { return double(clock_.wallMillis()) / 1000.0; }
    double uptime() const { return double(clock_.uptimeMillis()) / 1000.0; }

    NativeHumanPowerCommandIO io() {
        NativeHumanPowerCommandIO io;
        io.deviceId = [] { return kDevice; };
        io.preferences = [this] { return state_.preferences; };
        io.runtimeDim = [this] { return NativeHumanPowerRuntimeDim{state_.preferences.dimWhenIdle, 300}; };
        io.persist = [this](const NativeHumanPowerPreferences& before, const NativeHumanPowerPreferenceChange& change) {
            ++state_.persists;
            if (state_.persistOverride) return state_.persistOverride(before, change);
            return store(change);
        };
        io.applyDim = [this](const NativeHumanPowerSettings& settings) { state_.dims.push_back(settings); };
        io.performSessionChange = [](const std::function<void()>& body) { body(); };
        io.restoreDim = [this] { ++state_.restores; };
        io.dimCleanupPending = [this] { return state_.dimCleanupPending; };
        io.recoveryInProgress = [this] { return state_.recoveryInProgress; };
        io.recoveryRequired = [this] { return state_.recoveryRequired; };
        io.project = [this] { ++state_.projections; };

        auto& s = io.session;
        s.humanOwner = [this] { return withOwner_ ? owner_.get() : nullptr; };
        s.snapshot = [this] { return session_.snapshot; };
        s.status = [this] {
            return NativeHumanPowerSessionStatus{session_.snapshot.active, session_.snapshot.preventDisplaySleep,
                                                 session_.snapshot.clamshell};
        };
        s.reviewVersion = [this](const NativeHumanPowerPreferences&, bool) { return session_.reviewVersion; };
        s.hasOwnedPowerResources = [this] { return session_.snapshot.active || owner_->hasPendingOwnership(); };
        s.hasLocalPowerResources = [this] { return session_.snapshot.active; };
        s.powerRecoveryRequired = [this] { return session_.powerRecoveryRequired; };
        s.lastPowerError = [this] { return session_.lastPowerError; };
        s.reportPowerFailure = [this](const std::string& code) {
            session_.lastPowerError = code;
            session_.powerRecoveryRequired = true;
        };
        s.setHumanActionContext = [this](std::function<bool()> context) { session_.actionContext = std::move(context); };
        s.stopOwnedSession = [this] {
            ++session_.stops;
            session_.snapshot.active = false;
            session_.snapshot.expiresWall.reset();
            session_.snapshot.deadlineUptime.reset();
            session_.snapshot.generation = core::uuidUpper();
        };
        s.startHumanCommandSession = [this](const NativeHumanPowerDeadline& deadline,
                                            const NativeHumanPowerSettings& settings) {
            deadline.remaining(wall(), uptime());
            session_.starts.push_back(deadline);
            auto& snap = session_.snapshot;
            snap.active = true;
            snap.generation = core::uuidUpper();
            snap.settingsRevision = core::uuidUpper();
            snap.startedWall = wall();
            snap.startedUptime = uptime();
            snap.expiresWall = deadline.expiresWall;
            snap.deadlineUptime = deadline.deadlineUptime;
            snap.clamshell = settings.clamshell;
            snap.preventDisplaySleep = settings.preventDisplaySleep;
        };
        s.updateSession = [this](bool clamshell, bool display) {
            ++session_.updates;
            session_.snapshot.clamshell = clamshell;
            session_.snapshot.preventDisplaySleep = display;
            session_.snapshot.settingsRevision = core::uuidUpper();
        };
        s.finishHumanPowerChange = [this](const std::string& token, bool cancelled) {
            session_.finishes.emplace_back(token, cancelled);
            if (cancelled) {
                owner_->cancelAction(token);
            } else {
                owner_->finishAction(token);
            }
            if (!session_.snapshot.active && owner_->hasPendingOwnership() && !owner_->hasPendingAction()) {
                auto lock = owner_->reserve();
                owner_->releaseAfterCleanup(*lock);
            }
            return session_.finishAnswer;
        };
        s.laptop = [this] { return session_.laptop; };
        s.sudoers = [this] { return session_.sudoers; };
        s.wallSeconds = [this] { return wall(); };
        s.uptimeSeconds = [this] { return uptime(); };

        auto& c = io.controller;
        c.snapshot = [this] {
            NativeMCPPowerCommandSnapshot snapshot;
            snapshot.runtime = controller_.runtime;
            snapshot.handoff = controller_.handoff;
            snapshot.pendingPreparations = controller_.pendingPreparations;
            snapshot.record = controller_.record;
            snapshot.physicalOwner = controller_.physicalOwner;
            if (controller_.record) snapshot.phase = "active";
            snapshot.valid = controller_.record.has_value();
            return snapshot;
        };
        c.statusActive = [this] { return controller_.record.has_value(); };
        c.beginHumanHandoff = [this](const std::string& token, bool stopExisting) {
            controller_.begins.emplace_back(token, stopExisting);
            controller_.handoff = token;
        };
        c.isCurrentHumanHandoff = [this](const std::string& token) { return controller_.handoff == token; };
        c.awaitCleanup = [this] { return answerNow(controller_.cleanupAnswer); };
        c.finishHumanHandoff = [this](const std::string& token) {
            controller_.finished.push_back(token);
            if (controller_.handoff == token) controller_.handoff.reset();
        };
        return io;
    }

    NativeHumanPowerPreferences store(const NativeHumanPowerPreferenceChange& change) {
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                auto& p = state_.preferences;
                if constexpr (std::is_same_v<C, NativeHumanPowerPreferenceChange::Clamshell>) p.clamshell = c.value;
                if constexpr (std::is_same_v<C, NativeHumanPowerPreferenceChange::PreventDisplaySleep>)
                    p.preventDisplaySleep = c.value;
                if constexpr (std::is_same_v<C, NativeHumanPowerPreferenceChange::DimWhenIdle>) p.dimWhenIdle = c.value;
                if constexpr (std::is_same_v<C, NativeHumanPowerPreferenceChange::DimIdleThresholdSeconds>)
                    p.dimIdleThresholdSeconds = c.value;
            },
            change.change);
        state_.preferences.revision = core::uuidUpper();
        return state_.preferences;
    }

    // Starts a chat change and lets it run in 10 ms steps of virtual time until it ends.
    std::shared_ptr<ChatOutcome> chat(const std::string& command, std::optional<int64_t> minutes,
                                      std::optional<NativeHumanPowerSettings> settings,
                                      std::optional<std::string> version = std::nullopt,
                                      std::function<bool()> stillCurrent = [] { return true; }) {
        auto outcome = startChat(command, minutes, settings, std::move(version), std::move(stillCurrent));
        drain(*outcome);
        return outcome;
    }

    std::shared_ptr<ChatOutcome> startChat(const std::string& command, std::optional<int64_t> minutes,
                                           std::optional<NativeHumanPowerSettings> settings,
                                           std::optional<std::string> version = std::nullopt,
                                           std::function<bool()> stillCurrent = [] { return true; }) {
        if (!version) version = commands_->chatSnapshot().version;
        auto outcome = std::make_shared<ChatOutcome>();
        capture(commands_->applyChat(command, *version, minutes, settings, std::move(stillCurrent)), outcome);
        return outcome;
    }

    void drain(const ChatOutcome& outcome, int limit = 2000) {
        for (int i = 0; i < limit && !outcome.done; ++i) {
            scheduler_.runPending();
            if (!outcome.done) scheduler_.advance(std::chrono::milliseconds(10));
        }
        scheduler_.runPending();
    }

    void activeSession(std::optional<double> minutesLeft) {
        auto& snap = session_.snapshot;
        snap.active = true;
        snap.startedWall = wall();
        snap.startedUptime = uptime();
        if (minutesLeft) {
            snap.expiresWall = wall() + *minutesLeft * 60;
            snap.deadlineUptime = uptime() + *minutesLeft * 60;
        }
    }

    core::ManualClock clock_;
    core::ManualScheduler scheduler_;
    std::unique_ptr<NativeHumanPowerOwner> owner_;
    bool withOwner_ = true;
    FakeSession session_;
    FakeController controller_;
    FakeState state_;
    std::shared_ptr<NativeHumanPowerCommands> commands_;
};

}  // namespace vantorel::power::commands_testing
