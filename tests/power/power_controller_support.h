#pragma once
// A cloud power controller over a real lease store, power lock and ownership journal in a
// temporary folder, with its other bindings faked and time virtual; and the steps the
// typed-operation layer takes to run one "keep-awake:set" operation through it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authority/authority_store_fixture.h"
#include "authority/native_power_reservation.h"
#include "authority/receipt_journal.h"
#include "core/scheduler.h"
#include "operations/native_effect_fence.h"
#include "operations/native_operation_completion.h"
#include "platform/power_assertion_registry.h"
#include "power/intents/native_brightness_journal.h"
#include "power/intents/native_brightness_session.h"
#include "power/intents/sleep_switch_journal.h"
#include "power/intents/sleep_switch_session.h"
#include "power/intents/native_power_controller.h"
#include "power/intents/native_power_intent_preparation.h"
#include "power/ownership/native_power_owner_session.h"
#include "power/ownership/native_power_ownership_journal.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::power::testing {

// One display whose brightness is kept in memory.
class MemoryBrightness final : public NativeBrightnessBackend {
public:
    NativeBrightnessTarget display{NativeBrightnessTarget::Kind::display, "6B1D2C3E-4F50-4A61-8B72-9C8D7E6F5A4B",
                                   "0F1E2D3C-4B5A-4968-8776-655443322110", std::nullopt};
    float value = 0.8F;
    std::vector<float> writes;

    std::vector<NativeBrightnessTarget> targets() override { return {display}; }
    std::optional<float> read(const NativeBrightnessTarget&) override { return value; }
    void write(const NativeBrightnessTarget&, float v) override {
        value = v;
        writes.push_back(v);
    }
};

// The sleep switch in memory: a guardian run sets it at once unless told to fail.
class MemorySleepSwitch final : public SleepSwitchBackend {
public:
    struct Finished final : SleepSwitchPending {
        explicit Finished(int s) : status(s) {}
        int status;
        QCoro::Task<int> waitForExit() override { co_return status; }
    };

    bool disabled = false;
    int exitStatus = 0;
    std::vector<bool> launches;

    std::shared_ptr<SleepSwitchPending> launch(bool enabled, authority::NativePowerReservation&,
                                               const std::string&) override {
        launches.push_back(enabled);
        if (exitStatus == 0) disabled = enabled;
        return std::make_shared<Finished>(exitStatus);
    }
    std::optional<bool> observe() override { return disabled; }
};

class PowerControllerTest : public authority::fixtures::AuthorityStoreTest {
public:
    core::ManualScheduler scheduler{clock};
    std::shared_ptr<platform::PowerAssertionRegistry> registry =
        std::make_shared<platform::PowerAssertionRegistry>(scheduler, nullptr);
    std::shared_ptr<authority::ReceiptJournal> journal = std::make_shared<authority::ReceiptJournal>(
        store, epoch, authority::fixtures::kAccount, authority::fixtures::kDevice, clock);
    // Where completions write; the receipt journal unless a test puts another in between.
    std::shared_ptr<authority::NativeOperationOutcomeJournal> outcomes = journal;
    std::shared_ptr<authority::CapabilityLeaseAuthority> leases;
    std::shared_ptr<MemoryBrightness> brightness = std::make_shared<MemoryBrightness>();
    std::shared_ptr<MemorySleepSwitch> pmset = std::make_shared<MemorySleepSwitch>();

    // What the fake bindings answer.
    bool laptop = false;
    bool pmsetSupported = false;
    bool legacyIdle = true;
    bool context = true;
    std::optional<double> idleSeconds = 0.0;
    std::optional<bool> audioRunning = false;
    // What they saw.
    std::vector<double> timerIntervals;
    std::function<void()> wake;
    int stateChanges = 0;
    int64_t leaseRevision = 0;

    std::unique_ptr<NativePowerController> controller;

    void SetUp() override {
        controller = std::make_unique<NativePowerController>(bindings(), scheduler);
        controller->onStateChange = [this] { ++stateChanges; };
    }

    void TearDown() override {
        controller.reset();
        scheduler.runPending();
    }

    double uptimeSeconds() const { return static_cast<double>(clock.uptimeMillis()) / 1000.0; }

    NativePowerControllerIO bindings() {
        NativePowerControllerIO io;
        io.wall = [this] { return clock.wallMillis(); };
        io.uptime = [this] { return uptimeSeconds(); };
        io.reserve = [this](const std::string& deviceId) {
            return authority::NativePowerReservation::make(folder, deviceId);
        };
        io.makeOwnership = [this](const std::string& intentId, const std::string& runtime, const std::string& deviceId,
                                  authority::NativePowerReservation& reservation) {
            return std::shared_ptr<NativePowerOwnerSession>(
                NativePowerOwnerSession::make(intentId, runtime, deviceId, reservation, clock));
        };
        io.assertions = std::make_shared<NativeIOPowerAssertions>(NativeIOPowerAssertions::Calls::system(registry));
        io.makePmset = [this](const std::string& intentId, const std::string& deviceId,
                              authority::NativePowerReservation& reservation) {
            std::shared_ptr<SleepSwitchJournal> j =
                SleepSwitchJournal::open(reservation.directory(), reservation, deviceId);
            return std::make_shared<SleepSwitchSession>(
                intentId, "3C2B1A09-8F7E-4D6C-9B5A-493827160504", deviceId, pmset, std::move(j),
                [this, deviceId] { return authority::NativePowerReservation::make(folder, deviceId); }, scheduler);
        };
        io.makeBrightness = [this](const std::string& intentId, const std::string& deviceId,
                                   authority::NativePowerReservation& reservation) {
            std::shared_ptr<NativeBrightnessJournal> j =
                NativeBrightnessJournal::open(reservation.directory(), reservation, deviceId);
            return std::make_shared<NativeBrightnessSession>(NativeBrightnessSession::Parts{
                .runtime = "3C2B1A09-8F7E-4D6C-9B5A-493827160504",
                .deviceId = deviceId,
                .backend = brightness,
                .journal = std::move(j),
                .reserve = [this, deviceId] { return authority::NativePowerReservation::make(folder, deviceId); },
                .authorize = [] {},
                .nativeIntentId = intentId,
            });
        };
        io.pmsetSupported = [this] { return pmsetSupported; };
        io.laptop = [this] { return laptop; };
        io.observePmset = [this] { return pmset->observe(); };
        io.legacyIdle = [this] { return legacyIdle; };
        io.idleSeconds = [this] { return idleSeconds; };
        io.audioRunning = [this] { return audioRunning; };
        io.timer = [this](double seconds, std::function<void()> fire) -> std::shared_ptr<NativePowerTimer> {
            timerIntervals.push_back(seconds);
            return NativePowerSystemTimer::seconds(scheduler, seconds, std::move(fire));
        };
        io.observeWake = [this](std::function<void()> onWake) -> std::optional<NativePowerControllerIO::WakeToken> {
            wake = std::move(onWake);
            return 7;
        };
        io.removeWake = [this](NativePowerControllerIO::WakeToken) { wake = nullptr; };
        return io;
    }

    // The control plane's lease for the operation: a new claim each time, whose generation moves
    // the device's power watermark on.
    void installLease(const authority::NativeOperationBinding& binding) {
        if (!leases) {
            leases = store->makeAuthority(epoch, journal, clock);
            leases->connect(authority::fixtures::kAccount, authority::fixtures::kDevice, epoch.id);
        }
        authority::CapabilityLeaseInstall in;
        ++leaseRevision;
        in.claimId = "claim-" + std::to_string(leaseRevision);
        in.accountId = authority::fixtures::kAccount;
        in.deviceId = authority::fixtures::kDevice;
        in.deviceEpoch = epoch.id;
        in.authorizationRevision = "auth-1";
        in.holder = "holder-1";
        in.actor = "agent";
        in.revision = 1;
        in.tokenHash = authority::CapabilityLeaseAuthority::digest("power-token");
        in.actions = {"keep-awake:set"};
        in.operationId = binding.operationId;
        in.parametersHash = binding.parametersHash;
        in.leases = {{authority::fixtures::res("power"), in.claimId, 3 + leaseRevision, clock.wallMillis() + 30'000}};
        leases->install(in);
    }

    operations::NativePreparedOperation prepare(const std::string& parameters) {
        const auto operation = protocol::NativeTypedOperation::decode("keep-awake:set", parameters);
        EXPECT_TRUE(operation.has_value());
        return controller->prepare(*operation, authority::fixtures::kDevice, store, epoch, [this] { return context; });
    }

    // One operation the way the typed-operation layer runs it.
    struct Operation {
        operations::NativePreparedOperation prepared;
        std::shared_ptr<NativePowerIntentPreparation> preparation;
        authority::NativeOperationBinding binding;
        std::string executionId = core::uuidUpper();
        std::string parameters;
        std::shared_ptr<operations::NativeEffectFence> fence;
        std::shared_ptr<operations::NativeOperationCompletion> completion;
        std::optional<authority::NativeOperationEffectResult> result;
    };

    // Prepared, recorded as executing, leased and admitted.
    Operation admitted(const std::string& parameters) {
        Operation op;
        op.parameters = parameters;
        op.prepared = prepare(parameters);
        op.preparation = std::static_pointer_cast<NativePowerIntentPreparation>(op.prepared.powerIntent);
        op.binding = authority::fixtures::makeBinding("keep-awake:set", parameters);
        auto receipt = makeReceipt(op.binding);
        receipt.executionId = op.executionId;
        seed(receipt);
        installLease(op.binding);
        op.preparation->admit({op.binding, op.executionId, 1, parameters});
        return op;
    }

    // The effect's start inside its fence, and the opening of its completion.
    void start(Operation& op) {
        op.fence = operations::NativeEffectFence::create(scheduler, {}, {},
                                                         {op.binding, op.preparation->id(), op.parameters, {}});
        op.completion =
            operations::NativeOperationCompletion::create(scheduler, outcomes, op.binding, op.executionId);
        op.result = op.prepared.start(*op.fence, op.completion);
        op.completion->open(*op.result);
        op.fence->close();
    }

    Operation run(const std::string& parameters) {
        auto op = admitted(parameters);
        start(op);
        return op;
    }

    // Virtual time in steps of the refresh timer.
    void advanceSeconds(double seconds) {
        const auto end = clock.uptimeMillis() + static_cast<int64_t>(seconds * 1000.0);
        while (clock.uptimeMillis() < end) scheduler.advance(std::chrono::milliseconds(100));
        scheduler.runPending();
    }

    std::optional<authority::NativeOperationReceipt> receiptOf(const Operation& op) {
        return journal->lookup(op.binding.operationId);
    }

    std::vector<std::string> cancellations() {
        std::vector<std::string> reasons;
        for (const auto& row : db().query("SELECT reason FROM native_power_cancellations")) {
            reasons.push_back(row.text("reason"));
        }
        return reasons;
    }

    std::string mode() {
        const auto status = controller->getStatus();
        return status ? status->mode : "none";
    }

    // The ownership journal holds no active owner.
    bool ownershipClean() {
        auto j = NativePowerOwnershipJournal::open(folder);
        const auto snapshot = j->snapshot();
        return !snapshot.owner || snapshot.owner->state != NativePowerOwnerRecord::State::active;
    }
};

// A fixture of its own for each row of a case table.
struct FreshPowerController : PowerControllerTest {
    void TestBody() override {}
};

}  // namespace vantorel::power::testing
