// Integration evidence and the catalogue: local states from a fixture home, the control plane's
// view through a recording HTTP client, on virtual time.
#include <QUrl>
#include <cstdlib>

#include "account/await_task.h"
#include "account/sign_in_test_support.h"
#include "core/async.h"
#include "core/iso8601.h"
#include "core/scheduler.h"
#include "core/uuid.h"
#include "integration_fakes.h"
#include "integration_fixture.h"
#include "integrations/agent_integration_evidence.h"
#include "integrations/mcp_service.h"

namespace vantorel::integrations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeHttpClient;
using Evidence = AgentIntegrationEvidence;
using ID = Evidence::EntryID;
using HookKind = Evidence::Hooks::Kind;
using MCP = Evidence::MCP;

constexpr const char* kEvidenceDevice = "DEVICE-1";

fs::path evidencePackage() {
    const char* source = std::getenv("VT_SOURCE_DIR");
    return fs::path(source ? source : ".") / "resources" / AntigravityPlugin::kPackageResourceName;
}

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

json connection(const std::string& name, json extra = json::object()) {
    json c = {{"clientName", name}, {"devices", {kEvidenceDevice}}, {"scopes", {"devices:read"}}};
    for (auto& [key, value] : extra.items()) c[key] = value;
    return c;
}

class EvidenceTest : public testing::FixtureHome {
protected:
    EvidenceTest() {
        http->responder = [this](FakeHttpClient::Exchange& exchange) -> std::optional<account::HttpResult> {
            const std::string& url = exchange.request.url;
            if (url.find("/owner/state") != std::string::npos) return ownerAnswer;
            for (const auto& [setup, answer] : hookAnswers)
                if (url.find("setupId=" + setup) != std::string::npos) return answer;
            return FakeHttpClient::json(200, R"({"lastSignals":{}})");
        };
    }

    AntigravityPlugin plugin() const {
        AntigravityPlugin p;
        p.home = home.path();
        p.package = evidencePackage();
        return p;
    }
    Evidence::RefreshContext context() {
        Evidence::RefreshContext c;
        c.controlPlane = {config::Config::fromMap(settings), http};
        c.scheduler = &scheduler;
        c.configuration = [this] { return configuration(); };
        c.plugin = [this](const fs::path&) { return plugin(); };
        return c;
    }
    core::Expected<Evidence::States, Evidence::RefreshError> refresh(const std::string& device = kEvidenceDevice) {
        auto result = account::tasks::awaitTask(
            Evidence::refresh(context(), auth, "owner-1", device, [this] { return current; }), 5000,
            [this] { scheduler.runPending(); });
        EXPECT_TRUE(result) << "the refresh never ended";
        return result ? std::move(*result) : core::unexpected(Evidence::RefreshError::unavailable);
    }
    void ownerState(const json& state) { ownerAnswer = FakeHttpClient::json(200, state.dump()); }
    void signal(const std::string& setupId, const json& lastSignals) {
        hookAnswers.insert_or_assign(lower(setupId), FakeHttpClient::json(200, json{{"lastSignals", lastSignals}}.dump()));
    }
    std::string installedSetup(Client client) {
        return configuration().state(client, kEvidenceDevice, false)->installation->setupId;
    }

    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    std::map<std::string, std::string> settings{{"APP_ENV", "local"}, {"CONTROL_PLANE_URL", "https://control.test/"}};
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>(false);
    account::HttpResult ownerAnswer = FakeHttpClient::json(200, R"({"devices":[],"connections":[]})");
    std::map<std::string, account::HttpResult> hookAnswers;
    testing::TokenAuth auth;
    bool current = true;
};

TEST_F(EvidenceTest, LocalStatesComeFromTheFilesOnly) {
    auto states = Evidence::local(kEvidenceDevice, std::string("owner-1"), configuration(), plugin());
    ASSERT_EQ(states.size(), 9u);
    EXPECT_EQ(states[ID::codex].hooks.kind, HookKind::notConfigured);
    EXPECT_EQ(states[ID::claudeCode].hooks.kind, HookKind::notConfigured);
    EXPECT_EQ(states[ID::antigravity].hooks.kind, HookKind::notConfigured);
    for (const ID id : {ID::chatGPT, ID::claude, ID::cursor, ID::copilot, ID::gemini, ID::custom})
        EXPECT_EQ(states[id].hooks.kind, HookKind::unsupported);
    for (const auto& [id, state] : states) {
        EXPECT_EQ(state.mcp, MCP::unavailable);
        EXPECT_TRUE(state.unlistedClients.empty());
    }

    ASSERT_TRUE(configuration().install(Client::codex, kEvidenceDevice, "vantorel"));
    testing::writeText(configuration().url(Client::claudeCode), R"({"disableAllHooks":true})");
    ASSERT_TRUE(plugin().install("owner-1", kEvidenceDevice));
    const auto local = Evidence::localStates(kEvidenceDevice, std::string("owner-1"), configuration(), plugin());
    EXPECT_EQ(local.at(ID::codex).hooks.kind, HookKind::installed);
    EXPECT_EQ(local.at(ID::codex).setupId, installedSetup(Client::codex));
    EXPECT_EQ(local.at(ID::claudeCode).hooks.kind, HookKind::disabled);
    EXPECT_EQ(local.at(ID::antigravity).hooks.kind, HookKind::installed);
    EXPECT_EQ(local.at(ID::antigravity).setupId, plugin().localInstallation()->setupId);
    // Without an owner the plugin is not configured; a broken client file is unavailable.
    EXPECT_EQ(Evidence::localStates(kEvidenceDevice, std::nullopt, configuration(), plugin()).at(ID::antigravity).hooks.kind,
              HookKind::notConfigured);
    testing::writeText(configuration().codexFolder() / "config.toml", "\xff");
    testing::writeText(plugin().configurationFile(), "[]");
    const auto broken = Evidence::localStates(kEvidenceDevice, std::string("owner-1"), configuration(), plugin());
    EXPECT_EQ(broken.at(ID::codex).hooks.kind, HookKind::unavailable);
    EXPECT_EQ(broken.at(ID::antigravity).hooks.kind, HookKind::unavailable);
    EXPECT_EQ(broken.at(ID::claudeCode).hooks.kind, HookKind::disabled);
}

TEST_F(EvidenceTest, RefreshMatchesThisDevicesLiveConnections) {
    ownerState({{"devices", {{{"id", kEvidenceDevice}}, {{"id", "OTHER"}}}},
                {"connections",
                 {connection("Claude Code (VS Code)"), connection("ChatGPT (Work)"), connection("ChatGPT Web App"),
                  connection("Claude Code ( )"), connection("Codex", {{"revoked", true}}),
                  connection("Cursor", {{"archived", true}}), connection("Gemini CLI", {{"scopes", json::array()}}),
                  connection("Antigravity", {{"devices", {"OTHER"}}}), connection("GitHub Copilot", {{"revoked", nullptr}}),
                  connection("Foo"), connection("foo"), connection("  Zed\nEditor\u200B "), connection("   "),
                  connection(std::string(150, 'n')), connection("item 10"), connection("item 9"),
                  json{{"devices", {kEvidenceDevice}}, {"scopes", {"x"}}}}}});
    const auto states = refresh();
    ASSERT_TRUE(states);
    const auto& s = *states;
    EXPECT_EQ(s.at(ID::claudeCode).mcp, MCP::connected);
    EXPECT_EQ(s.at(ID::chatGPT).mcp, MCP::connected);
    EXPECT_EQ(s.at(ID::copilot).mcp, MCP::connected);
    for (const ID id : {ID::codex, ID::claude, ID::cursor, ID::antigravity, ID::gemini})
        EXPECT_EQ(s.at(id).mcp, MCP::notConnected);
    EXPECT_EQ(s.at(ID::custom).mcp, MCP::unavailable);
    EXPECT_EQ(s.at(ID::custom).unlistedClients,
              (std::vector<std::string>{"ChatGPT Web App", "Claude Code ( )", "Foo", "item 9", "item 10",
                                        std::string(100, 'n'), "Zed Editor"}));
    for (const auto& [id, state] : s) {
        if (id != ID::custom) {
            EXPECT_TRUE(state.unlistedClients.empty());
        }
    }

    const auto& request = http->requestsTo("/owner/state").at(0)->request;
    EXPECT_EQ(request.url, "https://control.test/owner/state");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), "Bearer id-token");
    EXPECT_FALSE(request.profile.followRedirects);
    EXPECT_EQ(request.profile.maxResponseBytes, 2'097'152u);
    EXPECT_EQ(request.profile.timeLimit, std::chrono::seconds(8));
    EXPECT_EQ(request.profile.overallTimeLimit, std::chrono::seconds(10));
}

TEST_F(EvidenceTest, AnUnlistedDeviceOrAFailedReadLeavesMcpUnavailable) {
    const std::pair<const char*, account::HttpResult> cases[] = {
        {"device not listed", FakeHttpClient::json(200, R"({"devices":[{"id":"OTHER"}],"connections":[]})")},
        {"scopes null", FakeHttpClient::json(200, R"({"devices":[{"id":"DEVICE-1"}],"connections":[{"devices":["DEVICE-1"],"scopes":null}]})")},
        {"empty body", FakeHttpClient::json(200, "")},
        {"redirect", FakeHttpClient::json(302, "")},
        {"no content", FakeHttpClient::json(204, "")},
        {"network", FakeHttpClient::lost()},
        {"too large", FakeHttpClient::failure(account::HttpFailure::Kind::tooLarge)},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        ownerAnswer = answer;
        const auto states = refresh();
        ASSERT_TRUE(states);
        for (const auto& [id, state] : *states) {
            EXPECT_EQ(state.mcp, MCP::unavailable);
            EXPECT_TRUE(state.unlistedClients.empty());
        }
        EXPECT_TRUE(Evidence::displayedEntries(*states).empty());
    }
}

TEST_F(EvidenceTest, HookSignalsVerifyOnlyWithFractionalSeconds) {
    ASSERT_TRUE(configuration().install(Client::codex, kEvidenceDevice, "vantorel"));
    ASSERT_TRUE(configuration().install(Client::claudeCode, kEvidenceDevice, "vantorel"));
    ASSERT_TRUE(plugin().install("owner-1", kEvidenceDevice));
    signal(installedSetup(Client::codex), {{"codex", "2020-01-02T03:04:05.678Z"}});
    signal(installedSetup(Client::claudeCode), {{"claude-code", "2020-01-02T03:04:05Z"}});
    signal(plugin().localInstallation()->setupId, {{"codex", "2020-01-02T03:04:05.678Z"}});
    const auto states = refresh();
    ASSERT_TRUE(states);
    EXPECT_EQ(states->at(ID::codex).hooks, Evidence::Hooks::verified(*core::parseIso8601Millis("2020-01-02T03:04:05.678Z")));
    EXPECT_EQ(states->at(ID::claudeCode).hooks.kind, HookKind::installed);
    EXPECT_EQ(states->at(ID::antigravity).hooks.kind, HookKind::installed);
    // One hook-status read per installed setup, in catalogue order, with the setup in lower case.
    const auto reads = http->requestsTo("/hook-status");
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0]->request.url, "https://control.test/owner/devices/DEVICE-1/hook-status?setupId=" +
                                         lower(installedSetup(Client::codex)));
    EXPECT_EQ(reads[0]->request.profile.maxResponseBytes, 4096u);
    EXPECT_NE(reads[1]->request.url.find(lower(installedSetup(Client::claudeCode))), std::string::npos);
    EXPECT_NE(reads[2]->request.url.find(lower(plugin().localInstallation()->setupId)), std::string::npos);

    // A failed or oversized hook status leaves the entry installed.
    hookAnswers.insert_or_assign(lower(installedSetup(Client::codex)),
                                 FakeHttpClient::failure(account::HttpFailure::Kind::tooLarge));
    EXPECT_EQ(refresh()->at(ID::codex).hooks.kind, HookKind::installed);
}

TEST_F(EvidenceTest, ALocalChangeDuringTheRefreshWins) {
    ASSERT_TRUE(configuration().install(Client::codex, kEvidenceDevice, "vantorel"));
    const std::string oldSetup = installedSetup(Client::codex);
    signal(oldSetup, {{"codex", "2020-01-02T03:04:05.678Z"}});
    // The owner reinstalls with another alias while the hook status is read.
    http->responder = [this, inner = http->responder](FakeHttpClient::Exchange& exchange) {
        if (exchange.request.url.find("/hook-status") != std::string::npos) {
            EXPECT_TRUE(configuration().install(Client::codex, kEvidenceDevice, "work"));
        }
        return inner(exchange);
    };
    const auto states = refresh();
    ASSERT_TRUE(states);
    EXPECT_EQ(states->at(ID::codex).hooks.kind, HookKind::installed);
    EXPECT_NE(installedSetup(Client::codex), oldSetup);
}

TEST_F(EvidenceTest, TheAccountCheckEndsTheRefresh) {
    // A device identifier outside the rule: nothing is asked.
    for (const std::string& device : {std::string(129, 'd'), std::string(), std::string("DEVICE.1")}) {
        const auto result = refresh(device);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Evidence::RefreshError::unavailable);
    }
    EXPECT_EQ(auth.tokenRequests, 0);
    EXPECT_TRUE(http->exchanges.empty());
    EXPECT_TRUE(refresh(std::string(128, 'd')));

    // Signed out while the token is awaited.
    auth.deferTokens = true;
    std::optional<core::Expected<Evidence::States, Evidence::RefreshError>> result;
    auto runner = vantorel::testing::keepResult(
        Evidence::refresh(context(), auth, "owner-1", kEvidenceDevice, [this] { return current; }), &result);
    auth.signOut();
    auth.answer("id-token");
    scheduler.runPending();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), Evidence::RefreshError::cancelled);

    // Another account, a caller that moved on, a cancellation, no token.
    const auto attempt = [&](const std::function<void()>& meanwhile, std::optional<std::string> token,
                             std::shared_ptr<core::Cancellation> cancellation = nullptr) {
        auth.signInAs("owner-1");
        current = true;
        std::optional<core::Expected<Evidence::States, Evidence::RefreshError>> out;
        auto task = vantorel::testing::keepResult(
            Evidence::refresh(context(), auth, "owner-1", kEvidenceDevice, [this] { return current; }, cancellation),
            &out);
        meanwhile();
        auth.answer(std::move(token));
        scheduler.runPending();
        EXPECT_TRUE(out);
        return out ? out->has_value() ? std::optional<Evidence::RefreshError>() : out->error()
                   : Evidence::RefreshError::unavailable;
    };
    EXPECT_EQ(attempt([&] { auth.signInAs("owner-2"); }, "id-token"), Evidence::RefreshError::cancelled);
    EXPECT_EQ(attempt([&] { current = false; }, "id-token"), Evidence::RefreshError::cancelled);
    auto cancellation = std::make_shared<core::Cancellation>();
    EXPECT_EQ(attempt([&] { cancellation->cancel(); }, "id-token", cancellation), Evidence::RefreshError::cancelled);
    EXPECT_EQ(attempt([] {}, std::nullopt), Evidence::RefreshError::userAuthenticationRequired);
    EXPECT_EQ(attempt([] {}, "id-token"), std::nullopt);
}

TEST_F(EvidenceTest, TheBaseAddressMustBeAnHttpsOrigin) {
    for (const char* base : {"http://control.test", "https://control.test/api", "https://control.test?q=1",
                             "https://control.test#f", "https://u:p@control.test", "HTTPS://control.test", "https://",
                             "not a url"}) {
        SCOPED_TRACE(base);
        settings["CONTROL_PLANE_URL"] = base;
        const auto states = refresh();
        ASSERT_TRUE(states);
        EXPECT_EQ(states->at(ID::codex).mcp, MCP::unavailable);
    }
    EXPECT_TRUE(http->exchanges.empty());
    settings["CONTROL_PLANE_URL"] = "https://control.test:8443";
    ASSERT_TRUE(refresh());
    EXPECT_EQ(http->exchanges.at(0)->request.url, "https://control.test:8443/owner/state");
}

TEST_F(EvidenceTest, DisplayedEntries) {
    const auto names = [](const std::vector<AgentIntegrationCatalog::Entry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.emplace_back(rawValue(e.id));
        return out;
    };
    Evidence::States states;
    EXPECT_TRUE(Evidence::displayedEntries(states).empty());
    for (const auto& entry : AgentIntegrationCatalog::entries()) states[entry.id] = Evidence::State{};
    EXPECT_TRUE(Evidence::displayedEntries(states).empty());
    states[ID::gemini].mcp = MCP::notConnected;
    EXPECT_EQ(names(Evidence::displayedEntries(states)), (std::vector<std::string>{"codex", "claudeCode"}));
    states[ID::custom].unlistedClients = {"Zed"};
    EXPECT_TRUE(Evidence::displayedEntries(states).empty());
    states[ID::antigravity].hooks = Evidence::Hooks::of(HookKind::disabled);
    states[ID::cursor].mcp = MCP::connected;
    states[ID::chatGPT].mcp = MCP::connected;
    EXPECT_EQ(names(Evidence::displayedEntries(states)), (std::vector<std::string>{"chatGPT", "cursor", "antigravity"}));
    states[ID::antigravity].hooks = Evidence::Hooks::of(HookKind::manual);
    EXPECT_EQ(names(Evidence::displayedEntries(states)), (std::vector<std::string>{"chatGPT", "cursor"}));
}

TEST(IntegrationCatalog, EntriesAndLinks) {
    const auto entries = AgentIntegrationCatalog::entries();
    ASSERT_EQ(entries.size(), 9u);
    const std::vector<std::string> order = {"codex",       "chatGPT", "claudeCode", "claude", "cursor",
                                            "antigravity", "copilot", "gemini",     "custom"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(rawValue(entries[i].id), order[i]);
        EXPECT_EQ(entryID(order[i]), entries[i].id);
        for (const auto* link : {&entries[i].downloadURL, &entries[i].hookReference, &entries[i].mobileReference,
                                 &entries[i].mcpReference, &entries[i].mcpUIReference})
            if (*link) {
                EXPECT_EQ(link->value().rfind("https://", 0), 0u) << **link;
            }
        for (const auto& name : entries[i].clientNames) EXPECT_EQ(name, lower(name));
    }
    EXPECT_FALSE(entryID("Codex"));
    const auto& claude = AgentIntegrationCatalog::entry(ID::claude);
    const auto& claudeCode = AgentIntegrationCatalog::entry(ID::claudeCode);
    EXPECT_EQ(claude.appBundleID, claudeCode.appBundleID);
    EXPECT_EQ(claude.iconAssetName(), "agent-claudeCode");
    EXPECT_EQ(claudeCode.iconAssetName(), "agent-claudeCode");
    EXPECT_EQ(AgentIntegrationCatalog::entry(ID::codex).iconAssetName(), "agent-codex");
    EXPECT_EQ(claudeCode.hookClient, AgentHookConfiguration::Client::claudeCode);
    const auto& custom = AgentIntegrationCatalog::entry(ID::custom);
    EXPECT_FALSE(custom.name || custom.publisher || custom.downloadURL || custom.mcpReference);
    EXPECT_TRUE(custom.clientNames.empty());
    EXPECT_EQ(custom.iconAssetName(), "mcp-logo");
    const auto& gemini = AgentIntegrationCatalog::entry(ID::gemini);
    EXPECT_TRUE(gemini.mcpReference && !gemini.downloadURL && !gemini.hookReference && !gemini.mobileReference);
    EXPECT_FALSE(gemini.mobileProfile());
    EXPECT_EQ(AgentIntegrationCatalog::entry(ID::cursor).mobileProfile(), ID::cursor);
    EXPECT_EQ(AgentIntegrationCatalog::connectionsURL().substr(AgentIntegrationCatalog::connectionsURL().size() - 4),
              "/mcp");
}

TEST(IntegrationCatalog, VSCodeInstallLinks) {
    for (const bool insiders : {false, true}) {
        const auto url = AgentIntegrationCatalog::vsCodeInstallURL(insiders);
        ASSERT_TRUE(url);
        const std::string prefix = insiders ? "vscode-insiders:mcp/install?" : "vscode:mcp/install?";
        ASSERT_EQ(url->rfind(prefix, 0), 0u);
        const std::string query = url->substr(prefix.size());
        for (const char c : query) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '%') << c;
        const QString decoded = QUrl::fromPercentEncoding(QByteArray::fromStdString(query));
        const json object = json::parse(decoded.toStdString());
        EXPECT_EQ(object, (json{{"name", "vantorel"}, {"type", "http"}, {"url", std::string(kMcpEndpointURL)}}));
    }
}

}  // namespace
}  // namespace vantorel::integrations
