// The product's MCP service in Claude Code's ".claude.json": listed, added and removed under an
// alias, never touching an entry that points elsewhere.
#include "integrations/agent_hook_configuration.h"
#include "integrations/mcp_service.h"

namespace vantorel::integrations {

namespace fs = std::filesystem;
using core::json::Node;
using Error = AgentHookConfiguration::Error;
using Failure = AgentHookConfiguration::Failure;

namespace {

Node productEntry() {
    Node oauth = Node::emptyObject();
    oauth["scopes"] = "devices:read";
    Node entry = Node::emptyObject();
    entry["type"] = "http";
    entry["url"] = kMcpEndpointURL;
    entry["oauth"] = std::move(oauth);
    return entry;
}

}  // namespace

fs::path AgentHookConfiguration::claudeRegistrationURL() const {
    const auto it = environment.find("CLAUDE_CONFIG_DIR");
    if (it != environment.end() && !it->second.empty() && it->second.front() == '/')
        return fs::path(it->second) / ".claude.json";
    return home / ".claude.json";
}

bool AgentHookConfiguration::isVantorelClaudeServer(const Node& entry) {
    if (!entry.isObject()) return false;
    const Node* type = entry.find("type");
    const Node* url = entry.find("url");
    if (!type || !type->isString() || !url || !url->isString()) return false;
    return (type->string() == "http" || type->string() == "streamable-http") && url->string() == kMcpEndpointURL;
}

AgentHookConfiguration::Result<std::set<std::string>> AgentHookConfiguration::registeredClaudeConnections() const {
    auto root = settingsRoot(claudeRegistrationURL());
    if (!root) return core::unexpected(root.error());
    auto servers = mcpServers(*root);
    if (!servers) return core::unexpected(servers.error());
    std::set<std::string> aliases;
    for (const auto& [alias, entry] : *servers) {
        if (isVantorelClaudeServer(entry)) aliases.insert(alias);
    }
    return aliases;
}

AgentHookConfiguration::Result<void> AgentHookConfiguration::addClaudeConnection(std::string_view server) const {
    if (!isValidServerAlias(server)) return core::unexpected(Error::of(Failure::invalidServer));
    return update(claudeRegistrationURL(), [&](Node& root) -> Result<void> {
        auto servers = mcpServers(root);
        if (!servers) return core::unexpected(servers.error());
        if (const auto it = servers->find(server); it != servers->end()) {
            if (isVantorelClaudeServer(it->second)) return {};
            return core::unexpected(Error::of(Failure::serverConflict));
        }
        servers->emplace(std::string(server), productEntry());
        root["mcpServers"] = Node(std::move(*servers));
        return {};
    });
}

AgentHookConfiguration::Result<void> AgentHookConfiguration::removeClaudeConnection(std::string_view server) const {
    if (!isValidServerAlias(server)) return core::unexpected(Error::of(Failure::invalidServer));
    return update(claudeRegistrationURL(), [&](Node& root) -> Result<void> {
        auto servers = mcpServers(root);
        if (!servers) return core::unexpected(servers.error());
        const auto it = servers->find(server);
        if (it == servers->end()) return {};
        if (!isVantorelClaudeServer(it->second)) return core::unexpected(Error::of(Failure::serverConflict));
        servers->erase(it);
        // An emptied section stays as an empty object.
        root["mcpServers"] = Node(std::move(*servers));
        return {};
    });
}

}  // namespace vantorel::integrations
