#pragma once
// AgentState: the one observable object holding what the whole agent shows and shares: the
// connection, the device's identity, the owner's sign-in, the permissions and capabilities, cached
// system values and the owner's power preferences. A write is announced to observers only when it
// changes the value; `capabilities` and `scheduledTaskCount` are announced on every write. Main
// thread only. The power and supervision services it owns come with their own areas; until then
// the state holds the dim-when-idle service through the small interface below.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_capabilities.h"
#include "config/config.h"
#include "protocol/session_payloads.h"

namespace vantorel::core {
class UserDefaults;
}

namespace vantorel::state {

enum class ConnectionStatus : std::uint8_t { disconnected, connecting, reconnecting, connected, sleeping };
// "Disconnected", "Connecting", "Reconnecting", "Connected", "Sleeping".
std::string_view rawValue(ConnectionStatus status);
std::optional<ConnectionStatus> connectionStatusFromRaw(std::string_view text);

// The dim-when-idle service as the state and the coordinator reach it (its own area builds it).
class DimWhenIdleService {
public:
    virtual ~DimWhenIdleService() = default;
    virtual void setDeviceId(const std::string& deviceId) = 0;
    virtual void setIdleThresholdSeconds(double seconds) = 0;
    virtual void setDimEnabled(bool enabled) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

class AgentState {
public:
    // Every tracked field, in declaration order.
    enum class Field : std::uint8_t {
        connectionStatus,
        sessionId,
        lastKnownSessionId,
        reconnectAttemptCount,
        autoReconnectEnabled,
        deviceAlias,
        screenRecordingPermission,
        accessibilityPermission,
        fullDiskAccessPermission,
        capabilities,
        authError,
        isSignedIn,
        userEmail,
        userDisplayName,
        isDeviceRegistered,
        prefClamshell,
        prefPreventDisplaySleep,
        cachedVolume,
        cachedIsMuted,
        prefDimWhenIdle,
        prefDimIdleThreshold,
    };
    using Observer = std::function<void(Field)>;

    static constexpr const char* kPrefClamshell = "vt_prefClamshell";
    static constexpr const char* kPrefPreventDisplaySleep = "vt_prefPreventDisplaySleep";
    static constexpr const char* kPrefDimWhenIdle = "vt_prefDimWhenIdle";
    static constexpr const char* kPrefDimIdleThreshold = "vt_prefDimIdleThreshold";
    static constexpr const char* kPmsetSudoersRule = "/etc/sudoers.d/vadorozi-pmset";

    struct Dependencies {
        config::Config config;
        std::string deviceId;
        std::string machineName;
        config::AgentCapabilities capabilities;
        core::UserDefaults* defaults = nullptr;  // none: every preference takes its default
        // The host's addresses in the system's order (localIPv4).
        std::function<std::vector<std::string>()> hostAddresses;
        // Whether the password-free pmset rule file exists.
        std::function<bool()> sudoersRuleExists;
        bool isLaptop = false;
        std::shared_ptr<DimWhenIdleService> dimWhenIdle;  // may be null
    };

    explicit AgentState(Dependencies dependencies);
    AgentState(const AgentState&) = delete;
    AgentState& operator=(const AgentState&) = delete;

    // Observers are called after the value changed, in registration order.
    void observe(Observer observer) { observers_.push_back(std::move(observer)); }

    // ---- connection ----
    ConnectionStatus connectionStatus() const { return connectionStatus_; }
    // Logs "[AgentState] Connection status → <raw value>" on every write.
    void setConnectionStatus(ConnectionStatus status);
    // The same without the log line (the connection worker logged it already).
    void mirrorConnectionStatus(ConnectionStatus status) { assign(connectionStatus_, status, Field::connectionStatus); }
    const std::optional<std::string>& sessionId() const { return sessionId_; }
    void setSessionId(std::optional<std::string> id) { assign(sessionId_, std::move(id), Field::sessionId); }
    const std::optional<std::string>& lastKnownSessionId() const { return lastKnownSessionId_; }
    void setLastKnownSessionId(std::optional<std::string> id) {
        assign(lastKnownSessionId_, std::move(id), Field::lastKnownSessionId);
    }
    std::int64_t reconnectAttemptCount() const { return reconnectAttemptCount_; }
    void setReconnectAttemptCount(std::int64_t n) { assign(reconnectAttemptCount_, n, Field::reconnectAttemptCount); }
    bool autoReconnectEnabled() const { return autoReconnectEnabled_; }
    void setAutoReconnectEnabled(bool on) { assign(autoReconnectEnabled_, on, Field::autoReconnectEnabled); }

    // ---- identity ----
    const std::string& deviceId() const { return deviceId_; }
    const std::string& machineName() const { return machineName_; }
    const std::string& deviceAlias() const { return deviceAlias_; }
    void setDeviceAlias(std::string alias) { assign(deviceAlias_, std::move(alias), Field::deviceAlias); }

    // ---- permissions and capabilities ----
    protocol::PermissionState screenRecordingPermission() const { return screenRecordingPermission_; }
    protocol::PermissionState accessibilityPermission() const { return accessibilityPermission_; }
    protocol::PermissionState fullDiskAccessPermission() const { return fullDiskAccessPermission_; }
    // Assigns the three in that order, then logs "[AgentState] Permissions → screen: …, ax: …, fda: …".
    void updatePermissions(protocol::PermissionState screenRecording, protocol::PermissionState accessibility,
                           protocol::PermissionState fullDiskAccess);
    const config::AgentCapabilities& capabilities() const { return capabilities_; }
    void setCapabilities(config::AgentCapabilities capabilities);

    // ---- sign-in ----
    const std::optional<std::string>& authError() const { return authError_; }
    void setAuthError(std::optional<std::string> text) { assign(authError_, std::move(text), Field::authError); }
    bool isSignedIn() const { return isSignedIn_; }
    void setIsSignedIn(bool on) { assign(isSignedIn_, on, Field::isSignedIn); }
    const std::optional<std::string>& userEmail() const { return userEmail_; }
    void setUserEmail(std::optional<std::string> text) { assign(userEmail_, std::move(text), Field::userEmail); }
    const std::optional<std::string>& userDisplayName() const { return userDisplayName_; }
    void setUserDisplayName(std::optional<std::string> text) {
        assign(userDisplayName_, std::move(text), Field::userDisplayName);
    }
    bool isDeviceRegistered() const { return isDeviceRegistered_; }
    void setIsDeviceRegistered(bool on) { assign(isDeviceRegistered_, on, Field::isDeviceRegistered); }

    // ---- input recovery hooks (installed once by the coordinator) ----
    std::function<void()> withdrawInputForRecovery;
    std::function<bool()> inputRecoveryReady;
    std::function<void()> finishInputRecovery;
    // Asks for an early presence and telemetry update; installed by the connection worker's owner.
    std::function<void()> onPresenceSyncNeeded;

    // ---- preferences and cached values ----
    bool prefClamshell() const { return prefClamshell_; }
    void setPrefClamshell(bool on) { assign(prefClamshell_, on, Field::prefClamshell); }
    bool prefPreventDisplaySleep() const { return prefPreventDisplaySleep_; }
    void setPrefPreventDisplaySleep(bool on) { assign(prefPreventDisplaySleep_, on, Field::prefPreventDisplaySleep); }
    std::int64_t cachedVolume() const { return cachedVolume_; }
    void setCachedVolume(std::int64_t v) { assign(cachedVolume_, v, Field::cachedVolume); }
    bool cachedIsMuted() const { return cachedIsMuted_; }
    void setCachedIsMuted(bool on) { assign(cachedIsMuted_, on, Field::cachedIsMuted); }
    bool prefDimWhenIdle() const { return prefDimWhenIdle_; }
    void setPrefDimWhenIdle(bool on);
    std::int64_t prefDimIdleThreshold() const { return prefDimIdleThreshold_; }
    void setPrefDimIdleThreshold(std::int64_t seconds);
    bool isLaptop() const { return isLaptop_; }
    const std::shared_ptr<DimWhenIdleService>& dimWhenIdleService() const { return dimWhenIdle_; }

    // ---- session addresses ----
    // Sets sessionId, then logs the local address ("nil" without one) and the network address.
    void updateSession(std::optional<std::string> id);
    std::optional<std::string> localSessionURL() const;
    std::optional<std::string> networkSessionURL() const;

private:
    std::optional<std::string> localIPv4() const;
    void announce(Field field);
    template <typename T, typename U>
    void assign(T& member, U&& value, Field field) {
        if (member == value) return;
        member = std::forward<U>(value);
        announce(field);
    }

    const config::Config config_;
    std::function<std::vector<std::string>()> hostAddresses_;
    std::shared_ptr<DimWhenIdleService> dimWhenIdle_;
    std::vector<Observer> observers_;

    ConnectionStatus connectionStatus_ = ConnectionStatus::disconnected;
    std::optional<std::string> sessionId_;
    std::optional<std::string> lastKnownSessionId_;
    std::int64_t reconnectAttemptCount_ = 0;
    bool autoReconnectEnabled_ = false;
    std::string deviceId_;
    std::string machineName_;
    std::string deviceAlias_;
    protocol::PermissionState screenRecordingPermission_ = protocol::PermissionState::missing;
    protocol::PermissionState accessibilityPermission_ = protocol::PermissionState::missing;
    protocol::PermissionState fullDiskAccessPermission_ = protocol::PermissionState::missing;
    config::AgentCapabilities capabilities_;
    std::optional<std::string> authError_;
    bool isSignedIn_ = false;
    std::optional<std::string> userEmail_;
    std::optional<std::string> userDisplayName_;
    bool isDeviceRegistered_ = false;
    bool prefClamshell_ = false;
    bool prefPreventDisplaySleep_ = true;
    std::int64_t cachedVolume_ = 50;
    bool cachedIsMuted_ = false;
    bool prefDimWhenIdle_ = false;
    std::int64_t prefDimIdleThreshold_ = 300;
    bool isLaptop_ = false;
};

}  // namespace vantorel::state
