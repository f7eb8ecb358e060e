#pragma once
// AgentHookConfiguration: the system's own hooks and MCP registration in the local settings files
// of two coding-agent clients, Codex and Claude Code, and the one file access they share.
//
// - Hooks (`install`, `state`, `disable`): one hook group per event of the client, each calling
//   the MCP tool "agent_sessions_sync" through the alias the owner chose, recognised by its shape
//   and by the client and setup identifiers written into it; nothing else in the file is touched.
// - Codex's "config.toml" (`codexHookSettings`): read line by line, never written.
// - Claude Code's ".claude.json" (`addClaudeConnection`, ...): the product's MCP server entries.
// - Settings file access (`fileData`, `update`): a bounded read, and a read-modify-write that
//   writes nothing when the change changes nothing, refuses to overwrite a file its client
//   changed meanwhile, keeps a replaced file's mode and owner, and publishes a new file (folders
//   0700, file 0600) only where no other program created one first.
//
// The value holds the home folder and the environment it reads the clients' folders from; every
// operation reads the files afresh, synchronously, on the caller's thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "integrations/failure_or_platform.h"

namespace vantorel::integrations {

// The two flags of Codex's "config.toml" that matter before its hooks are touched.
struct CodexHookSettings {
    // The configuration switches Codex's hooks feature off.
    bool hooksDisabled = false;
    // The configuration holds an inline hook table that calls the product's service.
    bool hasInlineHooks = false;
    bool operator==(const CodexHookSettings&) const = default;
};

class AgentHookConfiguration {
public:
    enum class Failure {
        invalidSettings,  // not a regular file, over 16 MiB, not a JSON object, a section of the wrong shape, not UTF-8
        configChanged,    // the file changed between the two reads of a read-modify-write
        hooksDisabled,    // the client's settings switch hooks off
        inlineHooks,      // Codex's configuration already holds inline hooks for the product's service
        serverConflict,   // the alias already names another MCP server
        invalidServer,    // the alias breaks the alias rule (mcp_service.h)
    };

    // A failure of these operations, or the platform's error passed on unchanged.
    using Error = FailureOrPlatform<Failure>;
    template <typename T>
    using Result = core::Expected<T, Error>;

    enum class Client { codex, claudeCode };
    static constexpr std::array<Client, 2> kClients{Client::codex, Client::claudeCode};
    // "codex", "claude-code": the client's identifier and the hook input's "hookClient".
    static std::string_view rawValue(Client client);
    static std::optional<Client> client(std::string_view rawValue);

    // One hook the system installs for a client.
    struct Spec {
        std::string_view name;                   // the event key in the client's "hooks" object
        std::string_view event;                  // the event name sent to the service
        std::optional<std::string_view> turn;    // the client's turn placeholder, sent as "turnId"
        std::optional<std::string_view> matcher;  // written as the group's "matcher"

        // 2 for "Interrupt", else 10.
        std::int64_t defaultTimeout() const;
        // The hook group: {"hooks": [hook], "matcher"?}; `setup` is a UUID text (written in lower case).
        core::json::Node group(std::string_view server, std::optional<Client> client = std::nullopt,
                               std::optional<std::string_view> device = std::nullopt,
                               std::optional<std::string_view> setup = std::nullopt,
                               std::optional<std::int64_t> timeout = std::nullopt) const;
    };
    // Codex: SessionStart, UserPromptSubmit, Stop, Interrupt; Claude Code: UserPromptSubmit, Stop, StopFailure.
    static std::span<const Spec> specs(Client client);

    // The system's hook set as found in a settings file.
    struct Installation {
        std::string setupId;  // canonical upper-case UUID text
        std::string server;
        std::string device;
        bool operator==(const Installation&) const = default;
    };

    struct State {
        enum class Kind { installed, absent, manual, incomplete };
        Kind kind = Kind::absent;
        std::optional<Installation> installation;  // present exactly for `installed`

        static State installed(Installation i) { return State{Kind::installed, std::move(i)}; }
        static State of(Kind kind) { return State{kind, std::nullopt}; }
        bool operator==(const State&) const = default;
    };

    // Event name to its hook groups (each a JSON object).
    using HookGroups = std::map<std::string, std::vector<core::json::Node>, std::less<>>;
    using Change = std::function<Result<void>(core::json::Node& root)>;

    static constexpr std::uint64_t kMaxSettingsBytes = 16'777'216;

    std::filesystem::path home;
    std::map<std::string, std::string> environment;

    // The current user's home folder and the process environment, read now.
    static AgentHookConfiguration current();

    // ---- hooks ----
    // The client's hooks file: "hooks.json" in $CODEX_HOME or ~/.codex; "settings.json" in
    // $CLAUDE_CONFIG_DIR or ~/.claude. A variable counts only when its value begins with "/".
    std::filesystem::path url(Client client) const;
    Result<State> state(Client client, std::string_view device, bool hasInlineHooks) const;
    Result<void> install(Client client, std::string_view device, std::string_view server) const;
    Result<void> disable(Client client) const;
    Result<bool> hooksDisabled(Client client) const;
    // The installation a hook object belongs to, when it is the system's for this client.
    static std::optional<Installation> owned(const core::json::Node& hook, Client client);
    // Removes the system's hooks of the client from every event; emptied events go.
    static void removeOwned(Client client, HookGroups& groups);

    // ---- Codex's configuration ----
    // $CODEX_HOME or ~/.codex.
    std::filesystem::path codexFolder() const;
    // Both flags false when there is no "config.toml".
    Result<CodexHookSettings> codexHookSettings() const;

    // ---- Claude Code's MCP registration ----
    // ".claude.json" in $CLAUDE_CONFIG_DIR, else directly in the home folder.
    std::filesystem::path claudeRegistrationURL() const;
    // An "mcpServers" value is the product's: an object whose "type" is "http" or
    // "streamable-http" and whose "url" is exactly the product's endpoint.
    static bool isVantorelClaudeServer(const core::json::Node& entry);
    Result<std::set<std::string>> registeredClaudeConnections() const;
    Result<void> addClaudeConnection(std::string_view server) const;
    Result<void> removeClaudeConnection(std::string_view server) const;

    // ---- settings file access ----
    // The file's whole content, or none when it does not exist (symbolic links followed).
    static Result<std::optional<std::string>> fileData(const std::filesystem::path& file);
    // The file's top-level object; an empty object when there is no file.
    static Result<core::json::Node> settingsRoot(const std::filesystem::path& file);
    // The root's "hooks": an object of arrays of objects; missing gives an empty map.
    static Result<HookGroups> hookGroups(const core::json::Node& root);
    // The root's "mcpServers": an object; missing gives an empty object.
    static Result<core::json::Node::Object> mcpServers(const core::json::Node& root);
    // Read, change, check and write (see above). The change gets the root to change in place.
    static Result<void> update(const std::filesystem::path& file, const Change& change);
};

std::string_view toString(AgentHookConfiguration::Failure failure);

}  // namespace vantorel::integrations
