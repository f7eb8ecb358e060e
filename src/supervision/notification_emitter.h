#pragma once
// NotificationEmitter: tells the owner through the control plane about noteworthy changes of this
// computer ("DEVICE_NOTIFICATION"): the battery running low or the cable pulled during keep-awake,
// keep-awake about to end, the screen locked, activity while the display is dimmed, the machine
// running hot or cooling down, and a tracked application that looks finished or ended. Edge
// triggered (it reacts to a change of the previous device status, and a change it could not
// report is consumed), each key limited by its cool-down. Main thread only.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "protocol/activity_records.h"
#include "protocol/telemetry_payloads.h"

namespace vantorel::core {
class Clock;
}

namespace vantorel::supervision {

class WorkflowSupervisionService;

// What the emitter reaches of the connection and the application state; an unset function
// answers no (not connected, no owner, no session, no assertions).
struct NotificationPorts {
    std::string deviceId;
    std::string deviceName;
    // The application state's connection status is "connected".
    std::function<bool()> isConnected;
    // The signed-in owner on the current connection.
    std::function<std::optional<std::string>()> uid;
    // Sends "DEVICE_NOTIFICATION" without a request identifier.
    std::function<void(const protocol::DeviceNotificationPayload&)> send;
    // The device has been in a control session (a last known session id exists).
    std::function<bool()> hasKnownSession;
    // The viewer link of the current session.
    std::function<std::optional<std::string>()> sessionLink;
    // The keep-awake session holds its idle-sleep and display-sleep assertions and is not stopping.
    std::function<bool()> keepAwakeHoldsSession;
};

class NotificationEmitter {
public:
    static constexpr double kDefaultCooldown = 300.0;  // seconds
    // Cool-downs in seconds, by key.
    static const std::map<std::string, double, std::less<>>& cooldownDurations();

    NotificationEmitter(const core::Clock& clock, NotificationPorts ports,
                        std::weak_ptr<WorkflowSupervisionService> supervision);

    // Every collected device status while the owner is signed in.
    void evaluate(const protocol::DeviceSystemInfo& current);
    // Every workflow transition; only likely complete and process exited of a tracked session report.
    void emitActivityTransition(const std::string& sessionId, const std::string& appName, protocol::ActivityState from,
                                protocol::ActivityState to, const protocol::ActivityEvidence& evidence);

    // Whole minutes of keep-awake left: the largest integer without an end, 0 for an unreadable
    // end or less than a minute.
    std::int64_t remainingKeepAwakeMinutes(const protocol::DeviceSystemInfo& status) const;

private:
    bool canSend(const std::string& key) const;
    // Whether it went out.
    bool emitNotice(const std::string& key, std::map<std::string, std::string> data, const std::string& priority);

    const core::Clock& clock_;
    NotificationPorts ports_;
    std::weak_ptr<WorkflowSupervisionService> supervision_;
    std::optional<std::int64_t> prevBatteryLevel_;
    std::optional<bool> prevIsPluggedIn_;
    bool prevScreenLocked_ = false;
    std::optional<std::int64_t> prevKeepAwakeMinBucket_;
    std::string prevDimStatus_ = "inactive";
    std::string prevThermalState_ = "nominal";
    // When each key was last sent, on the uptime clock.
    std::map<std::string, std::int64_t, std::less<>> cooldowns_;
};

}  // namespace vantorel::supervision
