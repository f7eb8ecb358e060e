#include "config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>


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
    EXPECT_EQ(config.appEnv(), "local");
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
    EXPECT_EQ(Config::fromMap({}).appEnv(), "local");
}

}  // namespace
