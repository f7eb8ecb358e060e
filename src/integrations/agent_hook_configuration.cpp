// The system's own hooks in Codex's and Claude Code's hooks files: building, recognising,
// classifying, installing and removing them.
#include "integrations/agent_hook_configuration.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/paths.h"
#include "core/text.h"
#include "core/uuid.h"
#include "integrations/mcp_service.h"

extern char** environ;

namespace vantorel::integrations {

namespace fs = std::filesystem;
using core::json::Node;
using Client = AgentHookConfiguration::Client;
using Error = AgentHookConfiguration::Error;
using Failure = AgentHookConfiguration::Failure;
using State = AgentHookConfiguration::State;
using Kind = AgentHookConfiguration::State::Kind;

namespace {

constexpr AgentHookConfiguration::Spec kCodexSpecs[] = {
    {"SessionStart", "session_start", std::nullopt, "^(startup|resume)$"},
    {"UserPromptSubmit", "prompt_submit", "${turn_id}", std::nullopt},
    {"Stop", "stop", "${turn_id}", std::nullopt},
    {"Interrupt", "interrupt", "${turn_id}", std::nullopt},
};
constexpr AgentHookConfiguration::Spec kClaudeCodeSpecs[] = {
    {"UserPromptSubmit", "prompt_submit", "${prompt_id}", std::nullopt},
    {"Stop", "stop", "${prompt_id}", std::nullopt},
    {"StopFailure", "interrupt", "${prompt_id}", std::nullopt},
};
// The earlier form's second accepted timeout.
constexpr std::int64_t kShortTimeout = 2;

bool isText(const Node* node, std::string_view text) { return node && node->isString() && node->string() == text; }

bool isTrue(const Node* node) { return node && node->isBool() && node->boolean(); }

// The client's folder named by an environment variable, counted only as an absolute path.
fs::path clientFolder(const AgentHookConfiguration& c, const char* variable, const char* fallback) {
    const auto it = c.environment.find(variable);
    if (it != c.environment.end() && !it->second.empty() && it->second.front() == '/') return fs::path(it->second);
    return c.home / fallback;
}

bool holdsGroup(const std::vector<Node>& groups, const Node& group) {
    return std::any_of(groups.begin(), groups.end(), [&](const Node& g) { return g == group; });
}

// The group a spec had in the earlier form of the Codex hooks, with either accepted timeout.
std::array<Node, 2> earlierForms(const AgentHookConfiguration::Spec& spec) {
    const std::string_view server = kDefaultServerAlias;
    return {spec.group(server, std::nullopt, std::nullopt, std::nullopt, spec.defaultTimeout()),
            spec.group(server, std::nullopt, std::nullopt, std::nullopt, kShortTimeout)};
}

Node groupsNode(const AgentHookConfiguration::HookGroups& groups) {
    Node::Object out;
    for (const auto& [event, list] : groups) out.emplace(event, Node(Node::Array(list)));
    return Node(std::move(out));
}

}  // namespace

std::string_view AgentHookConfiguration::rawValue(Client client) {
    return client == Client::codex ? "codex" : "claude-code";
}

std::optional<Client> AgentHookConfiguration::client(std::string_view raw) {
    if (raw == "codex") return Client::codex;
    if (raw == "claude-code") return Client::claudeCode;
    return std::nullopt;
}

std::span<const AgentHookConfiguration::Spec> AgentHookConfiguration::specs(Client client) {
    if (client == Client::codex) return kCodexSpecs;
    return kClaudeCodeSpecs;
}

std::int64_t AgentHookConfiguration::Spec::defaultTimeout() const { return name == "Interrupt" ? 2 : 10; }

Node AgentHookConfiguration::Spec::group(std::string_view server, std::optional<Client> client,
                                         std::optional<std::string_view> device, std::optional<std::string_view> setup,
                                         std::optional<std::int64_t> timeout) const {
    Node input = Node::emptyObject();
    input["chatId"] = "${session_id}";
    input["event"] = event;
    if (turn) input["turnId"] = *turn;
    if (device) input["deviceId"] = *device;
    if (client) input["hookClient"] = rawValue(*client);
    if (setup) input["hookSetupId"] = core::asciiLowered(*setup);

    Node hook = Node::emptyObject();
    hook["type"] = "mcp_tool";
    hook["server"] = server;
    hook["tool"] = "agent_sessions_sync";
    hook["input"] = std::move(input);
    hook["timeout"] = Node(timeout.value_or(defaultTimeout()));

    Node out = Node::emptyObject();
    out["hooks"] = Node(Node::Array{std::move(hook)});
    if (matcher) out["matcher"] = *matcher;
    return out;
}

AgentHookConfiguration AgentHookConfiguration::current() {
    AgentHookConfiguration c;
    c.home = core::homeFolder();
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        c.environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return c;
}

fs::path AgentHookConfiguration::url(Client client) const {
    if (client == Client::codex) return clientFolder(*this, "CODEX_HOME", ".codex") / "hooks.json";
    return clientFolder(*this, "CLAUDE_CONFIG_DIR", ".claude") / "settings.json";
}

fs::path AgentHookConfiguration::codexFolder() const { return clientFolder(*this, "CODEX_HOME", ".codex"); }

std::optional<AgentHookConfiguration::Installation> AgentHookConfiguration::owned(const Node& hook, Client client) {
    if (!hook.isObject()) return std::nullopt;
    if (!isText(hook.find("type"), "mcp_tool") || !isText(hook.find("tool"), "agent_sessions_sync")) return std::nullopt;
    const Node* server = hook.find("server");
    const Node* input = hook.find("input");
    if (!server || !server->isString() || !input || !input->isObject()) return std::nullopt;
    for (const auto& [name, value] : input->object()) {
        if (!value.isString()) return std::nullopt;
    }
    if (!isText(input->find("hookClient"), rawValue(client))) return std::nullopt;
    const Node* device = input->find("deviceId");
    const Node* setup = input->find("hookSetupId");
    if (!device || !setup || !core::isUuid(setup->string())) return std::nullopt;
    return Installation{core::canonicalUuidOr(setup->string()), server->string(), device->string()};
}

void AgentHookConfiguration::removeOwned(Client client, HookGroups& groups) {
    for (auto it = groups.begin(); it != groups.end();) {
        std::vector<Node> kept;
        for (const Node& group : it->second) {
            const Node* hooks = group.find("hooks");
            const bool objects = hooks && hooks->isArray() &&
                                 std::all_of(hooks->array().begin(), hooks->array().end(),
                                             [](const Node& h) { return h.isObject(); });
            const bool ours = objects && std::any_of(hooks->array().begin(), hooks->array().end(),
                                                     [&](const Node& h) { return owned(h, client).has_value(); });
            if (!ours) {
                kept.push_back(group);
                continue;
            }
            Node::Array remaining;
            for (const Node& h : hooks->array()) {
                if (!owned(h, client)) remaining.push_back(h);
            }
            if (remaining.empty()) continue;
            Node changed = group;
            changed["hooks"] = Node(std::move(remaining));
            kept.push_back(std::move(changed));
        }
        if (kept.empty()) {
            it = groups.erase(it);
        } else {
            it->second = std::move(kept);
            ++it;
        }
    }
}

AgentHookConfiguration::Result<State> AgentHookConfiguration::state(Client client, std::string_view device,
                                                                    bool hasInlineHooks) const {
    auto root = settingsRoot(url(client));
    if (!root) return core::unexpected(root.error());
    auto groups = hookGroups(*root);
    if (!groups) return core::unexpected(groups.error());

    std::vector<Installation> installations;
    for (const auto& [event, list] : *groups) {
        for (const Node& group : list) {
            const Node* hooks = group.find("hooks");
            if (!hooks || !hooks->isArray()) continue;
            for (const Node& hook : hooks->array()) {
                if (auto found = owned(hook, client)) installations.push_back(std::move(*found));
            }
        }
    }
    const auto specList = specs(client);
    bool earlierForm = false;
    if (client == Client::codex) {
        for (const Spec& spec : specList) {
            const auto it = groups->find(spec.name);
            if (it == groups->end()) continue;
            for (const Node& form : earlierForms(spec)) earlierForm = earlierForm || holdsGroup(it->second, form);
        }
    }
    if (installations.empty()) return State::of(earlierForm || hasInlineHooks ? Kind::manual : Kind::absent);

    const Installation& first = installations.front();
    if (first.device != device || earlierForm || hasInlineHooks) return State::of(Kind::incomplete);
    if (installations.size() != specList.size()) return State::of(Kind::incomplete);
    for (const Spec& spec : specList) {
        const auto it = groups->find(spec.name);
        if (it == groups->end()) return State::of(Kind::incomplete);
        const Node expected = spec.group(first.server, client, first.device, first.setupId);
        const Node shortened = spec.group(first.server, client, first.device, first.setupId, kShortTimeout);
        if (!holdsGroup(it->second, expected) && !holdsGroup(it->second, shortened)) return State::of(Kind::incomplete);
    }
    return State::installed(first);
}

AgentHookConfiguration::Result<void> AgentHookConfiguration::install(Client client, std::string_view device,
                                                                     std::string_view server) const {
    if (!isValidServerAlias(server)) return core::unexpected(Error::of(Failure::invalidServer));
    CodexHookSettings codex;
    if (client == Client::codex) {
        auto settings = codexHookSettings();
        if (!settings) return core::unexpected(settings.error());
        codex = *settings;
        if (codex.hooksDisabled) return core::unexpected(Error::of(Failure::hooksDisabled));
    }
    const fs::path file = url(client);
    auto root = settingsRoot(file);
    if (!root) return core::unexpected(root.error());
    if (isTrue(root->find("disableAllHooks"))) return core::unexpected(Error::of(Failure::hooksDisabled));
    if (codex.hasInlineHooks) return core::unexpected(Error::of(Failure::inlineHooks));

    auto current = state(client, device, false);
    if (!current) return core::unexpected(current.error());
    if (current->kind == Kind::installed && current->installation->server == server) return {};

    return update(file, [&](Node& settings) -> Result<void> {
        // The file may have changed since it was read above.
        if (isTrue(settings.find("disableAllHooks"))) return core::unexpected(Error::of(Failure::hooksDisabled));
        auto groups = hookGroups(settings);
        if (!groups) return core::unexpected(groups.error());
        removeOwned(client, *groups);
        const std::string setup = core::uuidUpper();
        for (const Spec& spec : specs(client)) {
            std::vector<Node>& list = (*groups)[std::string(spec.name)];
            if (client == Client::codex) {
                const auto forms = earlierForms(spec);
                std::erase_if(list, [&](const Node& g) { return g == forms[0] || g == forms[1]; });
            }
            // The owner's own groups of the event come first.
            list.push_back(spec.group(server, client, device, setup));
        }
        settings["hooks"] = groupsNode(*groups);
        return {};
    });
}

AgentHookConfiguration::Result<void> AgentHookConfiguration::disable(Client client) const {
    return update(url(client), [&](Node& settings) -> Result<void> {
        auto groups = hookGroups(settings);
        if (!groups) return core::unexpected(groups.error());
        removeOwned(client, *groups);
        if (settings.contains("hooks")) settings["hooks"] = groupsNode(*groups);
        return {};
    });
}

AgentHookConfiguration::Result<bool> AgentHookConfiguration::hooksDisabled(Client client) const {
    auto root = settingsRoot(url(client));
    if (!root) return core::unexpected(root.error());
    if (isTrue(root->find("disableAllHooks"))) return true;
    if (client == Client::claudeCode) return false;
    auto settings = codexHookSettings();
    if (!settings) return core::unexpected(settings.error());
    return settings->hooksDisabled;
}

}  // namespace vantorel::integrations
