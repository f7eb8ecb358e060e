#pragma once
// AgentIntegrationCatalog: the fixed list of the outside AI clients the owner can connect to the
// product's MCP service, with what the rest of the agent needs to know of each (names, symbol,
// hook client, kind of MCP setup, desktop application, links, and the names under which it shows
// up among the owner's MCP connections). Pure data: no state, no input or output.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "integrations/agent_hook_configuration.h"

namespace vantorel::integrations {

class AgentIntegrationCatalog {
public:
    struct Entry {
        enum class ID { codex, chatGPT, claudeCode, claude, cursor, antigravity, copilot, gemini, custom };
        enum class MCPSetup { clientSettings, localRegistration, antigravityPlugin, manual };

        ID id;
        std::optional<std::string> name;
        std::optional<std::string> publisher;
        std::string systemImage;
        std::optional<AgentHookConfiguration::Client> hookClient;
        MCPSetup mcpSetup;
        std::optional<std::string> appBundleID;
        std::optional<std::string> downloadURL;
        std::optional<std::string> hookReference;
        std::optional<std::string> mobileReference;
        std::optional<std::string> mcpReference;
        std::optional<std::string> mcpUIReference;
        // Lower-case names under which the client appears among the owner's MCP connections.
        std::set<std::string> clientNames;

        // "agent-" + the id's raw value; "agent-claudeCode" for claude, "mcp-logo" for custom.
        std::string iconAssetName() const;
        // The entry's own id when it has a mobile reference.
        std::optional<ID> mobileProfile() const;
    };

    AgentIntegrationCatalog() = delete;

    // The nine entries, always in this order: codex, chatGPT, claudeCode, claude, cursor,
    // antigravity, copilot, gemini, custom.
    static std::span<const Entry> entries();
    static const Entry& entry(Entry::ID id);
    // The web application's page that lists the owner's MCP connections.
    static std::string connectionsURL();
    // "vscode:mcp/install?" (or "vscode-insiders:...") and the percent-encoded JSON object
    // {"name": "vantorel", "type": "http", "url": <the MCP endpoint>}; none when it cannot be made.
    static std::optional<std::string> vsCodeInstallURL(bool insiders);
};

// The id's raw value ("codex", "chatGPT", ...), and the id of exactly one of those texts.
std::string_view rawValue(AgentIntegrationCatalog::Entry::ID id);
std::optional<AgentIntegrationCatalog::Entry::ID> entryID(std::string_view rawValue);

}  // namespace vantorel::integrations
