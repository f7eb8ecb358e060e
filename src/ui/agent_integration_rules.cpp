#include "ui/agent_integration_rules.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QByteArray>
#include <initializer_list>
#include <memory>

#include "integrations/mcp_service.h"
#include "ui/openers.h"

namespace vantorel::ui::agent_integrations {

using integrations::kDefaultServerAlias;
using integrations::kMcpEndpointURL;

namespace {

// Concatenation without temporaries (GCC 12 warns falsely on chains of `+`).
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto part : parts) out.append(part);
    return out;
}

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// {"mcpServers":{"vantorel":{"<member>":"<endpoint>"}}}, slashes as they are.
std::string serverJSON(std::string_view member) {
    return join({R"({"mcpServers":{"vantorel":{")", member, R"(":")", kMcpEndpointURL, R"("}}})"});
}

}  // namespace

std::string selectedAlias(const std::optional<std::string>& typed) {
    const std::string_view text = typed ? std::string_view(*typed) : kDefaultServerAlias;
    std::size_t begin = 0, end = text.size();
    while (begin < end && isWhite(text[begin])) ++begin;
    while (end > begin && isWhite(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string snippetAlias(const std::optional<std::string>& typed) {
    std::string alias = selectedAlias(typed);
    if (!integrations::isValidServerAlias(alias)) return std::string(kDefaultServerAlias);
    return alias;
}

std::optional<std::string> manualSnippet(EntryID id, std::string_view codexAlias, std::string_view claudeAlias) {
    const std::string_view endpoint = kMcpEndpointURL;
    switch (id) {
    case EntryID::codex:
        return join({"codex mcp add ", codexAlias, " --url ", endpoint, "\ncodex mcp login ", codexAlias,
                     " --scopes devices:read"});
    case EntryID::claudeCode:
        return join({"claude mcp add --transport http --scope user ", claudeAlias, " ", endpoint});
    case EntryID::cursor:
    case EntryID::custom:
        return serverJSON("url");
    case EntryID::antigravity:
        return serverJSON("serverUrl");
    case EntryID::copilot:
        return join({"copilot mcp add --transport http vantorel ", endpoint});
    case EntryID::gemini:
        return join({"gemini mcp add --transport http --scope user vantorel ", endpoint});
    case EntryID::chatGPT:
    case EntryID::claude:
        return std::nullopt;
    }
    return std::nullopt;
}

std::string codexConfigEntry(std::string_view alias) {
    return join({"[mcp_servers.", alias, "]\nurl = \"", kMcpEndpointURL, "\""});
}

std::optional<std::string> cursorInstallURL() {
    // The platform encoder's compact form, each "/" escaped.
    std::string json = R"({"url":")";
    for (const char c : kMcpEndpointURL) {
        if (c == '/') json += '\\';
        if (c == '"' || c == '\\') json += '\\';
        json += c;
    }
    json += "\"}";
    const QByteArray base64 = QByteArray(json.data(), qsizetype(json.size())).toBase64();
    return join({"cursor://anysphere.cursor-deeplink/mcp/install?name=vantorel&config=",
                 percentEncoded(std::string_view(base64.constData(), std::size_t(base64.size())))});
}

std::string documentationURL(std::string_view language) {
    return join({kProductSite, "/", language == "es" ? "es" : "en", "/agents/"});
}

Status mcpStatus(const McpFacts& f) {
    using MCP = Evidence::MCP;
    using Hooks = Evidence::Hooks::Kind;
    if (f.id == EntryID::custom) return {"agent_integrations.check_in_web_app", false};
    if (f.id == EntryID::antigravity && f.evidence && f.evidence->hooks.kind == Hooks::disabled)
        return {"agent_integrations.hooks_disabled", false};
    if (f.evidence && f.evidence->mcp == MCP::connected) return {"agent_integrations.linked", true};
    if (f.setup == Entry::MCPSetup::localRegistration && f.claudeAliasRegistered)
        return {"agent_integrations.registered_locally", false};
    if (f.id == EntryID::antigravity && f.antigravityInstalled) return {"agent_integrations.registered_locally", false};
    if (!f.evidence) return {"agent_integrations.unavailable", false};
    if (f.evidence->mcp == MCP::notConnected) return {"agent_integrations.not_linked", false};
    return {"agent_integrations.unavailable", false};
}

Status hookStatus(const Evidence::State* evidence) {
    using Kind = Evidence::Hooks::Kind;
    if (!evidence) return {"agent_integrations.unavailable", false};
    switch (evidence->hooks.kind) {
    case Kind::verified: return {"agent_hooks.active", true};
    case Kind::unsupported: return {"agent_integrations.no_installer", false};
    case Kind::notConfigured:
    case Kind::incomplete: return {"agent_integrations.not_configured", false};
    case Kind::manual: return {"agent_integrations.hooks_manual", false};
    case Kind::disabled: return {"agent_integrations.hooks_disabled", false};
    case Kind::installed: return {"agent_integrations.hooks_installed", false};
    case Kind::unavailable: return {"agent_integrations.unavailable", false};
    }
    return {"agent_integrations.unavailable", false};
}

std::string failureKey(const integrations::AgentHookConfiguration::Error& error) {
    using F = integrations::AgentHookConfiguration::Failure;
    if (!error.failure) return "agent_hooks.write_failed";
    switch (*error.failure) {
    case F::invalidSettings: return "agent_hooks.invalid_settings";
    case F::configChanged: return "agent_hooks.config_changed";
    case F::hooksDisabled: return "agent_hooks.blocked";
    case F::inlineHooks: return "agent_hooks.inline_hooks";
    case F::serverConflict: return "agent_hooks.server_conflict";
    case F::invalidServer: return "agent_hooks.invalid_server";
    }
    return "agent_hooks.write_failed";
}

std::string failureKey(const integrations::AntigravityPlugin::Error& error) {
    if (error.is(integrations::AntigravityPlugin::Failure::conflictingPlugin))
        return "agent_integrations.antigravity_conflict";
    return "agent_hooks.write_failed";
}

std::string mobileTagKey(const Entry& entry) {
    const auto profile = entry.mobileProfile();
    return join({"agent_integrations.mobile_tag_", profile ? integrations::rawValue(*profile) : "unknown"});
}

std::optional<std::string> entryName(const Entry& entry) { return entry.name; }

PillStatus pillStatus(const Entry& entry, const Evidence::State* state) {
    using MCP = Evidence::MCP;
    if (entry.id == EntryID::antigravity && state && state->hooks.kind == Evidence::Hooks::Kind::disabled)
        return {"agent_integrations.hooks_disabled", false};
    if (!state) return {"agent_integrations.unavailable", false};
    switch (state->mcp) {
    case MCP::connected: return {"agent_integrations.connected", true};
    case MCP::notConnected: return {"agent_integrations.not_linked", false};
    case MCP::unavailable: return {"agent_integrations.unavailable", false};
    }
    return {"agent_integrations.unavailable", false};
}

bool isOpenableLink(std::string_view address) {
    bool known = false;
    for (const std::string_view scheme : {"https://", "cursor://", "vscode:", "vscode-insiders:"})
        known = known || (address.starts_with(scheme) && address.size() > scheme.size());
    if (!known) return false;
    // No white space or control characters: the address is handed over as one argument.
    for (const unsigned char c : address)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

std::string formatSignalTime(std::int64_t millisecondsSince1970, std::string_view language) {
    const icu::Locale locale(language == "es" ? "es" : "en");
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    if (!format) return {};
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millisecondsSince1970), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string sheetRouteIdentity(const std::optional<EntryID>& entry) {
    if (!entry) return "catalog";
    return join({"setup-", integrations::rawValue(*entry)});
}

}  // namespace vantorel::ui::agent_integrations
