// Keep-awake requests from devplane's signalling server against the application's real power
// services: the keep-awake session's system table over the process's assertion registry, whose
// holds are logind inhibitors on python3-dbusmock's logind on a private bus, the human owner's
// journal and the cloud controller in a folder of the test's own. A set holds both, the status
// reports it, a stop releases both, and the release before quit leaves no assertion, no inhibitor
// and no open record in the power journals.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <unistd.h>

#include "authority/native_power_reservation.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "devplane_rig.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/logind_presence.h"
#include "platform/linux/systemd_sleep_setting.h"
#include "platform/power_assertion_registry.h"
#include "platform/power_sources.h"
#include "power/intents/native_brightness_journal.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/intents/sleep_switch_journal.h"
#include "power/intents/native_power_controller.h"
#include "power/keepawake/keep_awake_power_io.h"
#include "power/keepawake/keepawake_human_owner.h"
#include "power/keepawake/keep_awake_session.h"
#include "power/ownership/native_human_power_owner.h"
#include "power/ownership/native_power_ownership_journal.h"
#include "state/power_adapters.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"
#include "support/logind_mock.h"

namespace vantorel::testing {
namespace {

constexpr char kLogindProject[] = "demo-coordinator-logind";
constexpr char kLogindDevice[] = "COORD-LOGIND-1";

class CoordinatorLogindDevplane : public DevplaneSuite<kLogindProject> {};

// Read with each journal's own reader: no owner still active, no lid-closed or brightness record
// still owed. The effect journals may never have been made; the ownership journal must exist.
void expectJournalsClean(const std::filesystem::path& folder, const std::string& deviceId) {
    ASSERT_TRUE(std::filesystem::exists(folder / power::NativePowerOwnershipJournal::kFileName)) << folder;
    {
        const auto snapshot = power::NativePowerOwnershipJournal::open(folder)->snapshot();
        if (snapshot.owner) {
            EXPECT_NE(snapshot.owner->state, power::NativePowerOwnerRecord::State::active);
        }
        if (snapshot.humanRequest) {
            EXPECT_NE(snapshot.humanRequest->state, power::NativeHumanPowerRequest::State::pending);
        }
    }
    const auto reservation = authority::NativePowerReservation::make(folder, deviceId);
    if (std::filesystem::exists(folder / power::SleepSwitchJournal::kFileName)) {
        const auto head = power::SleepSwitchJournal::open(folder, *reservation, deviceId)->current();
        if (head) {
            EXPECT_TRUE(head->closed()) << power::toString(head->phase);
        }
    }
    if (std::filesystem::exists(folder / power::NativeBrightnessJournal::kFileName)) {
        const auto head = power::NativeBrightnessJournal::open(folder, *reservation, deviceId)->current();
        if (head) {
            EXPECT_FALSE(head->hasOpenEntry());
        }
    }
}

TEST_F(CoordinatorLogindDevplane, KeepAwakeHoldsLogindUntilStoppedAndReleasesEverythingBeforeQuit) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    LogindMockBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kLogindProject, clock, scheduler);

    // The power services as the application builds them, with logind on the private bus and the
    // power journals in a folder of the test's own (never the account's authority folder).
    TempDir authorityFolder;
    const auto journals = authorityFolder.path() / "authority";
    auto inhibitor = std::make_shared<platform::LogindSleepInhibitor>(bus.address());
    ASSERT_TRUE(inhibitor->isAvailable());
    const auto registry = std::make_shared<platform::PowerAssertionRegistry>(scheduler, inhibitor);
    const auto sources = std::make_shared<platform::FakePowerSources>();
    const std::shared_ptr<core::UserDefaults> lentDefaults(std::shared_ptr<core::UserDefaults>(), &rig.defaults);
    const std::shared_ptr<const core::Clock> lentClock(std::shared_ptr<const core::Clock>(), &clock);
    const std::function<bool()> sudoers = [] { return false; };
    const auto sleepSetting = std::make_shared<platform::SystemdSleepSetting>();
    std::shared_ptr<power::NativeHumanPowerOwner> humanOwner = power::NativeHumanPowerOwner::system(lentClock, journals);
    auto session = std::make_shared<power::keepawake::KeepAwakeSession>(
        power::keepawake::KeepAwakePowerIO::system(
            {&scheduler, registry, sources, lentDefaults,
             std::make_shared<platform::LogindSleepWakeMonitor>(bus.address()), sudoers}),
        std::make_shared<power::SleepSwitchHardwareProvider>(std::make_shared<power::SleepSwitchHardware>(sleepSetting),
                                                             scheduler, journals),
        power::keepawake::KeepAwakeHumanOwner::of(humanOwner));
    power::NativePowerControllerIO::SystemParts controllerParts;
    controllerParts.scheduler = &scheduler;
    controllerParts.registry = registry;
    controllerParts.pmset = std::make_shared<power::SleepSwitchHardware>(sleepSetting);
    controllerParts.powerSources = sources;
    controllerParts.wake = std::make_shared<platform::LogindSleepWakeMonitor>(bus.address());
    controllerParts.sudoers = sudoers;
    controllerParts.directory = journals;
    auto controller = std::make_shared<power::NativePowerController>(
        power::NativePowerControllerIO::system([] { return true; }, std::move(controllerParts)), scheduler);
    auto power = state::adaptPowerServices(
        scheduler, {nullptr, session, humanOwner, controller, nullptr, [sources] { return sources->hasPowerSource(); },
                    sudoers});
    state::AgentState state({rig.config, kLogindDevice, "Host", {}, &rig.defaults, {}, {}, false, std::move(power)});

    auto coordinator = rig.makeCoordinator(state);
    coordinator->power().setNativePowerController(controller);

    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    ASSERT_TRUE(waitUntil(
        [&] { return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value(); },
        15000))
        << devplane->output().toStdString();

    const auto inject = [&](const char* type, const std::string& requestId, const char* payload) {
        return rig.inject(*devplane, *state.sessionId(), type, requestId, payload);
    };
    const auto replyTo = [&](const std::string& requestId) { return DevplaneRig::replyTo(*devplane, requestId); };
    const auto request = [&](const char* type, const std::string& requestId, const char* payload) {
        std::optional<QJsonObject> reply;
        EXPECT_EQ(inject(type, requestId, payload), 204);
        EXPECT_TRUE(waitUntil([&] { return (reply = replyTo(requestId)).has_value(); }))
            << type << "\n" << devplane->output().toStdString();
        return reply.value_or(QJsonObject{});
    };
    // Every live assertion of the registry holds exactly one inhibitor of ours in logind.
    const auto expectHeldInLogind = [&] {
        ASSERT_GT(registry->liveCount(), 0u);
        EXPECT_TRUE(waitUntil([&] { return bus.inhibitors().size() == registry->liveCount(); }));
        for (const auto& held : bus.inhibitors()) {
            EXPECT_EQ(held[1], "Vantorel") << held.join(' ').toStdString();
            EXPECT_EQ(held[3], "block");
            EXPECT_TRUE(held[0] == "idle" || held[0] == "idle:sleep" || held[0] == "sleep") << held[0].toStdString();
        }
    };

    const auto set = request("KEEP_AWAKE_SET", "ka-set", R"({"durationMinutes":10})");
    EXPECT_EQ(set["active"], true) << QJsonDocument(set).toJson().toStdString();
    // Real time: a second may have passed by the reply.
    EXPECT_GE(set["remainingSeconds"].toInt(), 599);
    EXPECT_LE(set["remainingSeconds"].toInt(), 600);
    EXPECT_TRUE(session->isActive());
    expectHeldInLogind();

    const auto status = request("KEEP_AWAKE_STATUS", "ka-status", "{}");
    EXPECT_EQ(status["active"], true) << QJsonDocument(status).toJson().toStdString();
    EXPECT_GT(status["remainingSeconds"].toInt(), 590);
    EXPECT_LE(status["remainingSeconds"].toInt(), 600);

    const auto stop = request("KEEP_AWAKE_STOP", "ka-stop", "{}");
    EXPECT_EQ(stop, (QJsonObject{{"success", true}, {"command", "KEEP_AWAKE_STOP"}}));
    EXPECT_FALSE(session->isActive());
    EXPECT_EQ(registry->liveCount(), 0u);
    EXPECT_TRUE(waitUntil([&] { return bus.inhibitors().empty(); }));
    EXPECT_FALSE(state.caffeineActive());

    // A fresh session, then the release the application runs before it quits.
    const auto again = request("KEEP_AWAKE_SET", "ka-set-2", R"({"durationMinutes":10})");
    EXPECT_EQ(again["active"], true) << QJsonDocument(again).toJson().toStdString();
    expectHeldInLogind();
    auto released = std::make_shared<std::optional<bool>>();
    auto releasing = state.stopAllPowerBeforeTermination().then([released](bool answer) { *released = answer; });
    ASSERT_TRUE(waitUntil([&] { return released->has_value(); }, 15000));
    EXPECT_TRUE(**released);
    EXPECT_FALSE(session->isActive());
    EXPECT_EQ(registry->liveCount(), 0u);
    EXPECT_TRUE(waitUntil([&] { return bus.inhibitors().empty(); }));
    coordinator->shutdown();

    expectJournalsClean(journals, kLogindDevice);
}

// The lock the agent follows through logind's LockedHint reaches the browser: APPS_UPDATED and the
// offer's log line carry it, and so does the telemetry.
TEST_F(CoordinatorLogindDevplane, TheTrackedScreenLockReachesTheBrowser) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    LogindMockBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
    const QDBusMessage added =
        bus.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                 {QString("c1"), QString("seat0"), QVariant::fromValue(static_cast<uint>(::getuid())), QString("owner"), true});
    ASSERT_EQ(added.type(), QDBusMessage::ReplyMessage) << added.errorMessage().toStdString();
    ASSERT_EQ(bus.call("/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "SetLockedHint", {true})
                  .type(),
              QDBusMessage::ReplyMessage);

    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kLogindProject, clock, scheduler);
    platform::LogindScreenLockState lock(bus.address());
    rig.workerPlatform.screenLock = &lock;
    state::AgentState state({rig.config, "COORD-LOCK-1", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    ASSERT_TRUE(waitUntil(
        [&] { return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value(); },
        15000))
        << devplane->output().toStdString();

    ASSERT_EQ(rig.inject(*devplane, *state.sessionId(), "WEBRTC_OFFER", "offer-1", R"({"sdp":"v=0"})"), 204);
    const auto lastOfType = [&](const char* type) {
        QJsonObject found;
        for (const auto& m : QJsonDocument::fromJson(devplane->signalingReceived().body).object()["messages"].toArray()) {
            const auto message = QJsonDocument::fromJson(m.toString().toUtf8()).object();
            if (message["type"] == type) found = message;
        }
        return found;
    };
    ASSERT_TRUE(waitUntil([&] { return !lastOfType("APPS_UPDATED").isEmpty(); })) << devplane->output().toStdString();
    EXPECT_EQ(lastOfType("APPS_UPDATED")["payload"].toObject()["screenLocked"], true);
    EXPECT_TRUE(logs.contains("[Coordinator] Re-sent state to browser peer (0 apps, locked: true)"));
    EXPECT_EQ(lastOfType("DEVICE_TELEMETRY")["payload"].toObject()["systemInfo"].toObject()["screenLocked"], true);

    // Unlocked: the next offer says so.
    ASSERT_EQ(bus.call("/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "SetLockedHint", {false})
                  .type(),
              QDBusMessage::ReplyMessage);
    ASSERT_EQ(rig.inject(*devplane, *state.sessionId(), "WEBRTC_OFFER", "offer-2", R"({"sdp":"v=0"})"), 204);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("locked: false)"); }));
    EXPECT_EQ(lastOfType("APPS_UPDATED")["payload"].toObject()["screenLocked"], false);
    coordinator->shutdown();
}

}  // namespace
}  // namespace vantorel::testing
