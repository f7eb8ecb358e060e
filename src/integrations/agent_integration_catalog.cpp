#include "integrations/agent_integration_catalog.h"

#include <array>

#include "core/json.h"
#include "integrations/mcp_service.h"

namespace vantorel::integrations {

using Entry = AgentIntegrationCatalog::Entry;
using ID = Entry::ID;
using MCPSetup = Entry::MCPSetup;
using Client = AgentHookConfiguration::Client;

namespace {

// The clients' own sites.
constexpr std::string_view kChatGPT = "https://chatgpt.com";
constexpr std::string_view kCodexDocs = "https://developers.openai.com/codex";
constexpr std::string_view kOpenAIDevelopers = "https://developers.openai.com";
constexpr std::string_view kOpenAIHelp = "https://help.openai.com";
constexpr std::string_view kClaudeSite = "https://claude.com";
constexpr std::string_view kClaudeCodeDocs = "https://code.claude.com";
constexpr std::string_view kClaudeApp = "https://claude.ai";
constexpr std::string_view kClaudeSupport = "https://support.claude.com";
constexpr std::string_view kCursor = "https://cursor.com";
constexpr std::string_view kAntigravity = "https://antigravity.google";
constexpr std::string_view kGitHubDocs = "https://docs.github.com";
constexpr std::string_view kVSCodeDocs = "https://code.visualstudio.com";
constexpr std::string_view kGeminiCLIDocs = "https://geminicli.com";
// The name under which the Claude web application reports itself.
constexpr std::string_view kClaudeWebClientName = "claude.ai";

std::string link(std::string_view site, std::string_view path = "") { return std::string(site) + std::string(path); }

std::array<Entry, 9> makeEntries() {
    const std::string claudeInteractive = link(kClaudeSite, "/resources/articles/interactive-tools-in-claude");
    const std::string chatGPTUI = link(kOpenAIDevelopers, "/plugins/build/chatgpt-ui");
    return {{
        {ID::codex, "Codex", "OpenAI", "terminal", Client::codex, MCPSetup::clientSettings, "com.openai.codex",
         link(kChatGPT, "/codex"), link(kCodexDocs, "/docs/hooks"), link(kCodexDocs, "/docs/remote-connections"),
         link(kCodexDocs, "/docs/extend/mcp"), chatGPTUI, {"codex", "codex cli", "codex desktop"}},
        {ID::chatGPT, "ChatGPT", "OpenAI", "bubble.left", std::nullopt, MCPSetup::manual, std::nullopt,
         link(kChatGPT), std::nullopt, link(kOpenAIHelp, "/en/articles/20001256-plugins-in-chatgpt"),
         link(kOpenAIHelp, "/en/articles/12584461-connecting-custom-mcp-servers-in-chatgpt"), chatGPTUI,
         {"chatgpt"}},
        {ID::claudeCode, "Claude Code", "Anthropic", "chevron.left.forwardslash.chevron.right", Client::claudeCode,
         MCPSetup::localRegistration, "com.anthropic.claudefordesktop", link(kClaudeSite, "/download"),
         link(kClaudeCodeDocs, "/docs/en/hooks"), link(kClaudeCodeDocs, "/docs/en/remote-control"),
         link(kClaudeCodeDocs, "/docs/en/mcp"), claudeInteractive,
         {"claude code", "claude-code", "claude cli", "claude-cli"}},
        {ID::claude, "Claude", "Anthropic", "bubble.left", std::nullopt, MCPSetup::manual,
         "com.anthropic.claudefordesktop", link(kClaudeApp), std::nullopt,
         link(kClaudeSupport, "/en/articles/11176164-use-connectors-to-extend-claude-s-capabilities"),
         link(kClaudeSupport, "/en/articles/11175166-get-started-with-custom-connectors-using-remote-mcp"),
         claudeInteractive, {"claude", "claude desktop", std::string(kClaudeWebClientName)}},
        {ID::cursor, "Cursor", "Cursor", "cursorarrow", std::nullopt, MCPSetup::manual,
         "com.todesktop.230313mzl4w4u92", link(kCursor, "/download"), link(kCursor, "/docs/hooks"),
         link(kCursor, "/docs/cloud-agent/mobile"), link(kCursor, "/docs/mcp"),
         link(kCursor, "/help/customization/mcp"), {"cursor", "cursor cli", "cursor ide"}},
        {ID::antigravity, "Antigravity", "Google", "sparkle", std::nullopt, MCPSetup::antigravityPlugin,
         "com.google.antigravity", link(kAntigravity, "/download"), link(kAntigravity, "/docs/hooks/"),
         link(kAntigravity, "/docs/remote-control/"), link(kAntigravity, "/docs/mcp/"),
         link(kAntigravity, "/docs/mcp-apps/"),
         {"antigravity", "google antigravity", "antigravity app", "antigravity ide", "antigravity cli"}},
        {ID::copilot, "GitHub Copilot", "GitHub", "chevron.left.forwardslash.chevron.right", std::nullopt,
         MCPSetup::manual, std::nullopt, std::nullopt, link(kGitHubDocs, "/en/copilot/concepts/customizations/hooks"),
         link(kGitHubDocs, "/en/copilot/how-tos/copilot-cli/use-copilot-cli/steer-remotely"),
         link(kGitHubDocs, "/en/copilot/how-tos/copilot-cli/customize-copilot/add-mcp-servers"),
         link(kVSCodeDocs, "/docs/agents/reference/mcp-configuration"),
         {"github copilot", "github copilot cli", "copilot cli", "github copilot for vs code", "vs code", "vscode",
          "vs code insiders", "visual studio code", "visual studio code - insiders"}},
        {ID::gemini, "Gemini CLI", "Google", "sparkle", std::nullopt, MCPSetup::manual, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, link(kGeminiCLIDocs, "/docs/tools/mcp-server/"), std::nullopt,
         {"gemini cli", "gemini-cli"}},
        {ID::custom, std::nullopt, std::nullopt, "puzzlepiece.extension", std::nullopt, MCPSetup::manual,
         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
    }};
}

constexpr std::array<std::string_view, 9> kRawValues{"codex", "chatGPT", "claudeCode", "claude", "cursor",
                                                     "antigravity", "copilot", "gemini", "custom"};

}  // namespace

std::string_view rawValue(ID id) { return kRawValues[static_cast<std::size_t>(id)]; }

std::optional<ID> entryID(std::string_view raw) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i) {
        if (kRawValues[i] == raw) return static_cast<ID>(i);
    }
    return std::nullopt;
}

std::string Entry::iconAssetName() const {
    if (id == ID::claude) return "agent-claudeCode";
    if (id == ID::custom) return "mcp-logo";
    return "agent-" + std::string(rawValue(id));
}

std::optional<ID> Entry::mobileProfile() const {
    if (mobileReference) return id;
    return std::nullopt;
}

std::span<const Entry> AgentIntegrationCatalog::entries() {
    static const std::array<Entry, 9> all = makeEntries();
    return all;
}

const Entry& AgentIntegrationCatalog::entry(ID id) { return entries()[static_cast<std::size_t>(id)]; }

std::string AgentIntegrationCatalog::connectionsURL() { return std::string(kMcpConnectionsURL); }

std::optional<std::string> AgentIntegrationCatalog::vsCodeInstallURL(bool insiders) {
    core::json::Writer w;
    w.beginObject();
    w.key("name");
    w.string(kDefaultServerAlias);
    w.key("type");
    w.string("http");
    w.key("url");
    w.string(kMcpEndpointURL);
    w.endObject();
    auto json = std::move(w).result();
    if (!json) return std::nullopt;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = insiders ? "vscode-insiders:mcp/install?" : "vscode:mcp/install?";
    for (const unsigned char c : *json) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain) {
            url += char(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0xF];
        }
    }
    return url;
}

}  // namespace vantorel::integrations
