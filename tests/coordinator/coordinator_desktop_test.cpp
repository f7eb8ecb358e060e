// The coordinator's volume, system status and lock-screen requests over the desktop services: a
// fake pactl behind the system status service, and a lock that waits on virtual time.
#include <cstdlib>
#include <limits>

#include "coordinator_fixture.h"
#include "core/record.h"
#include "desktop/system_status_service.h"
#include "support/temp_home.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;

struct CoordinatorDesktopTest : CoordinatorFixture {
    std::shared_ptr<desktop::SystemStatusService> statusService() {
        desktop::SystemStatusService::VolumeControl volume;
        volume.pactl = std::string(std::getenv("VT_SOURCE_DIR")) + "/tests/desktop/fake_pactl";
        volume.environment = {"FAKE_PACTL_STATE=" + pactlState.path().string()};
        auto deps = desktop::SystemStatusService::Dependencies{clock};
        deps.volume = volume;
        return std::make_shared<desktop::SystemStatusService>(std::move(deps));
    }
    // The payload of the one ACTION_RESULT answering the request.
    nlohmann::json replyTo(const std::string& requestId) {
        std::vector<nlohmann::json> found;
        for (auto& j : sent())
            if (j.at("type") == "ACTION_RESULT" && j.value("requestId", "") == requestId) found.push_back(j.at("payload"));
        EXPECT_EQ(found.size(), 1u) << requestId;
        return found.empty() ? nlohmann::json{} : found.front();
    }
    TempDir pactlState;
};

TEST_F(CoordinatorDesktopTest, VolumeRequestsAnswerWhatIsReadBackAndKeepItInTheState) {
    auto coordinator = build();
    coordinator->power().setSystemStatusService(statusService());
    connectSocket(*coordinator);
    int syncs = 0;
    state->onPresenceSyncNeeded = [&] { ++syncs; };
    coordinator->start();
    EXPECT_EQ(state->cachedVolume(), 50) << "read at start";

    coordinator->power().volumeSet({250}, bound(*coordinator, protocol::MessageType::volumeSet, "v1"));
    scheduler.runPending();
    EXPECT_EQ(replyTo("v1"), (nlohmann::json{{"isMuted", false}, {"volume", 100}}));
    EXPECT_EQ(state->cachedVolume(), 100);

    coordinator->power().volumeAdjust({-200}, bound(*coordinator, protocol::MessageType::volumeAdjust, "v2"));
    scheduler.runPending();
    EXPECT_EQ(replyTo("v2"), (nlohmann::json{{"previousVolume", 100}, {"newVolume", 0}, {"muted", false}}));
    EXPECT_EQ(state->cachedVolume(), 0);
    EXPECT_TRUE(logs.contains("[Coordinator] VOLUME_ADJUST received — delta: -200, 100 → 0"));

    coordinator->power().volumeAdjust({std::numeric_limits<std::int64_t>::max()},
                                      bound(*coordinator, protocol::MessageType::volumeAdjust, "v3"));
    scheduler.runPending();
    EXPECT_EQ(replyTo("v3")["newVolume"], 100);

    coordinator->power().volumeMute({true}, bound(*coordinator, protocol::MessageType::volumeMute, "v4"));
    scheduler.runPending();
    EXPECT_EQ(replyTo("v4"), (nlohmann::json{{"isMuted", true}, {"volume", 100}}));
    EXPECT_TRUE(state->cachedIsMuted());
    EXPECT_TRUE(logs.contains("[Coordinator] VOLUME_MUTE received — mute: true"));
    EXPECT_TRUE(logs.contains("[Coordinator] Volume state — isMuted: true, volume: 100"));
    EXPECT_TRUE(logs.contains("[Coordinator] VOLUME_SET received — volume: 250"));
    EXPECT_EQ(syncs, 4);

    // The sink cannot be reached: the answer still comes, with 50 and not muted.
    writeText(pactlState.path() / "fail", "");
    coordinator->power().volumeSet({20}, bound(*coordinator, protocol::MessageType::volumeSet, "v5"));
    scheduler.runPending();
    EXPECT_EQ(replyTo("v5"), (nlohmann::json{{"isMuted", false}, {"volume", 50}}));
    EXPECT_EQ(state->cachedVolume(), 50);
    EXPECT_FALSE(state->cachedIsMuted());
}

// pactl runs on a worker, never where the request arrives, and the requests reach the sink one at
// a time in the order they came: a mute, an unmute and a set given at once end unmuted at the set
// volume, each answered with what was read back after it.
TEST_F(CoordinatorDesktopTest, VolumeAndStatusRequestsRunPactlOffTheMainThreadInArrivalOrder) {
    auto coordinator = build();
    coordinator->power().setSystemStatusService(statusService());
    connectSocket(*coordinator);
    coordinator->power().volumeMute({true}, bound(*coordinator, protocol::MessageType::volumeMute, "m1"));
    coordinator->power().systemStatus(bound(*coordinator, protocol::MessageType::systemStatus, "s1"));
    coordinator->power().volumeMute({false}, bound(*coordinator, protocol::MessageType::volumeMute, "m2"));
    coordinator->power().volumeSet({30}, bound(*coordinator, protocol::MessageType::volumeSet, "v1"));
    coordinator->power().volumeAdjust({5}, bound(*coordinator, protocol::MessageType::volumeAdjust, "a1"));
    EXPECT_FALSE(std::filesystem::exists(pactlState.path() / "calls")) << "no pactl where the requests arrived";
    for (auto& j : sent()) EXPECT_NE(j.at("type"), "ACTION_RESULT") << "nothing answered yet";
    scheduler.runPending();
    const auto read = std::string("get-sink-volume @DEFAULT_SINK@\nget-sink-mute @DEFAULT_SINK@\n");
    EXPECT_EQ(readText(pactlState.path() / "calls"),
              "set-sink-mute @DEFAULT_SINK@ 1\n" + read + read + "set-sink-mute @DEFAULT_SINK@ 0\n" + read +
                  "set-sink-volume @DEFAULT_SINK@ 30%\n" + read + read + "set-sink-volume @DEFAULT_SINK@ 35%\n" + read);
    EXPECT_EQ(replyTo("m1"), (nlohmann::json{{"isMuted", true}, {"volume", 50}}));
    EXPECT_EQ(replyTo("s1")["isMuted"], true);
    EXPECT_EQ(replyTo("m2"), (nlohmann::json{{"isMuted", false}, {"volume", 50}}));
    EXPECT_EQ(replyTo("v1"), (nlohmann::json{{"isMuted", false}, {"volume", 30}}));
    EXPECT_EQ(replyTo("a1"), (nlohmann::json{{"previousVolume", 30}, {"newVolume", 35}, {"muted", false}}));
    std::vector<std::string> order;
    for (auto& j : sent())
        if (j.at("type") == "ACTION_RESULT") order.push_back(j.value("requestId", ""));
    EXPECT_EQ(order, (std::vector<std::string>{"m1", "s1", "m2", "v1", "a1"}));
    EXPECT_EQ(state->cachedVolume(), 35);
    EXPECT_FALSE(state->cachedIsMuted());
}

// Status requests that wait on the lane together share one reading; one that comes after a volume
// change waits for a reading after that change, and the changes still run one by one in order.
TEST_F(CoordinatorDesktopTest, StatusRequestsWaitingTogetherAreAnsweredFromOneReading) {
    auto coordinator = build();
    coordinator->power().setSystemStatusService(statusService());
    connectSocket(*coordinator);
    auto& s = coordinator->signalingService();
    coordinator->power().systemStatus(bound(s, protocol::MessageType::systemStatus, "s1"));  // starts at once
    for (const char* id : {"s2", "s3", "s4"})
        coordinator->power().systemStatus(bound(s, protocol::MessageType::systemStatus, id));
    coordinator->power().volumeSet({30}, bound(s, protocol::MessageType::volumeSet, "v1"));
    coordinator->power().systemStatus(bound(s, protocol::MessageType::systemStatus, "s5"));
    coordinator->power().volumeMute({true}, bound(s, protocol::MessageType::volumeMute, "m1"));
    coordinator->power().systemStatus(bound(s, protocol::MessageType::systemStatus, "s6"));
    coordinator->power().systemStatus(bound(s, protocol::MessageType::systemStatus, "s7"));
    scheduler.runPending();

    const auto read = std::string("get-sink-volume @DEFAULT_SINK@\nget-sink-mute @DEFAULT_SINK@\n");
    EXPECT_EQ(readText(pactlState.path() / "calls"), read + read + "set-sink-volume @DEFAULT_SINK@ 30%\n" + read +
                                                         read + "set-sink-mute @DEFAULT_SINK@ 1\n" + read + read);
    EXPECT_EQ(replyTo("s2"), replyTo("s4"));
    EXPECT_EQ(replyTo("s3")["volume"], 50);
    EXPECT_EQ(replyTo("s5")["volume"], 30);
    EXPECT_EQ(replyTo("s5")["isMuted"], false);
    EXPECT_EQ(replyTo("s6")["isMuted"], true);
    EXPECT_EQ(replyTo("s6"), replyTo("s7"));
    std::vector<std::string> order;
    for (auto& j : sent())
        if (j.at("type") == "ACTION_RESULT") order.push_back(j.value("requestId", ""));
    EXPECT_EQ(order, (std::vector<std::string>{"s1", "s2", "s3", "s4", "v1", "s5", "m1", "s6", "s7"}));
    EXPECT_EQ(logs.count("[Coordinator] SYSTEM_STATUS received"), 7u);
}

TEST_F(CoordinatorDesktopTest, TheVolumeAtStartIsReadOnAWorker) {
    writeText(pactlState.path() / "volume", "42\n");
    auto coordinator = build();
    coordinator->power().setSystemStatusService(statusService());
    coordinator->start();
    EXPECT_EQ(readText(pactlState.path() / "calls"), "") << "no pactl while start() ran";
    EXPECT_EQ(state->cachedVolume(), 50);
    scheduler.runPending();
    EXPECT_EQ(state->cachedVolume(), 42);
}

TEST_F(CoordinatorDesktopTest, AVolumeRequestGivenWhileTheStartsReadingIsUnderWayWins) {
    writeText(pactlState.path() / "volume", "42\n");  // what the start's reading sees
    auto coordinator = build();
    coordinator->power().setSystemStatusService(statusService());
    connectSocket(*coordinator);
    coordinator->start();
    coordinator->power().volumeSet({30}, bound(*coordinator, protocol::MessageType::volumeSet, "v1"));
    scheduler.runPending();
    EXPECT_EQ(state->cachedVolume(), 30);
    EXPECT_TRUE(readText(pactlState.path() / "calls").starts_with("get-sink-volume @DEFAULT_SINK@\nget-sink-mute"))
        << "the start's reading ran first";
}

TEST_F(CoordinatorDesktopTest, SystemStatusCarriesTheCoordinatorsPowerStatus) {
    auto coordinator = build();
    coordinator->power().setSystemStatusService(statusService());
    connectSocket(*coordinator);
    state->setPrefClamshell(true);
    coordinator->power().systemStatus(bound(*coordinator, protocol::MessageType::systemStatus, "s1"));
    scheduler.runPending();
    const auto payload = replyTo("s1");
    EXPECT_EQ(payload["keepAwake"], nlohmann::json::parse(*core::encodeRecord(coordinator->power().currentPowerStatus())));
    EXPECT_EQ(payload["keepAwake"]["prefClamshell"], true);
    EXPECT_EQ(payload["volume"], 50);
    EXPECT_EQ(payload["battery"], (nlohmann::json{{"hasBattery", false}, {"powerSource", "AC Power"}}));
    EXPECT_TRUE(logs.contains("[Coordinator] SYSTEM_STATUS received"));
}

TEST_F(CoordinatorDesktopTest, WithoutTheServicesTheRequestsSayWhatIsUnavailable) {
    auto coordinator = build();
    connectSocket(*coordinator);
    coordinator->power().systemStatus(bound(*coordinator, protocol::MessageType::systemStatus, "n1"));
    coordinator->power().volumeSet({10}, bound(*coordinator, protocol::MessageType::volumeSet, "n2"));
    coordinator->power().volumeMute({false}, bound(*coordinator, protocol::MessageType::volumeMute, "n3"));
    coordinator->power().volumeAdjust({10}, bound(*coordinator, protocol::MessageType::volumeAdjust, "n4"));
    coordinator->power().lockScreen(bound(*coordinator, protocol::MessageType::lockScreen, "n5"));
    const std::pair<const char*, const char*> expected[] = {{"n1", "System status unavailable"},
                                                            {"n2", "Volume control unavailable"},
                                                            {"n3", "Volume control unavailable"},
                                                            {"n4", "Volume control unavailable"},
                                                            {"n5", "Screen lock unavailable"}};
    for (const auto& [id, error] : expected) {
        EXPECT_EQ(replyTo(id)["success"], false) << id;
        EXPECT_EQ(replyTo(id)["error"], error) << id;
    }
}

TEST_F(CoordinatorDesktopTest, ALockAnswersOnlyTheConnectionItCameFrom) {
    auto coordinator = build();
    connectSocket(*coordinator);
    coordinator->power().setLockScreen([this](std::string) -> QCoro::Task<coordinator::CoordinatorPower::LockResult> {
        const auto requestedAt = clock.wallMillis();
        co_await core::delay(scheduler, 1500ms);
        co_return coordinator::CoordinatorPower::LockResult{true, requestedAt, clock.wallMillis(), std::nullopt, 0};
    });
    int syncs = 0;
    state->onPresenceSyncNeeded = [&] { ++syncs; };

    coordinator->power().lockScreen(bound(*coordinator, protocol::MessageType::lockScreen, "l1"));
    scheduler.advance(1500ms);
    EXPECT_EQ(replyTo("l1"), (nlohmann::json{{"success", true}, {"command", "LOCK_SCREEN"}, {"durationMs", 1500}}));
    EXPECT_EQ(syncs, 1);

    // The connection changes while the lock runs: no answer reaches the new one; the syncs follow.
    coordinator->power().lockScreen(bound(*coordinator, protocol::MessageType::lockScreen, "l2"));
    coordinator->signalingService().disconnect(true);
    connectSocket(*coordinator);
    scheduler.advance(1500ms);
    for (const auto& j : sent()) EXPECT_NE(j.value("requestId", ""), "l2");
    EXPECT_GE(syncs, 3);
}

}  // namespace
}  // namespace vantorel::testing
