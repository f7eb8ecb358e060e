// The product's MCP service registered in Claude Code's ".claude.json", in a fixture home.
#include "integration_fixture.h"
#include "integrations/mcp_service.h"

namespace vantorel::integrations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const json kProductEntry = {{"type", "http"}, {"url", std::string(kMcpEndpointURL)}, {"oauth", {{"scopes", "devices:read"}}}};

class ClaudeRegistration : public testing::FixtureHome {
protected:
    fs::path file() const { return configuration().claudeRegistrationURL(); }
    std::set<std::string> registered() {
        auto names = configuration().registeredClaudeConnections();
        EXPECT_TRUE(names);
        return names ? *names : std::set<std::string>{};
    }
};

TEST_F(ClaudeRegistration, AddCreatesTheEntryOnceAndKeepsEverythingElse) {
    EXPECT_TRUE(registered().empty());
    ASSERT_TRUE(configuration().addClaudeConnection("vantorel"));
    EXPECT_EQ(file(), home.path() / ".claude.json");
    EXPECT_EQ(readJson(file()), (json{{"mcpServers", {{"vantorel", kProductEntry}}}}));
    EXPECT_EQ(testing::modeOf(file()), 0600u);
    EXPECT_EQ(testing::readText(file()).find("\\/"), std::string::npos);

    const auto stamp = testing::stampOf(file());
    ASSERT_TRUE(configuration().addClaudeConnection("vantorel"));
    EXPECT_EQ(testing::stampOf(file()), stamp);

    json withOthers = readJson(file());
    withOthers["projects"] = {{"/home/me/app", {{"allowedTools", json::array()}}}};
    withOthers["mcpServers"]["local"] = {{"command", "npx"}, {"args", {"server"}}};
    writeJson(file(), withOthers);
    ASSERT_TRUE(configuration().addClaudeConnection("work"));
    json expected = withOthers;
    expected["mcpServers"]["work"] = kProductEntry;
    EXPECT_EQ(readJson(file()), expected);
    EXPECT_EQ(registered(), (std::set<std::string>{"vantorel", "work"}));
}

TEST_F(ClaudeRegistration, AnotherServersAliasIsAConflictForAddAndRemove) {
    const json others = {{"mcpServers",
                          {{"stdio", {{"command", "npx"}}},
                           {"slash", {{"type", "http"}, {"url", std::string(kMcpEndpointURL) + "/"}}},
                           {"upper", {{"type", "http"}, {"url", "HTTPS://MCP.VANTOREL.COM/MCP"}}},
                           {"sse", {{"type", "sse"}, {"url", std::string(kMcpEndpointURL)}}},
                           {"streamable", {{"type", "streamable-http"}, {"url", std::string(kMcpEndpointURL)}}},
                           {"notObject", "x"}}}};
    testing::writeText(file(), others.dump());
    const std::string before = testing::readText(file());
    for (const char* alias : {"stdio", "slash", "upper", "sse", "notObject"}) {
        EXPECT_EQ(configuration().addClaudeConnection(alias).error(), Error::of(Failure::serverConflict)) << alias;
        EXPECT_EQ(configuration().removeClaudeConnection(alias).error(), Error::of(Failure::serverConflict)) << alias;
    }
    EXPECT_EQ(testing::readText(file()), before);
    // A hand-written entry with the right type and address counts, whatever its "oauth".
    EXPECT_EQ(registered(), (std::set<std::string>{"streamable"}));
}

TEST_F(ClaudeRegistration, RemovingTheLastLeavesAnEmptySection) {
    ASSERT_TRUE(configuration().removeClaudeConnection("vantorel"));
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(configuration().addClaudeConnection("vantorel"));
    const auto stamp = testing::stampOf(file());
    ASSERT_TRUE(configuration().removeClaudeConnection("absent"));
    EXPECT_EQ(testing::stampOf(file()), stamp);
    ASSERT_TRUE(configuration().removeClaudeConnection("vantorel"));
    EXPECT_EQ(readJson(file()), (json{{"mcpServers", json::object()}}));
    EXPECT_TRUE(registered().empty());
}

TEST_F(ClaudeRegistration, TheAliasRule) {
    testing::writeText(file(), "{}");
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, 'a'), true}, {"a_b-c9", true},           {"_x", true},
        {std::string(65, 'a'), false}, {"", false},              {"a.b", false},
        {"a b", false},               {"-x", false},            {"vantorel\n", false},
        {"é", false},
    };
    for (const auto& [alias, valid] : cases) {
        SCOPED_TRACE(alias);
        EXPECT_EQ(isValidServerAlias(alias), valid);
        const auto added = configuration().addClaudeConnection(alias);
        const auto removed = configuration().removeClaudeConnection(alias);
        EXPECT_EQ(added.has_value(), valid);
        EXPECT_EQ(removed.has_value(), valid);
        if (!valid) {
            EXPECT_EQ(added.error(), Error::of(Failure::invalidServer));
            EXPECT_EQ(removed.error(), Error::of(Failure::invalidServer));
        }
    }
}

TEST_F(ClaudeRegistration, UnusableFilesAndTheConfigurationFolder) {
    testing::writeText(file(), R"({"mcpServers":[]})");
    EXPECT_EQ(configuration().registeredClaudeConnections().error(), Error::of(Failure::invalidSettings));
    EXPECT_EQ(configuration().addClaudeConnection("vantorel").error(), Error::of(Failure::invalidSettings));

    const fs::path folder = home.path() / "claude-config";
    environment["CLAUDE_CONFIG_DIR"] = folder.string();
    EXPECT_EQ(file(), folder / ".claude.json");
    ASSERT_TRUE(configuration().addClaudeConnection("vantorel"));
    EXPECT_TRUE(fs::exists(folder / ".claude.json"));
    EXPECT_EQ(testing::modeOf(folder), 0700u);
    environment["CLAUDE_CONFIG_DIR"] = "claude-config";
    EXPECT_EQ(file(), home.path() / ".claude.json");
}

}  // namespace
}  // namespace vantorel::integrations
