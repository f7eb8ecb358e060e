#pragma once
// The stream and input family: the viewer's WebRTC offer and candidates, "START_STREAM" and
// "STOP_STREAM" with the stream idle timer, "GET_CURSOR_POSITION", and the remote input requests,
// each of which keeps an armed idle timer alive; the capture's own stops and starts told to the
// viewer (critical memory pressure's "STREAM_STOPPED", the protected capture's stream answers), and
// whether the protected capture is at rest for input recovery. It is the WebRTC service's delegate
// and input delegate: a viewer's peer belongs to the offer that made it, its data channels reach
// the input service, and its end withdraws human control.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/scheduler.h"
#include "media/webrtc_service.h"
#include "media/webrtc_viewer_input.h"
#include "protocol/input_payloads.h"
#include "protocol/session_payloads.h"
#include "protocol/status_payloads.h"
#include "signaling/signaling_service.h"

namespace vantorel::input {
class InputService;
}
namespace vantorel::media {
class CaptureService;
class PeerOwner;
}
namespace vantorel::platform {
class DisplayList;
}

namespace vantorel::coordinator {

class CoordinatorCapture;
class CoordinatorDesktop;
class CoordinatorSession;
class PeerSession;

class CoordinatorStream final : public media::WebRTCServiceDelegate,
                                public media::WebRTCInputDelegate,
                                public std::enable_shared_from_this<CoordinatorStream> {
public:
    static constexpr std::chrono::seconds kStreamIdleTimeout{600};
    static constexpr const char* kIdleStopError = "Video stopped: no remote activity detected for 10 minutes.";
    static constexpr const char* kMemoryStopError =
        "Video streaming stopped: critical memory pressure on Mac. Close other apps and try again.";

    struct Point {
        double x = 0.0;
        double y = 0.0;
    };

    struct Dependencies {
        media::CaptureService& capture;
        input::InputService& input;
        platform::DisplayList& displays;
        std::shared_ptr<PeerSession> peer;
        // The pointer in the global display space (top-left origin, y down); none when unknown.
        std::function<std::optional<Point>()> pointerLocation;
        // The desktop family: an offer re-sends its inventory.
        CoordinatorDesktop& desktop;
    };
    CoordinatorStream(CoordinatorSession& session, Dependencies dependencies);
    ~CoordinatorStream() override;

    // Installs the capture service's memory-pressure stop and protected capture (the connection
    // authority's permit, which refuses every request; no peer context is ever current; its
    // stream's start and end told to the viewer), and lets a withdrawn input owner's protected
    // capture come to rest first. Each holds the family weakly. A peer's data-channel screenshots
    // are answered by `capture`.
    void wireCapture(std::weak_ptr<CoordinatorCapture> capture);
    // Whether the protected capture holds a request or an entry; the capture service's controller
    // answers unless this replaces it.
    void setProtectedCaptureBusy(std::function<bool()> busy) { protectedCaptureBusy_ = std::move(busy); }
    bool protectedCaptureBusy() const { return protectedCaptureBusy_ && protectedCaptureBusy_(); }
    // Input recovery may release held input: the protected capture is at rest.
    bool inputCleanupReady() const;

    void startIdleTimer();
    void stopIdleTimer();
    bool idleTimerRunning() const { return idleTimerArmed_; }
    // The account that asked for the stream is no longer signed in: its idle timer and the capture
    // it kept running stop.
    void endAccountStream();

    // A fresh offer's peer belongs to the offer: its answer, candidates and data-channel requests
    // are answered through it.
    void offer(const protocol::WebrtcOfferPayload& offer, const std::optional<protocol::VmHumanSession>& vmSession,
               const signaling::Request& r);
    void iceCandidate(const protocol::WebrtcIceCandidatePayload& candidate);
    void startStream(const signaling::Request& r);
    void stopStream(const signaling::Request& r);
    void cursorPosition(const signaling::Request& r);
    void inputClick(const protocol::InputClickPayload& p, const signaling::Request& r);
    void inputMouseDown(const protocol::InputMouseDownPayload& p, const signaling::Request& r);
    void inputMouseMove(const protocol::InputMouseMovePayload& p, const signaling::Request& r);
    void inputMouseUp(const protocol::InputMouseUpPayload& p, const signaling::Request& r);
    void inputScroll(const protocol::InputScrollPayload& p, const signaling::Request& r);
    void inputText(const protocol::InputTextPayload& p, const signaling::Request& r);
    void inputKey(const protocol::InputKeyPayload& p, const signaling::Request& r);

    // ---- WebRTCServiceDelegate ----
    void withdrawHumanControl() override;
    void stopCapture() override;
    // ---- WebRTCInputDelegate ----
    bool isStreamIdleTimerRunning() const override { return idleTimerRunning(); }
    void startStreamIdleTimer() override { startIdleTimer(); }
    media::InputService* inputService() override;

private:
    class InputBridge;
    void idleExpired();
    bool permissionBlocked(protocol::MessageType type, const std::optional<protocol::PermissionRequiredPayload>& notice,
                           bool logBlocked);

    CoordinatorSession& session_;
    Dependencies deps_;
    std::unique_ptr<InputBridge> inputBridge_;
    std::weak_ptr<CoordinatorCapture> capture_;
    std::function<bool()> protectedCaptureBusy_;
    core::TimerHandle idleTimer_;
    bool idleTimerArmed_ = false;
};

}  // namespace vantorel::coordinator
