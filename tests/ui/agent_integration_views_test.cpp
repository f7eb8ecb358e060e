// The agent integration views on fakes, fixture homes and virtual time: the snippet and alias
// rules, the section statuses, the sheet's context, refresh ordering, setup actions, hooks,
// copies and removals, and the monitoring section's loads and pills.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>
#include <fstream>
#include <nlohmann/json.hpp>

#include "integrations/mcp_service.h"
#include "ui/agent_integration_rules.h"
#include "ui/agent_integration_views_fixture.h"
#include "ui/agent_monitoring_model.h"
#include "ui/symbols.h"

namespace vantorel::ui {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace rules = agent_integrations;
using Kind = Evidence::Hooks::Kind;
using MCP = Evidence::MCP;
using Client = integrations::AgentHookConfiguration::Client;
using Sheet = AgentIntegrationSheetModel;

const std::string E(integrations::kMcpEndpointURL);

std::string rowsText(const QVariantList& rows) {
    std::string out;
    for (const auto& row : rows) {
        const auto map = row.toMap();
        out += map["kind"].toString().toStdString() + ":" + map["text"].toString().toStdString() +
               (map["enabled"].toBool() ? "" : "(disabled)") + "\n";
    }
    return out;
}

// ---- rules ----

TEST(AgentIntegrationRules, SnippetAliasKeepsTheRuleElseFallsBack) {
    const std::string s64(64, 'a'), s65(65, 'a');
    const struct {
        std::optional<std::string> typed;
        std::string expected;
    } cases[] = {
        {std::nullopt, "vantorel"}, {" a b", "vantorel"}, {"-x", "vantorel"},  {"", "vantorel"},
        {s65, "vantorel"},          {"_", "_"},           {s64, s64},          {"  mine\n", "mine"},
        {"émoji", "vantorel"},      {"a.b", "vantorel"},  {"x-1_Y", "x-1_Y"},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::snippetAlias(c.typed), c.expected) << c.typed.value_or("<none>");
    EXPECT_EQ(rules::selectedAlias(std::string(" vantorel ")), "vantorel");
    EXPECT_EQ(rules::selectedAlias(std::string("-x")), "-x");
}

TEST(AgentIntegrationRules, SnippetTable) {
    const std::string cursor = R"({"mcpServers":{"vantorel":{"url":")" + E + R"("}}})";
    const struct {
        EntryID id;
        std::optional<std::string> expected;
    } cases[] = {
        {EntryID::codex, "codex mcp add cx --url " + E + "\ncodex mcp login cx --scopes devices:read"},
        {EntryID::chatGPT, std::nullopt},
        {EntryID::claudeCode, "claude mcp add --transport http --scope user cl " + E},
        {EntryID::claude, std::nullopt},
        {EntryID::cursor, cursor},
        {EntryID::antigravity, R"({"mcpServers":{"vantorel":{"serverUrl":")" + E + R"("}}})"},
        {EntryID::copilot, "copilot mcp add --transport http vantorel " + E},
        {EntryID::gemini, "gemini mcp add --transport http --scope user vantorel " + E},
        {EntryID::custom, cursor},
    };
    for (const auto& c : cases) EXPECT_EQ(rules::manualSnippet(c.id, "cx", "cl"), c.expected) << int(c.id);
    EXPECT_EQ(rules::codexConfigEntry("cx"), "[mcp_servers.cx]\nurl = \"" + E + "\"");
    EXPECT_EQ(nlohmann::json::parse(cursor)["mcpServers"]["vantorel"]["url"], E);
}

TEST(AgentIntegrationRules, LinksAndDocumentation) {
    const auto link = rules::cursorInstallURL();
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->starts_with("cursor://anysphere.cursor-deeplink/mcp/install?name=vantorel&config="));
    const QUrl url(QString::fromStdString(*link));
    ASSERT_TRUE(url.isValid());
    const std::string encoded = link->substr(link->find("config=") + 7);
    for (const char c : encoded) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '%') << c;
    const QByteArray base64 = QByteArray::fromPercentEncoding(QByteArray::fromStdString(encoded));
    const QByteArray json = QByteArray::fromBase64(base64);
    EXPECT_TRUE(json.contains("\\/")) << json.toStdString();  // the platform encoder escapes slashes
    EXPECT_EQ(QJsonDocument::fromJson(json).object(), QJsonObject({{"url", QString::fromStdString(E)}}));

    EXPECT_TRUE(rules::documentationURL("es").ends_with("/es/agents/"));
    for (const char* language : {"en", "fr", "", "ES", "es-MX"})
        EXPECT_TRUE(rules::documentationURL(language).ends_with("/en/agents/")) << language;
    EXPECT_TRUE(rules::documentationURL("en").starts_with("https://"));

    const struct {
        const char* address;
        bool openable;
    } links[] = {
        {"https://example.com", true},      {"cursor://x/mcp/install?a=b", true}, {"vscode:mcp/install?x", true},
        {"vscode-insiders:mcp/install", true}, {"http://example.com", false},    {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},     {"https://", false},                  {"https://a b", false},
        {"vscodex:mcp", false},
    };
    for (const auto& l : links) EXPECT_EQ(rules::isOpenableLink(l.address), l.openable) << l.address;
    EXPECT_EQ(rules::sheetRouteIdentity(std::nullopt), "catalog");
    EXPECT_EQ(rules::sheetRouteIdentity(EntryID::claudeCode), "setup-claudeCode");
}

TEST(AgentIntegrationRules, SectionStatuses) {
    using Setup = integrations::AgentIntegrationCatalog::Entry::MCPSetup;
    const auto connected = stateOf(MCP::connected);
    const auto disabledButConnected = stateOf(MCP::connected, Evidence::Hooks::of(Kind::disabled));
    const auto notConnected = stateOf(MCP::notConnected);
    const auto unavailable = stateOf(MCP::unavailable);
    const struct {
        rules::McpFacts facts;
        const char* key;
        bool positive;
    } mcp[] = {
        {{EntryID::custom, Setup::manual, &connected}, "agent_integrations.check_in_web_app", false},
        {{EntryID::antigravity, Setup::antigravityPlugin, &disabledButConnected, false, true},
         "agent_integrations.hooks_disabled", false},
        {{EntryID::codex, Setup::clientSettings, &connected}, "agent_integrations.linked", true},
        {{EntryID::claudeCode, Setup::localRegistration, &notConnected, true}, "agent_integrations.registered_locally", false},
        {{EntryID::antigravity, Setup::antigravityPlugin, nullptr, false, true}, "agent_integrations.registered_locally", false},
        {{EntryID::codex, Setup::clientSettings, nullptr}, "agent_integrations.unavailable", false},
        {{EntryID::codex, Setup::clientSettings, &notConnected}, "agent_integrations.not_linked", false},
        {{EntryID::codex, Setup::clientSettings, &unavailable}, "agent_integrations.unavailable", false},
    };
    for (const auto& c : mcp) EXPECT_EQ(rules::mcpStatus(c.facts), (rules::Status{c.key, c.positive})) << c.key;

    const struct {
        std::optional<Evidence::Hooks> hooks;
        const char* key;
    } hooks[] = {
        {std::nullopt, "agent_integrations.unavailable"},
        {Evidence::Hooks::verified(5), "agent_hooks.active"},
        {Evidence::Hooks::of(Kind::unsupported), "agent_integrations.no_installer"},
        {Evidence::Hooks::of(Kind::notConfigured), "agent_integrations.not_configured"},
        {Evidence::Hooks::of(Kind::incomplete), "agent_integrations.not_configured"},
        {Evidence::Hooks::of(Kind::manual), "agent_integrations.hooks_manual"},
        {Evidence::Hooks::of(Kind::disabled), "agent_integrations.hooks_disabled"},
        {Evidence::Hooks::of(Kind::installed), "agent_integrations.hooks_installed"},
        {Evidence::Hooks::of(Kind::unavailable), "agent_integrations.unavailable"},
    };
    for (const auto& c : hooks) {
        const auto s = c.hooks ? std::optional(stateOf(MCP::unavailable, *c.hooks)) : std::nullopt;
        const auto status = rules::hookStatus(s ? &*s : nullptr);
        EXPECT_EQ(status.key, c.key);
        EXPECT_EQ(status.positive, std::string(c.key) == "agent_hooks.active");
    }

    using AHC = integrations::AgentHookConfiguration;
    using F = AHC::Failure;
    EXPECT_EQ(rules::failureKey(AHC::Error::of(F::invalidSettings)), "agent_hooks.invalid_settings");
    EXPECT_EQ(rules::failureKey(AHC::Error::of(F::configChanged)), "agent_hooks.config_changed");
    EXPECT_EQ(rules::failureKey(AHC::Error::of(F::hooksDisabled)), "agent_hooks.blocked");
    EXPECT_EQ(rules::failureKey(AHC::Error::of(F::inlineHooks)), "agent_hooks.inline_hooks");
    EXPECT_EQ(rules::failureKey(AHC::Error::of(F::serverConflict)), "agent_hooks.server_conflict");
    EXPECT_EQ(rules::failureKey(AHC::Error::of(F::invalidServer)), "agent_hooks.invalid_server");
    EXPECT_EQ(rules::failureKey(AHC::Error::system(EACCES)), "agent_hooks.write_failed");
    using AP = integrations::AntigravityPlugin;
    EXPECT_EQ(rules::failureKey(AP::Error::of(AP::Failure::conflictingPlugin)), "agent_integrations.antigravity_conflict");
    EXPECT_EQ(rules::failureKey(AP::Error::of(AP::Failure::missingBundle)), "agent_hooks.write_failed");

    const auto& antigravity = integrations::AgentIntegrationCatalog::entry(EntryID::antigravity);
    const auto& codex = integrations::AgentIntegrationCatalog::entry(EntryID::codex);
    EXPECT_EQ(rules::pillStatus(antigravity, &disabledButConnected), (rules::PillStatus{"agent_integrations.hooks_disabled", false}));
    EXPECT_EQ(rules::pillStatus(codex, nullptr), (rules::PillStatus{"agent_integrations.unavailable", false}));
    EXPECT_EQ(rules::pillStatus(codex, &connected), (rules::PillStatus{"agent_integrations.connected", true}));
    EXPECT_EQ(rules::pillStatus(codex, &notConnected), (rules::PillStatus{"agent_integrations.not_linked", false}));
    EXPECT_EQ(rules::mobileTagKey(integrations::AgentIntegrationCatalog::entry(EntryID::gemini)),
              "agent_integrations.mobile_tag_unknown");
    EXPECT_EQ(rules::mobileTagKey(codex), "agent_integrations.mobile_tag_codex");
}

// ---- the sheet ----

TEST_F(IntegrationViews, TheAgentHooksWindowOpensOnThePickerWithCodex) {
    Sheet sheet(*services, false);
    sheet.appeared();
    EXPECT_FALSE(sheet.configuring());
    EXPECT_EQ(sheet.title(), "Add an agent");
    EXPECT_EQ(sheet.selectedId(), "codex");
    const auto cells = sheet.pickerCells();
    ASSERT_EQ(cells.size(), 9);
    const char* order[] = {"codex", "chatGPT", "claudeCode", "claude", "cursor", "antigravity", "copilot", "gemini", "custom"};
    for (int i = 0; i < 9; ++i) {
        const auto cell = cells[i].toMap();
        EXPECT_EQ(cell["id"].toString(), order[i]);
        EXPECT_EQ(cell["selected"].toBool(), i == 0);
    }
    const auto custom = cells[8].toMap(), gemini = cells[7].toMap();
    EXPECT_EQ(custom["name"].toString(), "Custom agent");
    EXPECT_EQ(custom["publisher"].toString(), "Compatible integrations");
    EXPECT_EQ(custom["tag"].toString(), "Client dependent");
    EXPECT_EQ(gemini["tag"].toString(), "Client dependent");
    const auto footer = sheet.footer();
    EXPECT_TRUE(footer["setUp"].toBool());
    EXPECT_FALSE(footer["cancel"].toBool() || footer["done"].toBool() || footer["back"].toBool());
    EXPECT_EQ(footer["setUpTitle"].toString(), "Set up Codex");
    sheet.select("custom");
    EXPECT_EQ(sheet.footer()["setUpTitle"].toString(), "Set up Custom agent");
    EXPECT_EQ(sheet.title(), "Add an agent");
    EXPECT_TRUE(integrations.calls.empty());  // selection reads nothing

    Sheet fromPill(*services, true, EntryID::claudeCode);
    EXPECT_TRUE(fromPill.configuring());
    EXPECT_TRUE(fromPill.footer()["done"].toBool());
    EXPECT_FALSE(fromPill.footer()["cancel"].toBool());
    Sheet picker(*services, true);
    EXPECT_TRUE(picker.footer()["cancel"].toBool());
}

TEST_F(IntegrationViews, ContextNeedsSignInRegistrationAndAnAccount) {
    state->setIsSignedIn(true);
    Sheet sheet(*services, false, EntryID::codex);
    sheet.appeared();
    EXPECT_EQ(sheet.title(), "Configure Codex");
    EXPECT_FALSE(sheet.hasContext());
    EXPECT_TRUE(integrations.calls.empty());
    state->setIsDeviceRegistered(true);
    EXPECT_TRUE(sheet.hasContext());
    ASSERT_EQ(integrations.calls.size(), 1u);  // the context task refreshes on the setup page
    EXPECT_EQ(integrations.calls[0].owner, "owner-1");
    EXPECT_EQ(integrations.calls[0].device, "dev-1");
    integrations.auth->signOut();
    EXPECT_FALSE(sheet.hasContext());
}

TEST_F(IntegrationViews, SigningOutEmptiesEverythingAndDropsTheAnswerInFlight) {
    signInAndRegister();
    // An installed Codex hook set, so installations and aliases are filled locally.
    ASSERT_TRUE(integrations.configuration().install(Client::codex, "dev-1", "mine"));
    integrations.answers.push_back({5s, statesWith({{EntryID::codex, stateOf(MCP::connected)}})});
    Sheet sheet(*services, false, EntryID::codex);
    sheet.appeared();
    EXPECT_EQ(sheet.installations().size(), 1u);
    EXPECT_EQ(sheet.aliases().at(Client::codex), "mine");
    EXPECT_TRUE(sheet.refreshing());
    state->setIsSignedIn(false);
    EXPECT_TRUE(sheet.evidence().empty());
    EXPECT_TRUE(sheet.installations().empty());
    EXPECT_TRUE(sheet.aliases().empty());
    EXPECT_TRUE(sheet.registeredClaudeServers().empty());
    scheduler.advance(5s);
    EXPECT_TRUE(sheet.evidence().empty());
    EXPECT_EQ(sheet.entryEvidence(), nullptr);
}

TEST_F(IntegrationViews, OnlyTheNewestRefreshIsApplied) {
    signInAndRegister();
    integrations.answers.push_back({1s, core::unexpected(Evidence::RefreshError::unavailable)});  // context task
    integrations.answers.push_back({10s, statesWith({{EntryID::codex, stateOf(MCP::connected)}})});
    integrations.answers.push_back({2s, statesWith({{EntryID::codex, stateOf(MCP::notConnected)}})});
    Sheet sheet(*services, false);
    sheet.appeared();
    EXPECT_TRUE(integrations.calls.empty());  // the picker holds local evidence only
    sheet.applicationBecameActive();
    EXPECT_TRUE(integrations.calls.empty());  // on the picker, activation starts none
    sheet.setUpSelected();                    // refresh 1
    ASSERT_EQ(integrations.calls.size(), 1u);
    scheduler.advance(1s);                    // a current failure: local evidence, statuses unavailable
    EXPECT_EQ(sheet.setup()["mcp"].toMap()["status"].toString(), "Status unavailable");
    sheet.perform("testConnection");          // refresh 2 (slow)
    sheet.applicationBecameActive();          // one in flight: none started
    EXPECT_EQ(integrations.calls.size(), 2u);
    sheet.startRefresh();                     // refresh 3 (fast) replaces it
    scheduler.advance(2s);
    EXPECT_EQ(sheet.setup()["mcp"].toMap()["status"].toString(), "Not connected");
    scheduler.advance(10s);                   // the older answer comes back stale
    EXPECT_EQ(sheet.setup()["mcp"].toMap()["status"].toString(), "Not connected");
    EXPECT_FALSE(sheet.refreshing());
    sheet.applicationBecameActive();          // on the setup page, idle: one more
    EXPECT_EQ(integrations.calls.size(), 4u);
}

TEST_F(IntegrationViews, VerificationButtonFollowsTheRefresh) {
    signInAndRegister();
    Sheet sheet(*services, false, EntryID::custom);
    sheet.appeared();
    auto verify = sheet.setup()["verify"].toMap();
    EXPECT_EQ(verify["text"].toString(), "Authorize Vantorel from your client, then check the connection.");
    EXPECT_FALSE(verify["showsTest"].toBool());
    EXPECT_EQ(sheet.setup()["mcp"].toMap()["status"].toString(), "Check in web app");
    scheduler.advance(1s);
    sheet.startSetup(EntryID::codex);
    verify = sheet.setup()["verify"].toMap();
    EXPECT_EQ(verify["testText"].toString(), "Checking…");
    EXPECT_FALSE(verify["testEnabled"].toBool());
    scheduler.advance(1s);
    verify = sheet.setup()["verify"].toMap();
    EXPECT_EQ(verify["testText"].toString(), "Test connection");
    EXPECT_TRUE(verify["testEnabled"].toBool());
    sheet.setShowCompatibility(true);
    sheet.setShowManual(true);
    sheet.back();
    sheet.setUpSelected();
    EXPECT_FALSE(sheet.showCompatibility());
    EXPECT_FALSE(sheet.showManual());
}

TEST_F(IntegrationViews, ClaudeCodeRegistration) {
    signInAndRegister();
    Sheet sheet(*services, false, EntryID::claudeCode);
    sheet.appeared();
    scheduler.advance(1s);
    EXPECT_EQ(rowsText(sheet.setup()["mcp"].toMap()["actions"].toList()), "button:Add to Claude Code\n");
    sheet.setServerAlias("claude-code", " vantorel ");
    EXPECT_EQ(sheet.serverAlias(Client::claudeCode), " vantorel ");  // the field keeps what was typed
    sheet.perform("addClaude");
    EXPECT_EQ(sheet.message(), "The Vantorel registration was saved on this computer.");
    EXPECT_FALSE(sheet.hasError());
    const auto written = nlohmann::json::parse(std::ifstream(claudeJson()));
    EXPECT_EQ(written["mcpServers"]["vantorel"]["url"], E);
    EXPECT_EQ(written["mcpServers"]["vantorel"]["type"], "http");
    const auto actions = rowsText(sheet.setup()["mcp"].toMap()["actions"].toList());
    EXPECT_NE(actions.find("authenticate vantorel."), std::string::npos) << actions;
    EXPECT_NE(actions.find("button:Open Claude\n"), std::string::npos);
    EXPECT_NE(actions.find("destructive:Remove local MCP server\n"), std::string::npos);
    EXPECT_EQ(sheet.setup()["mcp"].toMap()["status"].toString(), "Registered on this computer");

    // Another server under the name: refused with its text.
    std::ofstream(claudeJson()) << R"({"mcpServers":{"other":{"type":"http","url":"https://elsewhere.example/mcp"}}})";
    sheet.setServerAlias("claude-code", "other");
    sheet.perform("addClaude");
    EXPECT_EQ(sheet.error(), "That server name is already in use for a different MCP server. Use a different name.");
    EXPECT_FALSE(sheet.hasMessage());
    sheet.setServerAlias("claude-code", "-x");
    sheet.perform("addClaude");
    EXPECT_EQ(sheet.error(), "Use a server name with up to 64 letters, numbers, hyphens or underscores.");

    // A good write whose read-back fails still counts as done; the list stays as it was.
    sheet.setServerAlias("claude-code", "fresh");
    const auto before = sheet.registeredClaudeServers();
    integrations.failRegistrationReads = true;
    sheet.perform("addClaude");
    EXPECT_FALSE(sheet.hasError()) << sheet.error().toStdString();
    EXPECT_EQ(sheet.message(), "The Vantorel registration was saved on this computer.");
    EXPECT_EQ(sheet.registeredClaudeServers(), before);
    EXPECT_TRUE(nlohmann::json::parse(std::ifstream(claudeJson()))["mcpServers"].contains("fresh"));

    // Removal through the dialog.
    integrations.failRegistrationReads = false;
    sheet.updateLocalEvidence();
    sheet.perform("removeClaude");
    ASSERT_TRUE(sheet.pendingRemoval());
    EXPECT_EQ(sheet.removalView()["label"].toString(), "Remove local MCP server");
    EXPECT_NE(sheet.removalView()["detail"].toString().indexOf("fresh"), -1);
    sheet.confirmRemoval();
    EXPECT_EQ(sheet.message(), "The local server was removed.");
    EXPECT_FALSE(nlohmann::json::parse(std::ifstream(claudeJson()))["mcpServers"].contains("fresh"));
}

TEST_F(IntegrationViews, AntigravityPluginInstallConflictAndRemoval) {
    signInAndRegister();
    Sheet sheet(*services, false, EntryID::antigravity);
    sheet.appeared();
    scheduler.advance(1s);
    EXPECT_NE(rowsText(sheet.setup()["mcp"].toMap()["actions"].toList()).find("button:Install Vantorel plugin"),
              std::string::npos);
    sheet.perform("installAntigravity");
    ASSERT_FALSE(sheet.hasError()) << sheet.error().toStdString();
    EXPECT_EQ(sheet.message(), "Plugin installed. Open Antigravity to authorize Vantorel.");
    EXPECT_TRUE(sheet.antigravityInstalled());
    EXPECT_EQ(sheet.setup()["mcp"].toMap()["status"].toString(), "Registered on this computer");
    const auto actions = rowsText(sheet.setup()["mcp"].toMap()["actions"].toList());
    EXPECT_NE(actions.find("Find Vantorel in Antigravity"), std::string::npos) << actions;
    EXPECT_NE(actions.find("destructive:Remove Vantorel plugin"), std::string::npos);

    sheet.perform("removeAntigravity");
    sheet.cancelRemoval();  // cancelling changes nothing
    EXPECT_TRUE(sheet.antigravityInstalled());
    EXPECT_EQ(sheet.message(), "Plugin installed. Open Antigravity to authorize Vantorel.");
    sheet.perform("removeAntigravity");
    sheet.confirmRemoval();
    EXPECT_EQ(sheet.message(), "The Vantorel plugin was removed.");
    EXPECT_FALSE(sheet.antigravityInstalled());

    // A folder this system did not put there.
    const auto folder = integrations.antigravityPlugin().pluginFolder();
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "plugin.json") << "{}";
    sheet.perform("installAntigravity");
    EXPECT_EQ(sheet.error(),
              "A different Vantorel plugin is already installed. Review it in Antigravity before installing this copy.");
    EXPECT_FALSE(sheet.hasMessage());
}

TEST_F(IntegrationViews, HooksSectionFollowsInstallationsAliasAndEvidence) {
    signInAndRegister();
    integrations.answers.push_back({1s, statesWith({{EntryID::codex, stateOf(MCP::notConnected, Evidence::Hooks::of(Kind::manual))}})});
    Sheet sheet(*services, false, EntryID::codex);
    sheet.appeared();
    scheduler.advance(1s);
    auto hooks = sheet.setup()["hooks"].toMap();
    EXPECT_EQ(hooks["status"].toString(), "Custom hooks");
    auto rows = rowsText(hooks["rows"].toList());
    EXPECT_NE(rows.find("An earlier Vantorel hook setup is present."), std::string::npos) << rows;
    EXPECT_NE(rows.find("button:Install hooks\n"), std::string::npos);

    sheet.perform("installHooks");
    ASSERT_FALSE(sheet.hasError()) << sheet.error().toStdString();
    rows = rowsText(sheet.setup()["hooks"].toMap()["rows"].toList());
    EXPECT_NE(rows.find("text:Hooks send events to vantorel.\n"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("Update hook server"), std::string::npos);
    sheet.setServerAlias("codex", "other");
    rows = rowsText(sheet.setup()["hooks"].toMap()["rows"].toList());
    EXPECT_NE(rows.find("button:Update hook server\n"), std::string::npos) << rows;  // enabled for Codex

    // Claude Code: the update waits for the name's registration; signals by evidence.
    ASSERT_TRUE(integrations.configuration().install(Client::claudeCode, "dev-1", "vantorel"));
    integrations.answers.push_back({1s, statesWith({{EntryID::claudeCode, stateOf(MCP::notConnected, Evidence::Hooks::of(Kind::installed))}})});
    sheet.startSetup(EntryID::claudeCode);
    scheduler.advance(1s);
    hooks = sheet.setup()["hooks"].toMap();
    EXPECT_EQ(hooks["status"].toString(), "Installed");
    rows = rowsText(hooks["rows"].toList());
    EXPECT_NE(rows.find("text:Waiting for first signal\n"), std::string::npos) << rows;
    sheet.setServerAlias("claude-code", "second");
    rows = rowsText(sheet.setup()["hooks"].toMap()["rows"].toList());
    EXPECT_NE(rows.find("button:Update hook server(disabled)\n"), std::string::npos) << rows;
    sheet.perform("addClaude");
    rows = rowsText(sheet.setup()["hooks"].toMap()["rows"].toList());
    EXPECT_NE(rows.find("button:Update hook server\n"), std::string::npos) << rows;
    scheduler.advance(1s);  // the registration's own refresh

    const std::int64_t at = 1'780'000'000'000;
    integrations.answers.push_back({1s, statesWith({{EntryID::claudeCode, stateOf(MCP::connected, Evidence::Hooks::verified(at))}})});
    sheet.perform("testConnection");
    scheduler.advance(1s);
    hooks = sheet.setup()["hooks"].toMap();
    EXPECT_EQ(hooks["status"].toString(), "Tracking active");
    EXPECT_TRUE(hooks["positive"].toBool());
    rows = rowsText(hooks["rows"].toList());
    EXPECT_NE(rows.find("text:Last signal " + rules::formatSignalTime(at, "en") + "\n"), std::string::npos) << rows;
    EXPECT_NE(rules::formatSignalTime(at, "en").find("2026"), std::string::npos);
    EXPECT_EQ(sheet.setup()["mcp"].toMap()["status"].toString(), "Connected");
    EXPECT_TRUE(sheet.setup()["mcp"].toMap()["positive"].toBool());
}

TEST_F(IntegrationViews, RemovalsReportTheirFailures) {
    signInAndRegister();
    Sheet sheet(*services, false, EntryID::cursor);
    sheet.appeared();
    scheduler.advance(1s);
    sheet.perform("testConnection");
    sheet.removeIntegration({Sheet::Removal::Kind::hooks, {}});  // no hook client: nothing at all
    EXPECT_FALSE(sheet.hasMessage() || sheet.hasError());
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".codex"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".claude"));

    // Removing a plugin folder this system did not put there.
    const auto folder = integrations.antigravityPlugin().pluginFolder();
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "plugin.json") << "{}";
    sheet.removeIntegration({Sheet::Removal::Kind::antigravity, {}});
    EXPECT_EQ(sheet.error(),
              "A different Vantorel plugin is already installed. Review it in Antigravity before installing this copy.");
    EXPECT_TRUE(std::filesystem::exists(folder / "plugin.json"));

    // Unreadable settings.
    std::filesystem::create_directories(home.path() / ".claude");
    std::ofstream(home.path() / ".claude/settings.json") << "[1,2]";
    Sheet invalid(*services, false, EntryID::claudeCode);
    invalid.appeared();
    invalid.removeIntegration({Sheet::Removal::Kind::hooks, {}});
    EXPECT_EQ(invalid.error(), "Vantorel could not read this client’s configuration. Review its settings and try again.");
}

TEST_F(IntegrationViews, CopiesConfirmOnlyAcceptedWrites) {
    signInAndRegister();
    Sheet sheet(*services, false, EntryID::codex);
    sheet.appeared();
    sheet.copy("endpoint");
    EXPECT_EQ(port.clipboard.toStdString(), E);
    EXPECT_EQ(sheet.message(), "MCP URL copied.");
    port.clipboardAccepts = false;
    sheet.copy("snippet");  // refused: the old clipboard and message stay
    EXPECT_EQ(port.clipboard.toStdString(), E);
    EXPECT_EQ(sheet.message(), "MCP URL copied.");
    port.clipboardAccepts = true;
    sheet.setServerAlias("codex", "  -bad");
    sheet.copy("snippet");
    EXPECT_EQ(sheet.message(), "Setup copied.");
    EXPECT_EQ(port.clipboard.toStdString(),
              "codex mcp add vantorel --url " + E + "\ncodex mcp login vantorel --scopes devices:read");
    sheet.copy("codexConfig");
    EXPECT_EQ(port.clipboard.toStdString(), "[mcp_servers.vantorel]\nurl = \"" + E + "\"");
    sheet.back();
    EXPECT_FALSE(sheet.hasMessage() || sheet.hasError());
    EXPECT_EQ(sheet.selectedId(), "codex");
}

TEST_F(IntegrationViews, OpenersUseTheCatalogueOrHttpsOnly) {
    signInAndRegister();
    Sheet sheet(*services, false, EntryID::codex);
    sheet.appeared();
    sheet.perform("open");  // not installed: its download page
    ASSERT_EQ(integrations.launched.size(), 1u);
    EXPECT_TRUE(integrations.launched[0].ends_with(".desktop"));
    ASSERT_EQ(integrations.opened.size(), 1u);
    EXPECT_TRUE(integrations.opened[0].starts_with("https://"));
    integrations.installedApps.insert(integrations.launched[0]);
    sheet.perform("open");
    EXPECT_EQ(integrations.opened.size(), 1u);
    sheet.startSetup(EntryID::gemini);  // nothing to open at all
    EXPECT_EQ(rowsText(sheet.setup()["mcp"].toMap()["actions"].toList()), "");
    sheet.perform("open");
    EXPECT_EQ(integrations.opened.size(), 1u);
    sheet.startSetup(EntryID::cursor);
    sheet.perform("openCursor");
    EXPECT_TRUE(integrations.opened.back().starts_with("cursor://"));
    sheet.perform("openDocumentation");
    EXPECT_TRUE(integrations.opened.back().ends_with("/en/agents/"));
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    sheet.perform("openDocumentation");
    EXPECT_TRUE(integrations.opened.back().ends_with("/es/agents/"));
    sheet.startSetup(EntryID::claude);
    const auto rows = rowsText(sheet.setup()["mcp"].toMap()["actions"].toList());
    EXPECT_NE(rows.find("Configurar Claude Code"), std::string::npos) << rows;
    sheet.perform("setUpClaudeCode");
    EXPECT_EQ(sheet.selectedId(), "claudeCode");
}

// ---- the monitoring section ----

TEST_F(IntegrationViews, MonitoringLinesAndPills) {
    AgentMonitoringModel monitoring(*services);
    monitoring.appeared();
    EXPECT_EQ(monitoring.line(), "Sign in and register this computer to set up agent monitoring.");
    monitoring.addAgent();
    EXPECT_EQ(monitoring.sheetIdentity(), "catalog");
    monitoring.sheetDismissed();

    integrations.answers.push_back({1s, statesWith({})});
    signInAndRegister();
    EXPECT_EQ(monitoring.line(), "Checking agent connections…");
    scheduler.advance(1s);
    EXPECT_EQ(monitoring.line(), "Agent connections are unavailable.");

    // The owner state was read and nothing is connected.
    Evidence::States nothing = statesWith({});
    for (auto& [id, s] : nothing) s.mcp = MCP::notConnected;
    integrations.answers.push_back({1s, nothing});
    monitoring.applicationBecameActive();
    EXPECT_EQ(monitoring.line(), "Agent connections are unavailable.");  // the old result stays meanwhile
    scheduler.advance(1s);
    auto pills = monitoring.pills();
    ASSERT_EQ(pills.size(), 2);
    EXPECT_EQ(pills[0].toMap()["id"].toString(), "codex");
    EXPECT_EQ(pills[1].toMap()["id"].toString(), "claudeCode");
    EXPECT_FALSE(pills[0].toMap()["connected"].toBool());
    EXPECT_EQ(pills[0].toMap()["tooltip"].toString(), "Codex · Not connected");
    EXPECT_TRUE(monitoring.line().isEmpty());
    monitoring.openPill("claudeCode");
    EXPECT_EQ(monitoring.sheetIdentity(), "setup-claudeCode");

    // Activation with the sheet open: no reload; closing it: one.
    const auto calls = integrations.calls.size();
    monitoring.applicationBecameActive();
    EXPECT_EQ(integrations.calls.size(), calls);
    Evidence::State custom = stateOf(MCP::notConnected);
    custom.unlistedClients = {"mystery-agent"};
    integrations.answers.push_back({1s, statesWith({{EntryID::custom, custom}})});
    monitoring.sheetDismissed();
    EXPECT_EQ(integrations.calls.size(), calls + 1);
    scheduler.advance(1s);
    pills = monitoring.pills();
    ASSERT_EQ(pills.size(), 1);
    EXPECT_EQ(pills[0].toMap()["kind"].toString(), "unlisted");
    EXPECT_EQ(pills[0].toMap()["name"].toString(), "mystery-agent");
    EXPECT_TRUE(pills[0].toMap()["connected"].toBool());
    monitoring.openConnections();
    EXPECT_EQ(integrations.opened.back(), integrations::AgentIntegrationCatalog::connectionsURL());
}

TEST_F(IntegrationViews, MonitoringDropsAnAnswerAfterSignOut) {
    signInAndRegister();
    integrations.answers.push_back({5s, statesWith({{EntryID::codex, stateOf(MCP::connected)}})});
    AgentMonitoringModel monitoring(*services);
    monitoring.appeared();
    ASSERT_EQ(integrations.calls.size(), 1u);
    state->setIsSignedIn(false);
    scheduler.advance(5s);
    EXPECT_EQ(monitoring.deviceSnapshot(), nullptr);
    EXPECT_TRUE(monitoring.pills().isEmpty());
    EXPECT_EQ(monitoring.line(), "Sign in and register this computer to set up agent monitoring.");
    // Another account signs in before an answer for the first one arrives.
    integrations.answers.push_back({5s, statesWith({{EntryID::codex, stateOf(MCP::connected)}})});
    state->setIsSignedIn(true);
    integrations.auth->signInAs("owner-2");
    scheduler.advance(5s);
    EXPECT_TRUE(monitoring.pills().isEmpty());
}

// A "-template" image is a monochrome drawing shown in the colour asked for; any other image keeps
// its own colours, whatever colour is asked for.
TEST(AgentIntegrationIcons, TemplateImagesTakeTheTintOthersKeepTheirColours) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Left half one colour, right half another, on a transparent square with a transparent border.
    const QByteArray svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='20' viewBox='0 0 20 20'>"
        "<rect x='4' y='4' width='6' height='12' fill='#000000'/>"
        "<rect x='10' y='4' width='6' height='12' fill='#2060C0'/></svg>";
    for (const char* name : {"client-template", "client", "client-templates"}) {
        QFile file(folder.path() + u'/' + QLatin1String(name) + QStringLiteral(".svg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(svg);
    }
    const NamedImages images(folder.path());
    AssetImageProvider provider(images);
    const QColor tint(0xAD, 0xC6, 0xFF);
    const auto px = [](const QImage& image, int x, int y) { return image.pixelColor(x, y); };

    struct Case {
        const char* name;
        bool tinted;
    };
    for (const auto& c : {Case{"client-template", true}, Case{"client", false}, Case{"client-templates", false}}) {
        SCOPED_TRACE(c.name);
        const QString name = QLatin1String(c.name);
        EXPECT_EQ(NamedImages::isTemplate(name), c.tinted);
        // Templates go through the provider so that the view can pass its colour.
        const QString url = images.url(name);
        EXPECT_EQ(url.startsWith(QLatin1String("image://asset/")), c.tinted) << url.toStdString();
        QSize size;
        const QImage image =
            provider.requestImage(name + QStringLiteral("?color=%23adc6ff"), &size, QSize(40, 40)).convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(size, QSize(40, 40));
        // The transparent border stays transparent either way.
        EXPECT_EQ(px(image, 2, 2).alpha(), 0);
        const QColor left = px(image, 12, 20), right = px(image, 28, 20);
        EXPECT_EQ(left.alpha(), 255);
        EXPECT_EQ(right.alpha(), 255);
        if (c.tinted) {
            EXPECT_EQ(left.rgb(), tint.rgb());
            EXPECT_EQ(right.rgb(), tint.rgb());
        } else {
            EXPECT_EQ(left.rgb(), QColor(Qt::black).rgb());
            EXPECT_EQ(right.rgb(), QColor(0x20, 0x60, 0xC0).rgb());
        }
    }
    // A missing image, or a name reaching out of the folder, draws nothing.
    for (const char* id : {"nothing-template?color=%23ffffff", "../client-template?color=%23ffffff"}) {
        EXPECT_TRUE(provider.requestImage(QLatin1String(id), nullptr, QSize(40, 40)).isNull()) << id;
    }
}

}  // namespace
}  // namespace vantorel::ui
