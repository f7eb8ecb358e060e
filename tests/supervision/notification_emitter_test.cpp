// Device notifications: the edges of the device status, cool-downs, and the transitions of
// supervised sessions, on virtual time with recording ports.
#include <gtest/gtest.h>

#include "core/iso8601.h"
#include "support/comma_decimal_locale.h"
#include "supervision/notification_emitter.h"
#include "supervision_fixture.h"

namespace notification_emitter_tests {

using namespace vantorel;
using namespace std::chrono_literals;
using protocol::ActivityState;
using protocol::DeviceNotificationPayload;
using protocol::DeviceSystemInfo;

class NotificationEmitterTest : public ::testing::Test {
protected:
    NotificationEmitterTest() { build(); }

    void build(std::weak_ptr<supervision::WorkflowSupervisionService> supervision = {}) {
        supervision::NotificationPorts ports;
        ports.deviceId = "D";
        ports.deviceName = "Studio";
        ports.isConnected = [this] { return connected; };
        ports.uid = [this] { return uid; };
        ports.send = [this](const DeviceNotificationPayload& p) { sent.push_back(p); };
        ports.hasKnownSession = [this] { return knownSession; };
        ports.sessionLink = [this] { return link; };
        ports.keepAwakeHoldsSession = [this] { return assertionsHeld; };
        emitter = std::make_unique<supervision::NotificationEmitter>(clock, std::move(ports), std::move(supervision));
    }

    DeviceSystemInfo status() const {
        DeviceSystemInfo info;
        info.dimWhenIdleStatus = "inactive";
        info.thermalState = "nominal";
        return info;
    }
    DeviceSystemInfo keepAwake(std::optional<std::int64_t> battery, std::optional<std::int64_t> expiresInSeconds = {}) {
        DeviceSystemInfo info = status();
        info.caffeineActive = true;
        info.batteryLevel = battery;
        if (expiresInSeconds) info.caffeineExpiresAt = core::formatIso8601Seconds(clock.wallMillis() + *expiresInSeconds * 1000);
        return info;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& p : sent) out.push_back(p.key);
        return out;
    }

    core::LogCapture logs;
    core::ManualClock clock;
    bool connected = true;
    std::optional<std::string> uid = std::string("owner-1");
    bool knownSession = true;
    std::optional<std::string> link = std::string("http://127.0.0.1:3000/S1");
    bool assertionsHeld = false;
    std::vector<DeviceNotificationPayload> sent;
    std::unique_ptr<supervision::NotificationEmitter> emitter;
};

TEST_F(NotificationEmitterTest, BatteryLowDuringKeepAwakeOnceAndWithItsCooldown) {
    emitter->evaluate(keepAwake(10));
    EXPECT_TRUE(sent.empty()) << "the first evaluation has no previous level";
    emitter->evaluate(keepAwake(16));
    emitter->evaluate(keepAwake(15));
    ASSERT_EQ(keys(), (std::vector<std::string>{"battery_low_keepawake"}));
    EXPECT_EQ(sent[0].data.at("level"), "15");
    EXPECT_EQ(sent[0].data.at("deviceName"), "Studio");
    EXPECT_EQ(sent[0].priority, "critical");
    EXPECT_EQ(sent[0].dedupeKey, "battery_low_keepawake:D");
    EXPECT_EQ(sent[0].uid, "owner-1");
    emitter->evaluate(keepAwake(14));
    emitter->evaluate(keepAwake(30));
    clock.advance(1'799'000);
    emitter->evaluate(keepAwake(12));
    EXPECT_EQ(sent.size(), 1u) << "within 1800 s";
    emitter->evaluate(keepAwake(30));
    clock.advance(1'000);
    emitter->evaluate(keepAwake(12));
    EXPECT_EQ(sent.size(), 2u);

    // Keep-awake off: the drop is consumed, and the next one starts below 16.
    auto off = status();
    off.batteryLevel = 20;
    emitter->evaluate(off);
    off.batteryLevel = 10;
    emitter->evaluate(off);
    emitter->evaluate(keepAwake(9));
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(NotificationEmitterTest, UnpluggedOnlyWithMoreThanHalfAnHourLeft) {
    const auto unplug = [&](std::optional<std::int64_t> seconds) {
        auto plugged = keepAwake(80, seconds);
        plugged.isPluggedIn = true;
        emitter->evaluate(plugged);
        auto pulled = keepAwake(80, seconds);
        pulled.isPluggedIn = false;
        emitter->evaluate(pulled);
    };
    unplug(30 * 60);
    EXPECT_TRUE(sent.empty()) << "30 minutes left";
    unplug(31 * 60);
    EXPECT_EQ(keys(), (std::vector<std::string>{"unplugged_keepawake"}));
    clock.advance(3'600'000);
    unplug(std::nullopt);
    EXPECT_EQ(sent.size(), 2u) << "no end: always";
}

TEST_F(NotificationEmitterTest, KeepAwakeEndingMilestones) {
    emitter->evaluate(keepAwake(80, 5 * 60 + 59));
    ASSERT_EQ(keys(), (std::vector<std::string>{"keepawake_ending"}));
    EXPECT_EQ(sent[0].data.at("remainingMin"), "5");
    emitter->evaluate(keepAwake(80, 4 * 60));
    EXPECT_EQ(sent.size(), 1u) << "the same milestone";
    clock.advance(240'000);
    emitter->evaluate(keepAwake(80, 60 + 59));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].data.at("remainingMin"), "1");
    // Extended beyond five minutes: both milestones can come again.
    emitter->evaluate(keepAwake(80, 20 * 60));
    clock.advance(240'000);
    emitter->evaluate(keepAwake(80, 3 * 60));
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(emitter->remainingKeepAwakeMinutes(keepAwake(80, 59)), 0);
    auto unreadable = keepAwake(80);
    unreadable.caffeineExpiresAt = "soon";
    EXPECT_EQ(emitter->remainingKeepAwakeMinutes(unreadable), 0);
}

TEST_F(NotificationEmitterTest, ScreenLockNeedsAKnownSessionAndNamesTheKeepAwakeState) {
    knownSession = false;
    auto locked = status();
    locked.screenLocked = true;
    emitter->evaluate(locked);
    EXPECT_TRUE(sent.empty()) << "no control session was ever known";
    emitter->evaluate(status());
    knownSession = true;
    assertionsHeld = true;
    emitter->evaluate(locked);
    ASSERT_EQ(keys(), (std::vector<std::string>{"screen_locked_session"}));
    EXPECT_EQ(sent[0].data.at("controlUrl"), "http://127.0.0.1:3000/S1");
    emitter->evaluate(status());
    assertionsHeld = false;
    link.reset();
    emitter->evaluate(locked);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].key, "screen_locked_display_off");
    EXPECT_EQ(sent[1].data.at("controlUrl"), "");
}

TEST_F(NotificationEmitterTest, ThermalDimmingAndTheConnection) {
    const auto with = [&](const char* thermal, const char* dim = "inactive") {
        auto s = status();
        s.thermalState = thermal;
        s.dimWhenIdleStatus = dim;
        return s;
    };
    emitter->evaluate(with("fair"));
    emitter->evaluate(with("serious"));
    emitter->evaluate(with("critical"));
    emitter->evaluate(with("fair"));
    EXPECT_EQ(keys(), (std::vector<std::string>{"thermal_high", "thermal_recovered"}));
    EXPECT_EQ(sent[0].data.at("state"), "serious");
    EXPECT_EQ(sent[0].dedupeKey, "thermal_high:D");

    emitter->evaluate(with("fair", "active"));
    emitter->evaluate(with("fair", "waiting_for_idle"));
    EXPECT_EQ(sent.back().key, "activity_while_dimmed");

    // Down: nothing goes out and the edge is consumed; without an owner a line says why.
    connected = false;
    clock.advance(3'600'000);
    emitter->evaluate(with("serious"));
    connected = true;
    emitter->evaluate(with("serious"));
    EXPECT_EQ(sent.size(), 3u);
    uid.reset();
    emitter->evaluate(with("nominal"));
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_TRUE(logs.contains("[NotificationEmitter] No uid — cannot emit thermal_recovered"));
}

TEST_F(NotificationEmitterTest, TransitionsOfTrackedSessions) {
    vantorel::testing::SupervisionRig rig;
    rig.launch(100, "Builder", std::string("org.example.Builder.desktop"));
    rig.start();
    std::shared_ptr<supervision::WorkflowSupervisionService> shared(rig.service.get(), [](auto*) {});
    build(shared);
    const std::string id = "org.example.builder.desktop";
    protocol::ActivityEvidence e;
    e.cpuPercent = 2.345;
    e.netReceivedBytesPerSec = 1000.4;
    e.netSentBytesPerSec = 2000.2;

    emitter->emitActivityTransition(id, "Builder", ActivityState::computing, ActivityState::likelyComplete, e);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(logs.contains("[NotificationEmitter] Skipping app_appears_idle - session " + id + " is not tracked"));

    rig.service->setTrackWorkflow(id, true);
    emitter->emitActivityTransition(id, "Builder", ActivityState::computing, ActivityState::idleObserved, e);
    EXPECT_TRUE(sent.empty()) << "idle observed is not reported";
    emitter->emitActivityTransition(id, "Builder", ActivityState::computing, ActivityState::likelyComplete, e);
    ASSERT_EQ(keys(), (std::vector<std::string>{"app_appears_idle"}));
    EXPECT_EQ(sent[0].data, (std::map<std::string, std::string>{{"appName", "Builder"},
                                                                {"deviceName", "Studio"},
                                                                {"workflowType", "custom"},
                                                                {"workflowName", "Builder"},
                                                                {"cpuPercent", "2.3"},
                                                                {"netBytesPerSec", "3001"}}));
    emitter->emitActivityTransition(id, "Builder", ActivityState::idleObserved, ActivityState::likelyComplete, e);
    EXPECT_EQ(sent.size(), 1u) << "600 s cool-down";

    rig.service->updateWorkflowMetadata(id, std::nullopt, std::string("Nightly"), std::nullopt,
                                        protocol::MonitorKind::build);
    emitter->emitActivityTransition(id, "Builder", ActivityState::idleObserved, ActivityState::processExited, e);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].key, "app_process_exited");
    EXPECT_EQ(sent[1].data.at("workflowType"), "build");
    EXPECT_EQ(sent[1].data.at("workflowName"), "Nightly");
    EXPECT_EQ(sent[1].data.count("cpuPercent"), 0u);

    emitter->emitActivityTransition("unknown.app", "X", ActivityState::computing, ActivityState::processExited, e);
    EXPECT_TRUE(logs.contains("[NotificationEmitter] Skipping app_process_exited - session unknown.app is not tracked"));
}

TEST_F(NotificationEmitterTest, IdleNoticeNumbersKeepTheirPointUnderACommaDecimalLocale) {
    vantorel::testing::SupervisionRig rig;
    rig.launch(100, "Builder", std::string("org.example.Builder.desktop"));
    rig.start();
    std::shared_ptr<supervision::WorkflowSupervisionService> shared(rig.service.get(), [](auto*) {});
    build(shared);
    const std::string id = "org.example.builder.desktop";
    rig.service->setTrackWorkflow(id, true);
    protocol::ActivityEvidence e;
    e.cpuPercent = 2.345;
    e.netReceivedBytesPerSec = 1500.25;
    e.netSentBytesPerSec = 2000.5;

    vantorel::testing::CommaDecimalLocale german;
    ASSERT_EQ(german.failure(), "");
    emitter->emitActivityTransition(id, "Builder", ActivityState::computing, ActivityState::likelyComplete, e);
    ASSERT_EQ(keys(), (std::vector<std::string>{"app_appears_idle"}));
    EXPECT_EQ(sent[0].data.at("cpuPercent"), "2.3");
    EXPECT_EQ(sent[0].data.at("netBytesPerSec"), "3501");
}

}  // namespace notification_emitter_tests
