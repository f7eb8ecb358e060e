#pragma once
// The pure rules of the agent integration views: the server alias as typed and as used, the
// setup snippets and install links handed to the clients, the section statuses, the failure
// texts, the monitoring pills' status and the links the views may open. No state, no input or
// output; the view models and their tests share them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/agent_hook_configuration.h"
#include "integrations/agent_integration_catalog.h"
#include "integrations/agent_integration_evidence.h"
#include "integrations/antigravity_plugin.h"

namespace vantorel::ui::agent_integrations {

using Entry = integrations::AgentIntegrationCatalog::Entry;
using EntryID = Entry::ID;
using Evidence = integrations::AgentIntegrationEvidence;
using HookClient = integrations::AgentHookConfiguration::Client;

// A status line: the localiser key of its text and whether it reports a working connection.
struct Status {
    std::string key;
    bool positive = false;
    bool operator==(const Status&) const = default;
};

// The alias as used: the typed text ("vantorel" when none was typed) without surrounding white
// space and line breaks.
std::string selectedAlias(const std::optional<std::string>& typed);
// The alias a snippet names: the selected alias when it keeps the alias rule, else "vantorel".
std::string snippetAlias(const std::optional<std::string>& typed);

// The ready-to-paste setup of a client; none for ChatGPT and Claude. Only Codex and Claude Code
// name their alias (already passed through `snippetAlias`).
std::optional<std::string> manualSnippet(EntryID id, std::string_view codexAlias, std::string_view claudeAlias);
// Codex's configuration-file table for the alias.
std::string codexConfigEntry(std::string_view alias);
// Cursor's MCP install deep link; none when it cannot be built.
std::optional<std::string> cursorInstallURL();
// The product's agent documentation in the interface language ("/es/agents/" only for "es").
std::string documentationURL(std::string_view language);

// The MCP Server section's status.
struct McpFacts {
    EntryID id = EntryID::codex;
    Entry::MCPSetup setup = Entry::MCPSetup::manual;
    const Evidence::State* evidence = nullptr;  // none: no evidence for the current context
    bool claudeAliasRegistered = false;
    bool antigravityInstalled = false;
};
Status mcpStatus(const McpFacts& facts);
// The Hooks section's status.
Status hookStatus(const Evidence::State* evidence);

// The localiser key for a settings failure ("agent_hooks.write_failed" for anything that is not
// one of the configuration's own failures).
std::string failureKey(const integrations::AgentHookConfiguration::Error& error);
std::string failureKey(const integrations::AntigravityPlugin::Error& error);

// "agent_integrations.mobile_tag_" and the entry's mobile profile, or "unknown".
std::string mobileTagKey(const Entry& entry);
// The name shown for an entry; none for the custom entry (its text is "agent_integrations.custom").
std::optional<std::string> entryName(const Entry& entry);

// A monitoring pill's status.
struct PillStatus {
    std::string key;
    bool connected = false;
    bool operator==(const PillStatus&) const = default;
};
PillStatus pillStatus(const Entry& entry, const Evidence::State* state);

// Links the views hand to the system: https, and the install schemes of Cursor and VS Code.
bool isOpenableLink(std::string_view address);

// "Last signal" time: the medium date and short time of the language (ICU), in the local zone.
std::string formatSignalTime(std::int64_t millisecondsSince1970, std::string_view language);

// The identity of a monitoring sheet route: "catalog" or "setup-" and the entry's raw id.
std::string sheetRouteIdentity(const std::optional<EntryID>& entry);

}  // namespace vantorel::ui::agent_integrations
