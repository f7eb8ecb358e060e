#pragma once
// The connection worker: decides when the one signalling connection opens, reconnects after a
// loss with exponential back-off and jitter, gives the control plane 5 s after the socket opens to
// answer "SESSION_CREATED", disconnects before the system sleeps and reconnects 2 s after it
// wakes, reconnects at once when the network returns while a reconnect is pending, and keeps the
// marker of the last stored MCP activity snapshot. Presence and telemetry live in the same object
// (agent_worker_presence.cpp). Main thread only; every callback it hands out holds it weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/scheduler.h"
#include "protocol/activity_records.h"
#include "protocol/telemetry_payloads.h"
#include "signaling/signaling_service.h"

namespace vantorel::account {
class AuthService;
}
namespace vantorel::platform {
class SleepWakeMonitor;
class NetworkPathMonitor;
class PowerSourceInfo;
class ThermalStateSource;
class ScreenLockState;
}  // namespace vantorel::platform

namespace vantorel::signaling {

enum class ConnectionStatus : std::uint8_t { disconnected, connecting, reconnecting, connected, sleeping };

// The fields of the application state that the worker reads and writes; the application state
// owns one and hands it to the worker.
struct AgentConnectionState {
    ConnectionStatus connectionStatus = ConnectionStatus::disconnected;
    std::optional<std::string> lastKnownSessionId;
    std::int64_t reconnectAttemptCount = 0;
    bool autoReconnectEnabled = false;
    std::string deviceId;
    std::optional<std::string> localSessionURL;
    std::optional<std::string> networkSessionURL;
    // Installed by the worker: a non-forced presence sync.
    std::function<void()> onPresenceSyncNeeded;
    // The state's own bookkeeping of a new session; may be empty.
    std::function<void(const std::string& sessionId)> updateSession;
};

// The neighbouring services the worker calls; an empty function is skipped.
struct AgentWorkerServices {
    std::function<void()> stopCapture;
    std::function<void()> startPermissionPolling;
    std::function<void()> stopPermissionPolling;
    // One write transaction of the local database; returns the stored revision, throws on failure.
    std::function<std::string(const storage::McpActivitySnapshot&)> storeMcpActivity;
    // Fills the snapshot's fields the application state owns (keep-awake, dimming, volume,
    // permissions, tasks, folders, brightness, supervised applications).
    std::function<void(protocol::DeviceSystemInfo&)> fillStateInfo;
    // The summary state texts of the supervised sessions; empty when there are none.
    std::function<std::vector<std::string>()> supervisedStates;
    // The notification emitter.
    std::function<void(const protocol::DeviceSystemInfo&)> evaluateNotifications;
    std::function<void(const std::string& sessionId, const std::string& appName, protocol::ActivityState from,
                       protocol::ActivityState to, const protocol::ActivityEvidence& evidence)>
        emitActivityTransition;
};

// The machine facilities; any may be null (then nothing is reported and fallbacks apply).
struct AgentWorkerPlatform {
    platform::SleepWakeMonitor* sleepWake = nullptr;
    platform::NetworkPathMonitor* networkPath = nullptr;
    platform::PowerSourceInfo* powerSources = nullptr;
    platform::ThermalStateSource* thermal = nullptr;
    platform::ScreenLockState* screenLock = nullptr;
};

class AgentWorker final : public SignalingLifecycleDelegate, public std::enable_shared_from_this<AgentWorker> {
public:
    static constexpr std::chrono::milliseconds kJoinTimeout{5'000};
    static constexpr std::chrono::milliseconds kWakeDelay{2'000};
    static constexpr double kMaxBackoffSeconds = 30.0;
    static constexpr std::chrono::milliseconds kShutdownPause{1'000};
    static constexpr std::chrono::milliseconds kShutdownPauseLimit{1'500};

    struct ActivityMarker {
        std::string owner;
        std::string device;
        std::string revision;
        bool operator==(const ActivityMarker&) const = default;
    };

    // A uniformly distributed double in [0, upper].
    using Random = std::function<double(double upper)>;
    // Blocks the calling thread for `pause`, never longer than `limit`.
    using Pause = std::function<void(std::chrono::milliseconds pause, std::chrono::milliseconds limit)>;

    // Made through create(): it installs itself as the service's lifecycle delegate and the
    // state's presence hook, and subscribes to sleep/wake and network changes.
    static std::shared_ptr<AgentWorker> create(AgentConnectionState& state, SignalingService& service,
                                               account::AuthService& auth, core::Scheduler& scheduler,
                                               AgentWorkerServices services, AgentWorkerPlatform platform,
                                               Random random = {}, Pause pause = {});
    ~AgentWorker() override;

    void connect(bool isUserInitiated);
    void disconnect(bool userInitiated);
    void handleSystemWillSleep();
    void handleSystemDidWake();
    void handleNetworkPath(bool satisfied);

    // ---- presence and telemetry ----
    void syncPresence(bool force);
    void scheduleNextTelemetry();
    double determineTelemetryInterval() const;
    protocol::DeviceSystemInfo collectSystemInfo() const;
    // The supervision service's transition callback.
    void handleWorkflowTransition(const std::string& sessionId, const std::string& appName, protocol::ActivityState from,
                                  protocol::ActivityState to, const protocol::ActivityEvidence& evidence);
    // The last telemetry before exit: "offline" and "device_shutdown", the socket flushed, then a
    // pause of 1.0 s (never more than 1.5 s). Nothing when not connected.
    void sendShutdownTelemetry();

    // ---- SignalingLifecycleDelegate ----
    void didConnect(SignalingService& service, const std::optional<std::string>& sessionId) override;
    void didDisconnect(SignalingService& service, const SignalingError& error) override;
    void didReceiveSessionCreated(SignalingService& service, const std::string& sessionId) override;
    void didReceiveMcpActivity(SignalingService& service, const storage::McpActivitySnapshot& snapshot) override;

    const std::optional<ActivityMarker>& activityMarker() const { return activityMarker_; }
    bool isSleeping() const { return isSleeping_; }
    bool hasReconnectTimer() const { return reconnectTimer_.isActive(); }
    bool hasJoinTimer() const { return joinTimer_.isActive(); }
    bool hasHeartbeat() const { return presenceHeartbeatTimer_.isActive(); }

private:
    AgentWorker(AgentConnectionState& state, SignalingService& service, account::AuthService& auth,
                core::Scheduler& scheduler, AgentWorkerServices services, AgentWorkerPlatform platform, Random random,
                Pause pause);
    void install();
    void setStatus(ConnectionStatus status);
    void lossHandling();
    void backoffStep();
    void tokenStep(const std::string& preparation, const std::optional<std::string>& uid,
                   const SignalingService::ReadContext& context, const std::optional<std::string>& token);
    void stopHeartbeat();
    void stopPolling();
    void stopCapture();

    AgentConnectionState& state_;
    SignalingService& service_;
    account::AuthService& auth_;
    core::Scheduler& scheduler_;
    AgentWorkerServices services_;
    AgentWorkerPlatform platform_;
    Random random_;
    Pause pause_;

    std::optional<ActivityMarker> activityMarker_;
    std::string connectionPreparation_;
    core::TimerHandle reconnectTimer_;
    core::TimerHandle joinTimer_;
    core::TimerHandle presenceHeartbeatTimer_;
    bool isSleeping_ = false;
    std::optional<std::string> lastSyncedStatus_;
    std::optional<std::string> lastSyncedSessionId_;
    std::optional<protocol::DeviceSystemInfo> lastSyncedSystemInfo_;
    core::Liveness liveness_;
};

std::string_view toString(ConnectionStatus status);

}  // namespace vantorel::signaling
