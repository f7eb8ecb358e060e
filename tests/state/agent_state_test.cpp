// AgentState: construction from user defaults, change announcements, session addresses and the
// permission log line.
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/user_defaults.h"
#include "state/agent_state.h"
#include "state/power_fakes.h"
#include "support/temp_home.h"

namespace vantorel::state {
namespace {

using protocol::PermissionState;
using Field = AgentState::Field;
using vantorel::testing::TempDir;

struct StateFixture : ::testing::Test {
    AgentState::Dependencies deps(std::map<std::string, std::string> config = {}) {
        AgentState::PowerServices power;
        power.dim = dim;
        AgentState::Dependencies d{config::Config::fromMap(std::move(config)), "dev-1", "Host", {}, &defaults,
                                   [this] { return addresses; }, [this] { return ruleExists; }, false, power};
        return d;
    }
    TempDir folder;
    core::UserDefaults defaults{folder.path() / "defaults.json"};
    std::vector<std::string> addresses;
    bool ruleExists = false;
    std::shared_ptr<fakes::FakeDim> dim = std::make_shared<fakes::FakeDim>();
    core::LogCapture logs;
};

TEST_F(StateFixture, PreferencesComeFromDefaultsWithTheirFallbacks) {
    struct Case {
        const char* name;
        std::function<void(core::UserDefaults&)> store;
        bool rule;
        bool clamshell, preventSleep, dimIdle;
        std::int64_t threshold;
    };
    const std::vector<Case> cases = {
        {"fresh, no rule", [](core::UserDefaults&) {}, false, false, true, false, 300},
        {"fresh, rule", [](core::UserDefaults&) {}, true, true, true, false, 300},
        {"clamshell true without rule", [](core::UserDefaults& d) { d.set(AgentState::kPrefClamshell, true); }, false,
         false, true, false, 300},
        {"clamshell false with rule", [](core::UserDefaults& d) { d.set(AgentState::kPrefClamshell, false); }, true,
         false, true, false, 300},
        {"threshold as text", [](core::UserDefaults& d) { d.set(AgentState::kPrefDimIdleThreshold, std::string("9")); },
         false, false, true, false, 300},
        {"stored values",
         [](core::UserDefaults& d) {
             d.set(AgentState::kPrefPreventDisplaySleep, false);
             d.set(AgentState::kPrefDimWhenIdle, true);
             d.set(AgentState::kPrefDimIdleThreshold, std::int64_t{120});
         },
         false, false, false, true, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        core::UserDefaults store(dir.path() / "d.json");
        c.store(store);
        auto d = deps();
        d.defaults = &store;
        ruleExists = c.rule;
        AgentState state(std::move(d));
        EXPECT_EQ(state.prefClamshell(), c.clamshell);
        EXPECT_EQ(state.prefPreventDisplaySleep(), c.preventSleep);
        EXPECT_EQ(state.prefDimWhenIdle(), c.dimIdle);
        EXPECT_EQ(state.prefDimIdleThreshold(), c.threshold);
    }
}

TEST_F(StateFixture, ConstructionConfiguresDimmingAndLogsOnce) {
    AgentState state(deps());
    // The two dimming preferences pass themselves on once through their change handling, then
    // the service is given the threshold and the switch again.
    EXPECT_EQ(dim->calls, (std::vector<std::string>{"device:dev-1", "dim:off", "threshold:300", "threshold:300",
                                                    "dim:off"}));
    EXPECT_EQ(state.connectionStatus(), ConnectionStatus::disconnected);
    EXPECT_EQ(state.cachedVolume(), 50);
    EXPECT_TRUE(logs.contains("[AgentState] Initialized — machine: Host, deviceId: dev-1, prefClamshell: false, "
                              "prefPreventDisplaySleep: true, prefDimWhenIdle: false"));
}

TEST_F(StateFixture, AnnouncesOnlyRealChangesExceptCapabilities) {
    AgentState state(deps());
    std::vector<Field> seen;
    state.observe([&](Field f) { seen.push_back(f); });

    state.setConnectionStatus(ConnectionStatus::connecting);
    state.setConnectionStatus(ConnectionStatus::connecting);
    state.setSessionId("s");
    state.setSessionId("s");
    state.setIsSignedIn(false);  // the initial value
    state.setCachedVolume(50);
    state.setCachedVolume(51);
    state.setCapabilities({});
    state.setCapabilities({});
    state.updatePermissions(PermissionState::granted, PermissionState::missing, PermissionState::missing);
    state.updatePermissions(PermissionState::granted, PermissionState::missing, PermissionState::missing);

    EXPECT_EQ(seen, (std::vector<Field>{Field::connectionStatus, Field::sessionId, Field::cachedVolume,
                                        Field::capabilities, Field::capabilities, Field::screenRecordingPermission}));
    // The status line is logged on every write, changed or not.
    EXPECT_EQ(logs.count("[AgentState] Connection status → Connecting"), 2u);
    EXPECT_EQ(logs.count("[AgentState] Permissions → screen: granted, ax: missing, fda: missing"), 2u);
}

TEST_F(StateFixture, ConnectionStatusRawValuesRoundTrip) {
    for (auto s : {ConnectionStatus::disconnected, ConnectionStatus::connecting, ConnectionStatus::reconnecting,
                   ConnectionStatus::connected, ConnectionStatus::sleeping})
        EXPECT_EQ(connectionStatusFromRaw(rawValue(s)), s);
    EXPECT_EQ(rawValue(ConnectionStatus::sleeping), "Sleeping");
    EXPECT_FALSE(connectionStatusFromRaw("connected"));
}

TEST_F(StateFixture, SessionAddresses) {
    struct Case {
        const char* name;
        std::string env;
        std::vector<std::string> addresses;
        std::string network;
    };
    const std::vector<Case> cases = {
        {"production", "production", {"192.168.1.2"}, "https://web.example/abc"},
        {"local 172.20", "local", {"127.0.0.1", "fe80::1", "172.20.0.5"}, "http://172.20.0.5:3000/abc"},
        {"local first private", "local", {"10.0.0.9", "192.168.1.2"}, "http://10.0.0.9:3000/abc"},
        {"local ipv6 only", "local", {"::1", "fe80::1"}, "http://127.0.0.1:3000/abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addresses = c.addresses;
        AgentState state(deps({{"APP_ENV", c.env}, {"SESSION_BASE_URL", "https://web.example"}}));
        EXPECT_FALSE(state.localSessionURL());
        EXPECT_FALSE(state.networkSessionURL());
        state.updateSession("abc");
        EXPECT_EQ(state.localSessionURL(), "https://web.example/abc");
        EXPECT_EQ(state.networkSessionURL(), c.network);
    }
}

TEST_F(StateFixture, UpdateSessionWithNoneClearsAndLogsNil) {
    AgentState state(deps({{"APP_ENV", "local"}, {"SESSION_BASE_URL", "https://web.example"}}));
    state.updateSession("abc");
    logs.clear();
    state.updateSession(std::nullopt);
    EXPECT_FALSE(state.sessionId());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[AgentState] Session URL updated — local: nil"}));
}

}  // namespace
}  // namespace vantorel::state
