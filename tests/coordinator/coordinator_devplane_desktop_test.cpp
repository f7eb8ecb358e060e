// "LOCK_SCREEN" and "SYSTEM_STATUS" from devplane's signalling server against the desktop
// services: the lock ladder on python3-dbusmock's logind with a stand-in locker process, and the
// system status over a fake pactl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusVariant>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <cstdlib>

#include "coordinator/coordinator_bindings.h"
#include "core/log.h"
#include "desktop/lock_screen_service.h"
#include "desktop/system_status_service.h"
#include "devplane_rig.h"
#include "platform/linux/linux_screen_locker.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"
#include "support/logind_mock.h"

namespace vantorel::testing {
namespace {

constexpr char kDesktopProject[] = "demo-coordinator-desktop";

class CoordinatorDesktopDevplane : public DevplaneSuite<kDesktopProject> {};

TEST_F(CoordinatorDesktopDevplane, LockScreenAndSystemStatusReachTheControlPlane) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    LogindMockBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
    ASSERT_EQ(bus.call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession",
                       {QString("c1"), QString("seat0"), QVariant::fromValue(static_cast<uint>(::getuid())),
                        QString("owner"), true})
                  .type(),
              QDBusMessage::ReplyMessage);
    QProcess locker;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    locker.setProcessEnvironment(environment);
    locker.start("/usr/bin/python3", {QString(std::getenv("VT_SOURCE_DIR")) + "/tests/desktop/stand_in_locker.py"});
    ASSERT_TRUE(waitUntil([&] { return locker.canReadLine(); }, 10'000)) << locker.readAllStandardError().toStdString();

    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kDesktopProject, clock, scheduler);
    state::AgentState state({rig.config, "COORD-DESKTOP-1", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    // No X display: the display-off way is refused, the others are on the private bus.
    auto lock = std::make_shared<desktop::LockScreenService>(
        scheduler, std::make_shared<platform::LinuxScreenLocker>(nullptr, bus.address(), bus.address()));
    coordinator->power().setLockScreen(coordinator::lockScreenHook(lock));
    TempDir pactlState;
    writeText(pactlState.path() / "volume", "42\n");
    auto statusDeps = desktop::SystemStatusService::Dependencies{clock};
    statusDeps.volume.pactl = std::string(std::getenv("VT_SOURCE_DIR")) + "/tests/desktop/fake_pactl";
    statusDeps.volume.environment = {"FAKE_PACTL_STATE=" + pactlState.path().string()};
    coordinator->power().setSystemStatusService(std::make_shared<desktop::SystemStatusService>(statusDeps));

    coordinator->start();
    // Read on a worker, so it arrives through the event loop.
    EXPECT_TRUE(waitUntil([&] { return state.cachedVolume() == 42; }, 5000));
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    ASSERT_TRUE(waitUntil(
        [&] { return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value(); },
        15000))
        << devplane->output().toStdString();
    const auto request = [&](const char* type, const std::string& requestId, const char* payload) {
        std::optional<QJsonObject> reply;
        EXPECT_EQ(rig.inject(*devplane, *state.sessionId(), type, requestId, payload), 204);
        EXPECT_TRUE(waitUntil([&] { return (reply = DevplaneRig::replyTo(*devplane, requestId)).has_value(); }, 10'000))
            << type << "\n" << devplane->output().toStdString();
        return reply.value_or(QJsonObject{});
    };

    const auto locked = request("LOCK_SCREEN", "r1", "{}");
    EXPECT_EQ(locked["success"], true) << QJsonDocument(locked).toJson().toStdString();
    EXPECT_EQ(locked["command"], "LOCK_SCREEN");
    EXPECT_FALSE(locked.contains("error"));
    ASSERT_TRUE(locked.contains("durationMs"));
    EXPECT_GE(locked["durationMs"].toDouble(), 0.0);
    EXPECT_LT(locked["durationMs"].toDouble(), 2'000.0);
    EXPECT_TRUE(logs.contains("[LockScreen] ✅ Screen locked via SACLockScreenImmediate (source: tool_api/requestId:r1)"));

    const auto status = request("SYSTEM_STATUS", "s1", "{}");
    EXPECT_EQ(status["volume"], 42) << QJsonDocument(status).toJson().toStdString();
    EXPECT_EQ(status["isMuted"], false);
    EXPECT_EQ(status["keepAwake"].toObject()["active"], false);
    EXPECT_TRUE(status.contains("permissions"));

    const auto adjusted = request("VOLUME_ADJUST", "v1", R"({"delta":-200})");
    EXPECT_EQ(adjusted, (QJsonObject{{"previousVolume", 42}, {"newVolume", 0}, {"muted", false}}));
    EXPECT_EQ(state.cachedVolume(), 0);
    coordinator->shutdown();
    locker.terminate();
    locker.waitForFinished(3000);
}

}  // namespace
}  // namespace vantorel::testing
