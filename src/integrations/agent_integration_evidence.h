#pragma once
// AgentIntegrationEvidence: for every catalogue entry, whether the client's hooks are in place and
// proven to work, and whether the client is connected to the product's MCP service from this
// device. `local` reads the local files only; `refresh` adds the control plane's view (the owner's
// MCP connections and the hooks' last signals) read with the owner's identity token, and drops its
// result when the account or the caller's context changed while it ran; `displayedEntries` picks
// what the popover's agent section shows. Nothing is kept between calls.

#include <QCoroTask>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/expected.h"
#include "core/record_decl.h"
#include "integrations/agent_hook_configuration.h"
#include "integrations/agent_integration_catalog.h"
#include "integrations/antigravity_plugin.h"
#include "integrations/control_plane_address.h"

namespace vantorel::account {
class AuthService;
class HttpClient;
}  // namespace vantorel::account
namespace vantorel::core {
class Cancellation;
class Scheduler;
}  // namespace vantorel::core

namespace vantorel::integrations {

class AgentIntegrationEvidence {
public:
    using EntryID = AgentIntegrationCatalog::Entry::ID;

    struct Hooks {
        enum class Kind {
            verified,       // the control plane received a hook signal; `lastSignal` is its time
            unsupported,    // no hooks are configured for this client
            notConfigured,  // nothing of this system is installed
            manual,
            incomplete,
            disabled,     // switched off in the client's configuration, or the plugin disabled
            installed,    // installed for this owner and device, no signal yet
            unavailable,  // reading the local configuration failed
        };
        Kind kind = Kind::notConfigured;
        std::int64_t lastSignal = 0;  // verified only: milliseconds since 1970

        static Hooks of(Kind kind) { return Hooks{kind, 0}; }
        static Hooks verified(std::int64_t at) { return Hooks{Kind::verified, at}; }
        bool operator==(const Hooks& other) const {
            return kind == other.kind && (kind != Kind::verified || lastSignal == other.lastSignal);
        }
    };
    enum class MCP { connected, notConnected, unavailable };
    enum class MCPUI { clientDependent };

    struct State {
        Hooks hooks;
        MCP mcp = MCP::unavailable;
        MCPUI mcpUI = MCPUI::clientDependent;
        // The custom entry only, after a refresh: this device's live connections that match no
        // entry, by the name they gave, sorted.
        std::vector<std::string> unlistedClients;

        bool operator==(const State& other) const {
            return hooks == other.hooks && mcp == other.mcp && unlistedClients == other.unlistedClients;
        }
    };
    using States = std::map<EntryID, State>;

    struct LocalState {
        Hooks hooks;
        std::optional<std::string> setupId;  // present exactly when `hooks` is installed
    };
    using LocalStates = std::map<EntryID, LocalState>;

    // The owner's state as the control plane gives it.
    struct OwnerState {
        struct Device {
            std::string id;
        };
        struct Connection {
            std::optional<std::string> clientName;
            std::vector<std::string> devices;
            std::vector<std::string> scopes;
            std::optional<bool> revoked;
            std::optional<bool> archived;
        };
        std::vector<Device> devices;
        std::vector<Connection> connections;
    };
    // When each hook client last signalled for one setup: "codex", "claude-code" or "antigravity"
    // to an ISO 8601 time with fractional seconds.
    struct HookStatus {
        std::map<std::string, std::string> lastSignals;
    };

    struct Connections {
        std::map<EntryID, MCP> statuses;
        std::vector<std::string> unlisted;
    };

    // Why a control-plane read gave no body.
    enum class ReadFailure {
        unavailable,  // refused here, or any answer but 200 with at most `limit` bytes
        transport,    // the network's own failure or time limit
        cancelled,
    };
    enum class ConnectionsFailure { undecodable, unavailable };
    enum class RefreshError { cancelled, unavailable, userAuthenticationRequired };

    static constexpr std::int64_t kOwnerStateLimit = 2'097'152;
    static constexpr std::int64_t kHookStatusLimit = 4'096;

    // What the control-plane reads use.
    struct ControlPlane {
        config::Config config;
        std::shared_ptr<account::HttpClient> http;
    };

    struct RefreshContext {
        ControlPlane controlPlane;
        // The main queue the waits end on; required.
        core::Scheduler* scheduler = nullptr;
        // The hook configuration of the current user, built afresh each time (home and environment
        // read again).
        std::function<AgentHookConfiguration()> configuration = &AgentHookConfiguration::current;
        // The Antigravity plugin of a home folder.
        std::function<AntigravityPlugin(const std::filesystem::path& home)> plugin = &AntigravityPlugin::forHome;
    };

    AgentIntegrationEvidence() = delete;

    // Local files only; `plugin` is the Antigravity plugin of the configuration's home.
    static States local(const std::string& deviceID, const std::optional<std::string>& ownerID,
                        const AgentHookConfiguration& configuration, const AntigravityPlugin& plugin);
    static States local(const std::string& deviceID, const std::optional<std::string>& ownerID,
                        const AgentHookConfiguration& configuration);
    static LocalStates localStates(const std::string& deviceID, const std::optional<std::string>& ownerID,
                                   const AgentHookConfiguration& configuration, const AntigravityPlugin& plugin);

    // The local states with the control plane's view. `stillCurrent` answers false once the caller
    // no longer wants the result; `cancellation` ends it early. Every wait is followed by the account
    // check (not cancelled, still signed in as `ownerID`, still current).
    static QCoro::Task<core::Expected<States, RefreshError>> refresh(
        RefreshContext context, account::AuthService& auth, std::string ownerID, std::string deviceID,
        std::function<bool()> stillCurrent, std::shared_ptr<core::Cancellation> cancellation = nullptr);

    // Entries shown in the popover's agent section, in catalogue order.
    static std::vector<AgentIntegrationCatalog::Entry> displayedEntries(const States& states);

    // The owner state's MCP statuses for this device, and the names of connections no entry matches.
    static core::Expected<Connections, ConnectionsFailure> connections(std::string_view body,
                                                                       const std::string& deviceID);

    // One GET on the control plane with the token as bearer: the body of a 200 answer of at most
    // `limit` bytes. Redirects are refused; 8 s without progress or 10 s in all end it.
    static QCoro::Task<core::Expected<std::string, ReadFailure>> read(
        const ControlPlane& controlPlane, std::string path, std::optional<QueryItems> query, std::string token,
        std::int64_t limit, std::shared_ptr<core::Cancellation> cancellation = nullptr);
};

VT_RECORD(AgentIntegrationEvidence::OwnerState::Device);
VT_RECORD(AgentIntegrationEvidence::OwnerState::Connection);
VT_RECORD(AgentIntegrationEvidence::OwnerState);
VT_RECORD(AgentIntegrationEvidence::HookStatus);

}  // namespace vantorel::integrations
