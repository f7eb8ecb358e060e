#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "support/temp_home.h"

using vantorel::config::Config;

namespace {

// Sets and restores the environment variables and the information file of one case.
class ConfigScope {
public:
    ConfigScope(const std::map<std::string, std::optional<std::string>>& env, const std::string& info) {
        for (const auto& [key, value] : env) {
            const char* old = std::getenv(key.c_str());
            saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value) setenv(key.c_str(), value->c_str(), 1);
            else unsetenv(key.c_str());
        }
        auto file = dir_.path() / "vantorel-info.json";
        std::ofstream(file) << info;
        Config::setInformationFile(file);
    }
    ~ConfigScope() {
        for (const auto& [key, value] : saved_) {
            if (value) setenv(key.c_str(), value->c_str(), 1);
            else unsetenv(key.c_str());
        }
        Config::setInformationFile(std::nullopt);
    }

private:
    vantorel::testing::TempDir dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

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
        ConfigScope scope(c.env, c.info);
        EXPECT_EQ(Config::value(c.key, c.fallback), c.expected) << c.name;
    }
}

TEST(Config, OnlyExactSwitchValuesCount) {
    const struct {
        const char* turn;
        bool on;
    } turns[] = {{"true", true}, {"TRUE", false}, {"True", false}, {"1", false}, {"yes", false}};
    for (const auto& t : turns) {
        ConfigScope scope({{"TURN_ENABLED", t.turn}}, "{}");
        EXPECT_EQ(Config::turnEnabled(), t.on) << t.turn;
    }
    ConfigScope local({{"APP_ENV", "Local"}}, "{}");
    EXPECT_FALSE(Config::isLocal());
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
        ConfigScope scope({{"SIGNALING_URL", c.url}}, "{}");
        EXPECT_EQ(Config::signalingHttpBaseURL(), c.expected) << c.url.value_or("(default)");
    }
}

TEST(Config, DefaultsOfTheSevenKeys) {
    ConfigScope scope({{"APP_ENV", std::nullopt},
                       {"SESSION_BASE_URL", std::nullopt},
                       {"SIGNALING_URL", std::nullopt},
                       {"CONTROL_PLANE_URL", std::nullopt},
                       {"TURN_ENABLED", std::nullopt},
                       {"FIREBASE_PROJECT_ID", std::nullopt},
                       {"FIREBASE_API_KEY", std::nullopt}},
                      "{}");
    EXPECT_EQ(Config::appEnv(), "local");
    EXPECT_EQ(Config::sessionBaseURL(), "http://127.0.0.1:3000");
    EXPECT_EQ(Config::signalingURL(), "ws://127.0.0.1:3001/ws");
    EXPECT_EQ(Config::controlPlaneURL(), "http://127.0.0.1:3002");
    EXPECT_FALSE(Config::turnEnabled());
    EXPECT_FALSE(Config::firebaseProjectId().empty());
    EXPECT_EQ(Config::firebaseApiKey(), "");
}

}  // namespace
