// One cloud "keep-awake:set" operation, driven the way the typed-operation layer drives it, through
// the controller's live bindings over the real lease store, power lock and ownership journal in a
// temporary folder: admission, start, assertions held in the registry (and its inhibitors),
// refresh, stop, and nothing left behind.
#include <gtest/gtest.h>

#include <variant>

#include "platform/activity_readings.h"
#include "platform/power_sources.h"
#include "platform/system_presence.h"
#include "power_controller_support.h"

namespace vantorel::power::testing {
namespace {

constexpr const char* kFlowHour = R"({"enabled":true,"durationMinutes":60})";
constexpr const char* kFlowOff = R"({"enabled":false})";

class SilentWake final : public platform::SleepWakeMonitor {
public:
    void setHandler(Handler h) override { handler = std::move(h); }
    Handler handler;
};

class KeepAwakeFlowTest : public PowerControllerTest {
public:
    std::shared_ptr<platform::FakeSleepInhibitor> inhibitor = std::make_shared<platform::FakeSleepInhibitor>();
    std::shared_ptr<SilentWake> wakeMonitor = std::make_shared<SilentWake>();

    void SetUp() override {
        registry = std::make_shared<platform::PowerAssertionRegistry>(scheduler, inhibitor);
        NativePowerControllerIO::SystemParts parts;
        parts.scheduler = &scheduler;
        parts.registry = registry;
        parts.powerSources = std::make_shared<platform::FakePowerSources>();
        parts.idle = std::make_shared<platform::FakeInputIdleTime>();
        parts.audio = std::make_shared<platform::FakeAudioOutputState>();
        parts.wake = wakeMonitor;
        parts.sleepSwitchRule = temp.path() / "vadorozi-pmset";
        parts.directory = folder;
        controller = std::make_unique<NativePowerController>(
            NativePowerControllerIO::system([this] { return legacyIdle; }, parts), scheduler);
        controller->onStateChange = [this] { ++stateChanges; };
    }

    std::vector<std::string> intentStates() {
        std::vector<std::string> states;
        for (const auto& row : db().query("SELECT value FROM native_power_intents ORDER BY generation")) {
            states.emplace_back(
                authority::toString(authority::NativePowerIntentRecord::fromJson(row.text("value"))->state));
        }
        return states;
    }
};

TEST_F(KeepAwakeFlowTest, AnOperationIsAdmittedAppliedRefreshedAndStoppedLeavingNothingBehind) {
    auto on = admitted(kFlowHour);
    // Admission wrote the intent and accepted the operation before any effect.
    EXPECT_EQ(intentStates(), std::vector<std::string>{"starting"});
    EXPECT_EQ(receiptOf(on)->state, authority::NativeOperationState::accepted);
    EXPECT_EQ(registry->liveCount(), 0u);

    start(on);
    EXPECT_EQ(mode(), "starting");
    EXPECT_EQ(registry->liveCount(), 3u);
    scheduler.runPending();
    EXPECT_EQ(mode(), "idle_only");
    EXPECT_EQ(receiptOf(on)->state, authority::NativeOperationState::succeeded);
    EXPECT_EQ(intentStates(), std::vector<std::string>{"applied"});

    // Each assertion carries the intent's native owner and holds its inhibitor.
    const auto owner = controller->humanCommandSnapshot().physicalOwner;
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->intentId, on.preparation->id());
    int named = 0;
    for (std::uint32_t id = 1; id < 64; ++id) {
        const auto properties = registry->properties(id);
        if (!properties) continue;
        const auto* name = std::get_if<std::string>(&properties->at("AssertName"));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->rfind("Vantorel:power:" + owner->id + ":", 0), 0u) << *name;
        ++named;
    }
    EXPECT_EQ(named, 3);
    EXPECT_FALSE(inhibitor->live().empty());
    EXPECT_FALSE(ownershipClean());

    // Several refresh cycles keep everything in force.
    advanceSeconds(12.0);
    EXPECT_EQ(mode(), "idle_only");
    EXPECT_EQ(registry->liveCount(), 3u);
    EXPECT_TRUE(cancellations().empty());

    // The owner stops it with a disabling operation.
    auto off = run(kFlowOff);
    EXPECT_EQ(off.result->kind, authority::NativeOperationEffectResult::Kind::accepted);
    scheduler.runPending();
    EXPECT_FALSE(controller->hasSession());
    EXPECT_EQ(receiptOf(off)->state, authority::NativeOperationState::succeeded);
    EXPECT_EQ(registry->liveCount(), 0u);
    EXPECT_TRUE(inhibitor->live().empty());
    EXPECT_TRUE(ownershipClean());
    EXPECT_TRUE(cancellations().empty());
    EXPECT_EQ(intentStates(), (std::vector<std::string>{"applied", "applied"}));
    // The power lock is free again.
    EXPECT_NO_THROW(authority::NativePowerReservation::make(folder, authority::fixtures::kDevice));
}

}  // namespace
}  // namespace vantorel::power::testing
