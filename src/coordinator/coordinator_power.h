#pragma once
// The power family: "KEEP_AWAKE_SET"/"KEEP_AWAKE_STOP", "KEEP_AWAKE_STATUS", "LOCK_SCREEN",
// "SYSTEM_STATUS" and the three volume requests, the keep-awake status the connection reports, and
// the application state's part of the telemetry snapshot.

#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/background.h"
#include "protocol/status_payloads.h"
#include "protocol/telemetry_payloads.h"

namespace vantorel::desktop {
class SystemStatusService;
}
namespace vantorel::power {
class NativePowerController;
}
namespace vantorel::signaling {
class NativePowerControllerLink;
class Request;
}  // namespace vantorel::signaling

namespace vantorel::coordinator {

class CoordinatorSession;

class CoordinatorPower : public std::enable_shared_from_this<CoordinatorPower> {
public:
    // The outcome of one screen lock; times are wall-clock milliseconds, completedAtMs never before
    // requestedAtMs.
    struct LockResult {
        bool success = false;
        std::int64_t requestedAtMs = 0;
        std::int64_t completedAtMs = 0;
        std::optional<std::string> error;
        std::optional<std::int32_t> exitCode;
    };
    using LockScreen = std::function<QCoro::Task<LockResult>(std::string source)>;
    // The supervision part of the telemetry snapshot, filled after this family's part.
    using FillSupervisionInfo = std::function<void(protocol::DeviceSystemInfo& info)>;

    CoordinatorPower(CoordinatorSession& session, FillSupervisionInfo fillSupervisionInfo);
    ~CoordinatorPower();

    // The desktop services' lock, started with its source text and awaited; unset: "LOCK_SCREEN"
    // answers that the screen lock is unavailable.
    void setLockScreen(LockScreen lock) { lockScreen_ = std::move(lock); }
    // The system status and volume service of "SYSTEM_STATUS" and the three volume requests, also
    // read at start for the cached volume; unset: those requests answer that
    // the status or the volume control is unavailable.
    void setSystemStatusService(std::shared_ptr<desktop::SystemStatusService> service) {
        systemStatus_ = std::move(service);
    }
    // The level of the first brightness target, none when there is none or it cannot be read.
    void setScreenBrightness(std::function<std::optional<double>()> read) { screenBrightness_ = std::move(read); }
    // The cloud power controller the connection stops on disconnection or withdrawal and prepares
    // keep-awake operations through; set before start(). Null unlinks it.
    void setNativePowerController(std::shared_ptr<power::NativePowerController> controller);

    // Reads the volume into the application state (at start) on the volume lane: pactl never runs
    // on the main thread, and a volume request given after it is answered and stored after it.
    void readVolume();
    // The snapshot's fields the application state owns (keep-awake, dimming, volume, permissions).
    void fillStateInfo(protocol::DeviceSystemInfo& info);
    protocol::KeepAwakeStatusResult currentPowerStatus();

    void keepAwakeSet(const protocol::KeepAwakeSetPayload& p, const signaling::Request& r);
    void keepAwakeStop(const signaling::Request& r);
    // Answered at once with the current power status.
    void keepAwakeStatus(const signaling::Request& r);
    void lockScreen(const signaling::Request& r);
    void systemStatus(const signaling::Request& r);
    void volumeMute(const protocol::VolumeMutePayload& p, const signaling::Request& r);
    void volumeSet(const protocol::VolumeSetPayload& p, const signaling::Request& r);
    void volumeAdjust(const protocol::VolumeAdjustPayload& p, const signaling::Request& r);

private:
    // Minutes of a "KEEP_AWAKE_SET": the payload's; else what remains of a continuing session
    // (an endless one stays endless, 0); else 120.
    static std::int64_t keepAwakeMinutes(const protocol::KeepAwakeSetPayload& p, bool continuing,
                                         const protocol::KeepAwakeStatusResult& status);
    static void keepAwakeFailed(const std::string& command, const signaling::Request& r, const std::string& code);
    // Awaits the lock, answers only the connection the request came from, then the presence syncs.
    static QCoro::Task<void> lockScreenTask(std::weak_ptr<CoordinatorPower> weak, signaling::Request r);
    // A pactl step on the volume lane after everything given before it; a status request given
    // after it waits for a reading of its own.
    template <typename Work, typename Done>
    void onVolumeLane(Work work, Done done) {
        statusWaiting_.reset();
        volumeLane_.run(std::move(work), std::move(done));
    }
    // The volume and mute state read back, kept in the application state.
    void storeVolume(std::int64_t volume, bool muted);
    // A volume request's answer: the state read back is kept, answered, then the presence syncs.
    template <typename Result>
    void answerVolume(const signaling::Request& r, std::int64_t volume, bool muted, Result result);

    CoordinatorSession& session_;
    FillSupervisionInfo fillSupervisionInfo_;
    LockScreen lockScreen_;
    std::shared_ptr<desktop::SystemStatusService> systemStatus_;
    std::function<std::optional<double>()> screenBrightness_;
    // Owned here, held weakly by the connection's authority.
    std::shared_ptr<signaling::NativePowerControllerLink> powerLink_;
    // Every pactl run of the volume and status requests, off the main thread and in arrival order.
    core::BackgroundLane volumeLane_;
    // The "SYSTEM_STATUS" requests waiting for the status reading last given to the lane; more
    // join them while that reading has not started and nothing was given after it.
    std::shared_ptr<std::vector<signaling::Request>> statusWaiting_;
};

}  // namespace vantorel::coordinator
