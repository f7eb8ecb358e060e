#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>


using vantorel::config::Config;

namespace {

// The snapshot of one case: environment entries (absent ones left out) and the information file text.
Config snapshot(const std::map<std::string, std::optional<std::string>>& env, const std::string& info) {
    std::map<std::string, std::string> environment;
    for (const auto& [key, value] : env) {
        if (value) environment.emplace(key, *value);
    }
    return Config::fromSources(environment, info);
}

struct LookupCase {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string info;
    std::string key;
    std::string fallback;
    std::string expected;
};

TEST(Config, LookupOrder) {
    const LookupCase cases[] = {
        {"environment wins", {{"APP_ENV", "staging"}}, R"({"APP_ENV":"prod"})", "APP_ENV", "local", "staging"},
        {"empty environment falls to file", {{"APP_ENV", ""}}, R"({"APP_ENV":"prod"})", "APP_ENV", "local", "prod"},
        {"empty environment and no entry gives default", {{"APP_ENV", ""}}, R"({})", "APP_ENV", "local", "local"},
        {"empty file entry gives default", {{"APP_ENV", std::nullopt}}, R"({"APP_ENV":""})", "APP_ENV", "local", "local"},
        {"boolean entry ignored", {{"TURN_ENABLED", std::nullopt}}, R"({"TURN_ENABLED":true})", "TURN_ENABLED", "false", "false"},
        {"number entry ignored", {{"APP_ENV", std::nullopt}}, R"({"APP_ENV":1})", "APP_ENV", "local", "local"},
        {"array entry ignored", {{"APP_ENV", std::nullopt}}, R"({"APP_ENV":["x"]})", "APP_ENV", "local", "local"},
        {"unreadable file gives default", {{"APP_ENV", std::nullopt}}, "not json", "APP_ENV", "local", "local"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snapshot(c.env, c.info).value(c.key, c.fallback), c.expected) << c.name;
    }
}

TEST(Config, OnlyExactSwitchValuesCount) {
    const struct {
        const char* turn;
        bool on;
    } turns[] = {{"true", true}, {"TRUE", false}, {"True", false}, {"1", false}, {"yes", false}};
    for (const auto& t : turns) {
        EXPECT_EQ(snapshot({{"TURN_ENABLED", t.turn}}, "{}").turnEnabled(), t.on) << t.turn;
    }
    EXPECT_FALSE(snapshot({{"APP_ENV", "Local"}}, "{}").isLocal());
}

TEST(Config, SignalingHttpBase) {
    const struct {
        std::optional<std::string> url;
        std::string expected;
    } cases[] = {
        {"wss://signal.example.com/ws?x=1#frag", "https://signal.example.com"},
        {"ws://127.0.0.1:3001/ws", "http://127.0.0.1:3001"},
        {"https://signal.example.com:8443/path", "http://signal.example.com:8443"},
        {"wss://user:pw@host.example:9000/a/b", "https://user:pw@host.example:9000"},
        {"ws://bad host/ws", ""},
        {std::nullopt, "http://127.0.0.1:3001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snapshot({{"SIGNALING_URL", c.url}}, "{}").signalingHttpBaseURL(), c.expected)
            << c.url.value_or("(default)");
    }
}

TEST(Config, DefaultsOfTheSevenKeys) {
    const Config config = Config::fromSources({}, std::nullopt);
    // Local mode is chosen explicitly, never by default.
    EXPECT_EQ(config.appEnv(), "production");
    EXPECT_FALSE(config.isLocal());
    EXPECT_EQ(config.sessionBaseURL(), "http://127.0.0.1:3000");
    EXPECT_EQ(config.signalingURL(), "ws://127.0.0.1:3001/ws");
    EXPECT_EQ(config.controlPlaneURL(), "http://127.0.0.1:3002");
    EXPECT_FALSE(config.turnEnabled());
    EXPECT_FALSE(config.firebaseProjectId().empty());
    EXPECT_EQ(config.firebaseApiKey(), "");
}

TEST(Config, ASnapshotDoesNotChangeAfterLoading) {
    const Config config = Config::fromMap({{"APP_ENV", "staging"}});
    const Config copy = config;
    EXPECT_EQ(copy.appEnv(), "staging");
    EXPECT_EQ(Config::fromMap({}).appEnv(), "production");
}

// The information file that ships beside the agent names a non-local environment, so the built
// agent with no settings at all is not in local mode either.
TEST(Config, TheShippedInformationFileIsNotLocal) {
    std::ifstream in(std::string(std::getenv("VT_SOURCE_DIR")) + "/resources/vantorel-info.json");
    ASSERT_TRUE(in);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Config shipped = Config::fromSources({}, text);
    EXPECT_EQ(shipped.appEnv(), "production");
    EXPECT_EQ(Config::fromSources({{"APP_ENV", "local"}}, text).appEnv(), "local");
}

// Which address keys can carry the owner's secrets: https (wss for signalling) with a host; in
// local mode also the plain scheme to a loopback host.
TEST(Config, AddressProblemsNameEachUnusableKey) {
    const std::map<std::string, std::string> secure = {
        {"SESSION_BASE_URL", "https://app.example"},       {"SIGNALING_URL", "wss://signal.example/ws"},
        {"CONTROL_PLANE_URL", "https://control.example"},
    };
    EXPECT_TRUE(Config::fromMap(secure).addressProblems().empty());
    // No settings outside local mode: the three development defaults are named, nothing else.
    EXPECT_EQ(Config::fromMap({}).addressProblems(),
              (std::vector<std::string>{"SESSION_BASE_URL needs an https:// address (APP_ENV=production)",
                                        "SIGNALING_URL needs a wss:// address (APP_ENV=production)",
                                        "CONTROL_PLANE_URL needs an https:// address (APP_ENV=production)"}));
    // Local mode takes the loopback defaults.
    EXPECT_TRUE(Config::fromMap({{"APP_ENV", "local"}}).addressProblems().empty());

    struct Case {
        const char* key;
        const char* value;
        bool local;
        bool usable;
    };
    const Case cases[] = {
        {"SIGNALING_URL", "ws://127.0.0.1:3001/ws", true, true},
        {"SIGNALING_URL", "ws://[::1]:3001/ws", true, true},
        {"SIGNALING_URL", "ws://localhost:3001/ws", true, true},
        {"SIGNALING_URL", "ws://192.168.1.5:3001/ws", true, false},
        {"SIGNALING_URL", "ws://127.0.0.1:3001/ws", false, false},
        {"SIGNALING_URL", "https://signal.example/ws", false, false},
        {"SIGNALING_URL", "wss:///ws", false, false},
        {"SESSION_BASE_URL", "http://127.0.0.2:3000", true, true},
        {"SESSION_BASE_URL", "http://example.com", true, false},
        {"SESSION_BASE_URL", "wss://app.example", false, false},
        {"CONTROL_PLANE_URL", "not a url", false, false},
        {"IDENTITY_SERVICE_URL", "http://identity.example", false, false},
        {"DOCUMENT_SERVICE_URL", "http://127.0.0.1:3002", true, true},
        {"ANALYTICS_URL", "ftp://analytics.example", true, false},
    };
    for (const auto& c : cases) {
        auto values = secure;
        values[c.key] = c.value;
        if (c.local) values["APP_ENV"] = "local";
        const auto problems = Config::fromMap(values).addressProblems();
        SCOPED_TRACE(std::string(c.key) + "=" + c.value + (c.local ? " (local)" : ""));
        if (c.usable) {
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_TRUE(problems.front().starts_with(std::string(c.key) + " needs ")) << problems.front();
        }
    }
}

}  // namespace
