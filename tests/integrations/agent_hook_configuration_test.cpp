// The system's hooks in Codex's and Claude Code's hooks files, in a fixture home.
#include <sys/stat.h>

#include <set>

#include "core/uuid.h"
#include "integration_fixture.h"

namespace vantorel::integrations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readText;
using testing::writeText;

constexpr const char* kDevice = "DEVICE-1";

// The group the system writes for a spec, as JSON, for building fixture files.
json hookGroupJson(const AgentHookConfiguration::Spec& spec, const std::string& server,
                   std::optional<AgentHookConfiguration::Client> client, std::optional<std::string> device,
                   std::optional<std::string> setup, std::optional<std::int64_t> timeout = std::nullopt) {
    core::json::Writer w;
    spec.group(server, client, device ? std::optional<std::string_view>(*device) : std::nullopt,
               setup ? std::optional<std::string_view>(*setup) : std::nullopt, timeout)
        .write(w);
    return json::parse(w.text());
}

class HookFiles : public testing::FixtureHome {
protected:
    Configuration::State stateOf(Client client, const std::string& device = kDevice) {
        auto state = configuration().state(client, device, false);
        EXPECT_TRUE(state) << "state failed";
        return state ? *state : Configuration::State{};
    }
    json hooksFile(Client client) { return readJson(configuration().url(client)); }
    // Every "hookSetupId" written in the file.
    std::set<std::string> setupIds(Client client) {
        std::set<std::string> ids;
        const json file = hooksFile(client);
        for (const auto& [event, groups] : file["hooks"].items())
            for (const auto& group : groups)
                for (const auto& hook : group["hooks"])
                    if (hook.contains("input") && hook["input"].contains("hookSetupId"))
                        ids.insert(hook["input"]["hookSetupId"].get<std::string>());
        return ids;
    }
};

TEST_F(HookFiles, InstallWritesOneGroupPerSpecIntoANewPrivateFile) {
    for (const Client client : Configuration::kClients) {
        SCOPED_TRACE(std::string(Configuration::rawValue(client)));
        EXPECT_EQ(stateOf(client).kind, Kind::absent);
        ASSERT_TRUE(configuration().install(client, kDevice, "vantorel"));
        const fs::path file = configuration().url(client);
        EXPECT_EQ(testing::modeOf(file), 0600u);
        EXPECT_EQ(testing::modeOf(file.parent_path()), 0700u);
        EXPECT_EQ(testing::leftoverTemporaries(file.parent_path()), 0);
        const json written = hooksFile(client);
        ASSERT_EQ(written.size(), 1u);  // only "hooks"
        const auto specs = Configuration::specs(client);
        ASSERT_EQ(written["hooks"].size(), specs.size());
        const std::set<std::string> ids = setupIds(client);
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_TRUE(core::isLowerUuid(*ids.begin()));
        for (const auto& spec : specs) {
            const json& groups = written["hooks"][std::string(spec.name)];
            ASSERT_EQ(groups.size(), 1u) << spec.name;
            EXPECT_EQ(groups[0], hookGroupJson(spec, "vantorel", client, kDevice, *ids.begin()));
            const json& hook = groups[0]["hooks"][0];
            EXPECT_EQ(hook["timeout"], spec.name == "Interrupt" ? 2 : 10);
            EXPECT_EQ(hook["input"]["chatId"], "${session_id}");
            EXPECT_EQ(hook["input"]["hookClient"], Configuration::rawValue(client));
        }
        const auto state = stateOf(client);
        ASSERT_EQ(state.kind, Kind::installed);
        EXPECT_EQ(state.installation->server, "vantorel");
        EXPECT_EQ(state.installation->device, kDevice);
        EXPECT_TRUE(core::sameUuid(state.installation->setupId, *ids.begin()));
    }
    const json codex = hooksFile(Client::codex);
    EXPECT_EQ(codex["hooks"]["SessionStart"][0]["matcher"], "^(startup|resume)$");
    EXPECT_FALSE(codex["hooks"]["SessionStart"][0]["hooks"][0]["input"].contains("turnId"));
    EXPECT_EQ(codex["hooks"]["Stop"][0]["hooks"][0]["input"]["turnId"], "${turn_id}");
    EXPECT_EQ(hooksFile(Client::claudeCode)["hooks"]["StopFailure"][0]["hooks"][0]["input"]["event"], "interrupt");
}

TEST_F(HookFiles, TheOwnersKeysAndGroupsStayAndComeFirst) {
    const json ownerGroup = {{"hooks", {{{"type", "command"}, {"command", "notify.sh"}}}}};
    writeJson(configuration().url(Client::claudeCode),
              {{"model", "opus"}, {"hooks", {{"Stop", {ownerGroup}}, {"Notification", {ownerGroup}}}}});
    ASSERT_TRUE(configuration().install(Client::claudeCode, kDevice, "vantorel"));
    const json written = hooksFile(Client::claudeCode);
    EXPECT_EQ(written["model"], "opus");
    EXPECT_EQ(written["hooks"]["Notification"], json::array({ownerGroup}));
    ASSERT_EQ(written["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(written["hooks"]["Stop"][0], ownerGroup);
    EXPECT_EQ(stateOf(Client::claudeCode).kind, Kind::installed);

    // Removing takes only the system's groups.
    ASSERT_TRUE(configuration().disable(Client::claudeCode));
    const json after = hooksFile(Client::claudeCode);
    EXPECT_EQ(after["hooks"], (json{{"Stop", {ownerGroup}}, {"Notification", {ownerGroup}}}));
    EXPECT_EQ(after["model"], "opus");
    EXPECT_EQ(stateOf(Client::claudeCode).kind, Kind::absent);
}

TEST_F(HookFiles, IntegersBeyondSixtyFourBitsOfTheOwnerStayAsWritten) {
    const auto file = configuration().url(Client::claudeCode);
    writeText(file, R"({"model": "opus", "seed": 123456789012345678901234567890,
  "limits": [-98765432109876543210987654321, 18446744073709551616, 18446744073709551615, 1.5],
  "note": "123456789012345678901234567890 \" 99999999999999999999999"})");
    ASSERT_TRUE(configuration().install(Client::claudeCode, kDevice, "vantorel"));
    EXPECT_EQ(stateOf(Client::claudeCode).kind, Kind::installed);
    const std::string text = readText(file);
    EXPECT_NE(text.find("\"seed\": 123456789012345678901234567890\n}"), std::string::npos) << text;
    EXPECT_NE(text.find("    -98765432109876543210987654321,\n    18446744073709551616,\n    18446744073709551615,\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("note": "123456789012345678901234567890 \" 99999999999999999999999")"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("\xEF\xB7\x90"), std::string::npos);
    // Removing leaves them as they are too.
    ASSERT_TRUE(configuration().disable(Client::claudeCode));
    EXPECT_NE(readText(file).find("\"seed\": 123456789012345678901234567890\n}"), std::string::npos);

    // A file that already holds the marker's character keeps the reader's refusal.
    writeText(file, "{\"x\": \"\\uFDD0\", \"seed\": 123456789012345678901234567890}");
    EXPECT_EQ(configuration().install(Client::claudeCode, kDevice, "vantorel").error(),
              Error::of(Failure::invalidSettings));
    EXPECT_EQ(readText(file), "{\"x\": \"\\uFDD0\", \"seed\": 123456789012345678901234567890}");
}

TEST_F(HookFiles, InstallingAgainWritesNothingAndAnotherAliasReplacesEveryGroup) {
    ASSERT_TRUE(configuration().install(Client::codex, kDevice, "vantorel"));
    const fs::path file = configuration().url(Client::codex);
    const auto stamp = testing::stampOf(file);
    const auto firstIds = setupIds(Client::codex);
    ASSERT_TRUE(configuration().install(Client::codex, kDevice, "vantorel"));
    EXPECT_EQ(testing::stampOf(file), stamp);

    ASSERT_TRUE(configuration().install(Client::codex, kDevice, "work"));
    const auto secondIds = setupIds(Client::codex);
    ASSERT_EQ(secondIds.size(), 1u);
    EXPECT_NE(secondIds, firstIds);
    const json replaced = hooksFile(Client::codex);
    for (const auto& [event, groups] : replaced["hooks"].items()) {
        ASSERT_EQ(groups.size(), 1u) << event;
        EXPECT_EQ(groups[0]["hooks"][0]["server"], "work") << event;
    }
    EXPECT_EQ(stateOf(Client::codex).installation->server, "work");
}

TEST_F(HookFiles, ClassifiesChangedSetsOfTheSystemsHooks) {
    const std::string setup = core::uuidLower();
    const auto fileWith = [&](const std::function<void(json&)>& edit) {
        json hooks = json::object();
        for (const auto& spec : Configuration::specs(Client::codex))
            hooks[std::string(spec.name)] = {hookGroupJson(spec, "vantorel", Client::codex, kDevice, setup)};
        edit(hooks);
        writeJson(configuration().url(Client::codex), {{"hooks", hooks}});
    };
    const auto timeoutOfStop = [](std::int64_t t) {
        return [t](json& h) { h["Stop"][0]["hooks"][0]["timeout"] = t; };
    };
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        Kind expected;
    };
    const Case cases[] = {
        {"untouched", [](json&) {}, Kind::installed},
        {"Stop timeout 2", timeoutOfStop(2), Kind::installed},
        {"Stop timeout 30", timeoutOfStop(30), Kind::incomplete},
        {"Stop timeout 10.0", [](json& h) { h["Stop"][0]["hooks"][0]["timeout"] = 10.0; }, Kind::installed},
        {"one group missing", [](json& h) { h.erase("Interrupt"); }, Kind::incomplete},
        {"an extra key", [](json& h) { h["Stop"][0]["extra"] = 1; }, Kind::incomplete},
        {"setup in upper case",
         [&](json& h) { h["Stop"][0]["hooks"][0]["input"]["hookSetupId"] = core::canonicalUuidOr(setup); },
         Kind::incomplete},
        {"a second set",
         [&](json& h) {
             h["Stop"].push_back(hookGroupJson(Configuration::specs(Client::codex)[2], "vantorel", Client::codex,
                                               kDevice, core::uuidLower()));
         },
         Kind::incomplete},
        {"one of ours under another event",
         [&](json& h) { h["SessionEnd"] = h["Stop"]; }, Kind::incomplete},
        {"an owner's hook beside ours in one group",
         [](json& h) { h["Stop"][0]["hooks"].push_back({{"type", "command"}, {"command", "x"}}); }, Kind::incomplete},
        {"another device",
         [](json& h) {
             for (auto& [event, groups] : h.items()) groups[0]["hooks"][0]["input"]["deviceId"] = "OTHER";
         },
         Kind::incomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fileWith(c.edit);
        EXPECT_EQ(stateOf(Client::codex).kind, c.expected);
        // Codex's inline hooks beside an installed set make it incomplete.
        EXPECT_EQ(configuration().state(Client::codex, kDevice, true)->kind,
                  c.expected == Kind::installed ? Kind::incomplete : c.expected);
        // Installing always ends with exactly one complete set.
        ASSERT_TRUE(configuration().install(Client::codex, kDevice, "vantorel"));
        EXPECT_EQ(stateOf(Client::codex).kind, Kind::installed);
    }
}

TEST_F(HookFiles, EarlierFormCodexGroupsAreManualAndReplacedByInstall) {
    json hooks = json::object();
    for (const auto& spec : Configuration::specs(Client::codex))
        hooks[std::string(spec.name)] = {hookGroupJson(spec, "vantorel", std::nullopt, std::nullopt, std::nullopt,
                                                       spec.name == "Stop" ? 2 : spec.defaultTimeout())};
    const json owner = {{"hooks", {{{"type", "command"}, {"command", "own.sh"}}}}};
    hooks["Stop"].push_back(owner);
    writeJson(configuration().url(Client::codex), {{"hooks", hooks}});
    EXPECT_EQ(stateOf(Client::codex).kind, Kind::manual);
    EXPECT_EQ(configuration().state(Client::codex, kDevice, true)->kind, Kind::manual);

    ASSERT_TRUE(configuration().install(Client::codex, kDevice, "vantorel"));
    const json written = hooksFile(Client::codex);
    EXPECT_EQ(written["hooks"]["Stop"].size(), 2u);
    EXPECT_EQ(written["hooks"]["Stop"][0], owner);
    for (const auto& [event, groups] : written["hooks"].items())
        EXPECT_TRUE(groups.back()["hooks"][0]["input"].contains("hookSetupId")) << event;
    EXPECT_EQ(stateOf(Client::codex).kind, Kind::installed);

    // The same groups in Claude Code's file are somebody else's.
    writeJson(configuration().url(Client::claudeCode), {{"hooks", hooks}});
    EXPECT_EQ(stateOf(Client::claudeCode).kind, Kind::absent);
}

TEST_F(HookFiles, DisableKeepsTheOwnersHookOfAMixedGroupAndDropsEmptyEvents) {
    ASSERT_TRUE(configuration().install(Client::codex, kDevice, "vantorel"));
    json file = hooksFile(Client::codex);
    file["hooks"]["SessionStart"][0]["hooks"].push_back({{"type", "command"}, {"command", "mine.sh"}});
    file["hooks"]["Empty"] = json::array();
    writeJson(configuration().url(Client::codex), file);
    EXPECT_EQ(stateOf(Client::codex).kind, Kind::incomplete);

    ASSERT_TRUE(configuration().disable(Client::codex));
    const json after = hooksFile(Client::codex);
    EXPECT_EQ(after["hooks"],
              (json{{"SessionStart",
                     {{{"matcher", "^(startup|resume)$"}, {"hooks", {{{"type", "command"}, {"command", "mine.sh"}}}}}}}}));

    // Nothing of the system's and no empty event: not rewritten at all.
    const auto stamp = testing::stampOf(configuration().url(Client::codex));
    ASSERT_TRUE(configuration().disable(Client::codex));
    EXPECT_EQ(testing::stampOf(configuration().url(Client::codex)), stamp);
    // No file: nothing created.
    ASSERT_TRUE(configuration().disable(Client::claudeCode));
    EXPECT_FALSE(fs::exists(configuration().url(Client::claudeCode)));

    // An empty event array is removed by install too.
    writeJson(configuration().url(Client::claudeCode), {{"hooks", {{"Empty", json::array()}}}});
    ASSERT_TRUE(configuration().install(Client::claudeCode, kDevice, "vantorel"));
    EXPECT_FALSE(hooksFile(Client::claudeCode)["hooks"].contains("Empty"));
}

TEST_F(HookFiles, HooksSwitchedOffRefuseInstallButNotRemoval) {
    for (const Client client : Configuration::kClients) {
        SCOPED_TRACE(std::string(Configuration::rawValue(client)));
        const fs::path file = configuration().url(client);
        writeJson(file, {{"disableAllHooks", "true"}});
        EXPECT_FALSE(*configuration().hooksDisabled(client));
        ASSERT_TRUE(configuration().install(client, kDevice, "vantorel"));

        json withSwitch = hooksFile(client);
        withSwitch["disableAllHooks"] = true;
        writeJson(file, withSwitch);
        EXPECT_TRUE(*configuration().hooksDisabled(client));
        const auto stamp = testing::stampOf(file);
        EXPECT_EQ(configuration().install(client, kDevice, "other").error(), Error::of(Failure::hooksDisabled));
        EXPECT_EQ(testing::stampOf(file), stamp);
        ASSERT_TRUE(configuration().disable(client));
        EXPECT_EQ(hooksFile(client)["hooks"], json::object());
        EXPECT_EQ(hooksFile(client)["disableAllHooks"], true);
    }
    // Codex's own configuration switches its hooks off too.
    writeJson(configuration().url(Client::codex), json::object());
    writeText(configuration().codexFolder() / "config.toml", "[features]\nhooks = false\n");
    EXPECT_TRUE(*configuration().hooksDisabled(Client::codex));
    EXPECT_EQ(configuration().install(Client::codex, kDevice, "vantorel").error(), Error::of(Failure::hooksDisabled));
    // And inline hooks for the product in it make installing fail.
    writeText(configuration().codexFolder() / "config.toml",
              "[[hooks.Stop.hooks]]\ntype = \"mcp_tool\"\ntool = \"agent_sessions_sync\"\nserver = \"vantorel\"\n");
    EXPECT_EQ(configuration().install(Client::codex, kDevice, "vantorel").error(), Error::of(Failure::inlineHooks));
    EXPECT_EQ(readJson(configuration().url(Client::codex)), json::object());
}

TEST_F(HookFiles, AnExistingFileKeepsItsModeThroughInstallAndDisable) {
    for (const unsigned mode : {0600u, 0644u}) {
        SCOPED_TRACE(mode);
        const fs::path file = configuration().url(Client::claudeCode);
        writeJson(file, {{"model", "opus"}});
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        ASSERT_TRUE(configuration().install(Client::claudeCode, kDevice, "vantorel"));
        EXPECT_EQ(testing::modeOf(file), mode);
        ASSERT_TRUE(configuration().disable(Client::claudeCode));
        EXPECT_EQ(testing::modeOf(file), mode);
        EXPECT_EQ(testing::leftoverTemporaries(file.parent_path()), 0);
    }
}

TEST_F(HookFiles, TheOtherClientsHookIsNeitherCountedNorRemoved) {
    ASSERT_TRUE(configuration().install(Client::claudeCode, kDevice, "vantorel"));
    // A Codex hook of the system copied into Claude Code's file.
    const json foreign = hookGroupJson(Configuration::specs(Client::codex)[2], "vantorel", Client::codex, kDevice,
                                       core::uuidLower());
    json file = hooksFile(Client::claudeCode);
    file["hooks"]["Stop"].push_back(foreign);
    writeJson(configuration().url(Client::claudeCode), file);
    EXPECT_EQ(stateOf(Client::claudeCode).kind, Kind::installed);
    ASSERT_TRUE(configuration().disable(Client::claudeCode));
    EXPECT_EQ(hooksFile(Client::claudeCode)["hooks"], (json{{"Stop", {foreign}}}));
}

TEST_F(HookFiles, RecognisesOnlyItsOwnHookShape) {
    const auto owned = [](const json& hook) {
        return Configuration::owned(*core::json::Node::parse(json{{"h", hook}}.dump(), {})->find("h"),
                                    Client::codex);
    };
    const json good = hookGroupJson(Configuration::specs(Client::codex)[1], "any-alias", Client::codex, "D",
                                    "0E1B2C3D-0000-4000-8000-00000000000A")["hooks"][0];
    ASSERT_TRUE(owned(good));
    EXPECT_EQ(owned(good)->setupId, "0E1B2C3D-0000-4000-8000-00000000000A");
    EXPECT_EQ(owned(good)->server, "any-alias");
    const std::pair<const char*, std::function<void(json&)>> breaks[] = {
        {"type", [](json& h) { h["type"] = "command"; }},
        {"tool", [](json& h) { h["tool"] = "other"; }},
        {"server not text", [](json& h) { h["server"] = 1; }},
        {"input value not text", [](json& h) { h["input"]["extra"] = 1; }},
        {"other client", [](json& h) { h["input"]["hookClient"] = "claude-code"; }},
        {"no device", [](json& h) { h["input"].erase("deviceId"); }},
        {"setup not a UUID", [](json& h) { h["input"]["hookSetupId"] = "setup"; }},
    };
    for (const auto& [name, edit] : breaks) {
        json hook = good;
        edit(hook);
        EXPECT_FALSE(owned(hook)) << name;
    }
}

TEST_F(HookFiles, ClientFoldersComeFromAbsoluteVariablesOnly) {
    const fs::path codexHome = home.path() / "elsewhere" / "codex";
    environment = {{"CODEX_HOME", codexHome.string()}, {"CLAUDE_CONFIG_DIR", "relative/claude"}};
    EXPECT_EQ(configuration().url(Client::codex), codexHome / "hooks.json");
    EXPECT_EQ(configuration().url(Client::claudeCode), home.path() / ".claude" / "settings.json");
    environment = {{"CODEX_HOME", "relative"}, {"CLAUDE_CONFIG_DIR", ""}};
    EXPECT_EQ(configuration().url(Client::codex), home.path() / ".codex" / "hooks.json");
    EXPECT_EQ(configuration().url(Client::claudeCode), home.path() / ".claude" / "settings.json");
}

TEST_F(HookFiles, TheAliasRuleComesBeforeAnyFile) {
    writeText(configuration().url(Client::codex), "not json");
    for (const std::string& bad : std::vector<std::string>{"", "-x", "a.b", "a b", "vantorel\n", std::string(65, 'a')}) {
        EXPECT_EQ(configuration().install(Client::codex, kDevice, bad).error(), Error::of(Failure::invalidServer))
            << bad;
    }
    EXPECT_EQ(configuration().install(Client::codex, kDevice, std::string(64, 'a')).error(),
              Error::of(Failure::invalidSettings));
    EXPECT_EQ(configuration().install(Client::codex, kDevice, "_x").error(), Error::of(Failure::invalidSettings));
}

}  // namespace
}  // namespace vantorel::integrations
