// The stream and input family: the WebRTC offer and candidates, start and stop, the idle timer,
// the cursor position and the remote input requests; each input request keeps an armed stream idle
// timer alive.
#include "coordinator/coordinator_stream.h"

#include <algorithm>

#include "clipboard/clipboard_text.h"
#include "coordinator/coordinator_capture.h"
#include "coordinator/coordinator_desktop.h"
#include "coordinator/coordinator_ports.h"
#include "coordinator/coordinator_session.h"
#include "core/log.h"
#include "input/input_service.h"
#include "media/capture_service.h"
#include "platform/display_list.h"
#include "state/agent_state.h"

namespace vantorel::coordinator {

using signaling::Request;


using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

// A viewer peer's owner: the "WEBRTC_OFFER" that made it, bound to the connection it came on. The
// answer, the candidates and a data-channel screenshot's WebSocket fallback go out on that
// connection only while it is current; the viewer is served while the offer's account is signed in.
class OfferOwner final : public media::PeerOwner {
public:
    OfferOwner(signaling::Request offer, std::weak_ptr<CoordinatorCapture> capture)
        : offer_(std::move(offer)), capture_(std::move(capture)) {}
    bool accountSignedIn() const override { return offer_.accountCurrent(); }
    void sendAnswer(const protocol::WebrtcAnswerPayload& payload) const override {
        offer_.answer(MessageType::webrtcAnswer, payload);
    }
    void sendIceCandidate(const protocol::WebrtcIceCandidatePayload& payload) const override {
        offer_.answer(MessageType::webrtcIceCandidate, payload);
    }
    void handleScreenshotCapture(std::optional<std::string> requestId) const override {
        const auto capture = capture_.lock();
        auto request = offer_.alongside(MessageType::screenshot, std::move(requestId));
        if (capture && request) capture->screenshot(std::move(*request), "datachannel");
    }

private:
    signaling::Request offer_;
    std::weak_ptr<CoordinatorCapture> capture_;
};

}  // namespace

// The input service as the viewer's data channels reach it.
class CoordinatorStream::InputBridge final : public media::InputService {
public:
    explicit InputBridge(input::InputService& input) : input_(input) {}
    void handleMouseMove(const protocol::InputMouseMovePayload& p) override { input_.handleMouseMove(p); }
    void handleMouseDown(const protocol::InputMouseDownPayload& p) override { input_.handleMouseDown(p); }
    void handleMouseUp(const protocol::InputMouseUpPayload& p) override { input_.handleMouseUp(p); }
    void handleClick(const protocol::InputClickPayload& p) override { input_.handleClick(p); }
    void handleScroll(const protocol::InputScrollPayload& p) override { input_.handleScroll(p); }
    void handleText(const protocol::InputTextPayload& p) override { input_.handleText(p); }
    void handleKey(const protocol::InputKeyPayload& p) override { input_.handleKey(p); }
    void releaseHeldInput() override { input_.releaseHeldInput(); }

private:
    input::InputService& input_;
};

// ---- stream idle timer ----

CoordinatorStream::CoordinatorStream(CoordinatorSession& session, Dependencies dependencies)
    : session_(session),
      deps_(std::move(dependencies)),
      inputBridge_(std::make_unique<InputBridge>(deps_.input)),
      protectedCaptureBusy_([&capture = deps_.capture] { return capture.protectedCaptureBusy(); }) {}

CoordinatorStream::~CoordinatorStream() { idleTimer_.cancel(); }

// ---- the viewer's peer ----

void CoordinatorStream::withdrawHumanControl() { session_.authority->withdrawHumanControl(); }

void CoordinatorStream::stopCapture() { deps_.capture.stopCapture(); }

media::InputService* CoordinatorStream::inputService() { return inputBridge_.get(); }

void CoordinatorStream::startIdleTimer() {
    idleTimer_.cancel();
    idleTimerArmed_ = true;
    const std::weak_ptr<CoordinatorStream> weak = weak_from_this();
    idleTimer_ = session_.scheduler.callAfter(kStreamIdleTimeout, [weak] {
        if (auto self = weak.lock()) self->idleExpired();
    });
}

void CoordinatorStream::stopIdleTimer() {
    idleTimer_.cancel();
    idleTimer_ = {};
    idleTimerArmed_ = false;
}

void CoordinatorStream::endAccountStream() {
    stopIdleTimer();
    deps_.capture.stopCapture();
    deps_.input.releaseHeldInput();
}

void CoordinatorStream::idleExpired() {
    // The spent timer still counts as armed until a disarming path runs.
    coordinatorLog("⚠️ Stream idle for " + std::to_string(kStreamIdleTimeout.count()) + "s — auto-stopping capture");
    deps_.capture.stopCapture();
    deps_.input.releaseHeldInput();
    session_.send(MessageType::actionResult, protocol::ActionResultPayload::failed("STREAM_STOPPED", kIdleStopError));
}

// ---- the capture's own stops and starts ----

void CoordinatorStream::wireCapture(std::weak_ptr<CoordinatorCapture> capture) {
    capture_ = std::move(capture);
    const std::weak_ptr<CoordinatorStream> weak = weak_from_this();
    deps_.capture.setOnCriticalMemoryPressure([weak] {
        auto self = weak.lock();
        if (!self) return;
        coordinatorLog("⚠️ Capture stopped due to critical memory pressure — notifying browser");
        self->stopIdleTimer();
        self->deps_.input.releaseHeldInput();
        self->session_.send(MessageType::actionResult,
                            protocol::ActionResultPayload::failed("STREAM_STOPPED", kMemoryStopError));
    });
    deps_.capture.configureProtectedCapture(
        [weak](const protocol::NativeHumanPeerContext& context, std::string_view action,
               const media::NativeHumanCaptureIO::Body& body) {
            auto self = weak.lock();
            if (!self) throw media::NativeHumanCaptureFailure(media::NativeHumanCaptureError::unavailable);
            self->session_.authority->withCapturePermit(context, action, body);
        },
        [](const protocol::NativeHumanPeerContext&) { return false; },
        [weak](const protocol::NativeHumanPeerContext&, bool running) {
            auto self = weak.lock();
            if (!self) return;
            if (running) self->startIdleTimer();
            else self->stopIdleTimer();
            self->session_.send(MessageType::actionResult,
                                protocol::ActionResultPayload::succeeded(running ? "START_STREAM" : "STOP_STREAM"));
        });
    session_.authority->setProtectedCaptureRest(
        [weak](const protocol::NativeInputOwner& owner, std::function<void()> whenQuiescent) {
            auto self = weak.lock();
            const auto controller = self ? self->deps_.capture.protectedController() : nullptr;
            if (!controller) {
                whenQuiescent();
                return;
            }
            controller->stopOwned(owner, std::move(whenQuiescent));
        });
}

bool CoordinatorStream::inputCleanupReady() const {
    if (protectedCaptureBusy()) return false;
    return deps_.capture.protectedCaptureIsQuiescent();
}

// ---- WebRTC ----

void CoordinatorStream::offer(const protocol::WebrtcOfferPayload& offer,
                              const std::optional<protocol::VmHumanSession>& vmSession, const Request& r) {
    if (vmSession && vmSession->restartFrom) {
        if (deps_.peer) deps_.peer->restartOffer(offer.sdp, *vmSession);
        return;
    }
    coordinatorLog("Received WEBRTC_OFFER. Tearing down previous stream and setting up new peer...");
    deps_.capture.stopCapture();
    session_.send(MessageType::permissionsStatus,
         protocol::PermissionsStatusPayload{session_.state.screenRecordingPermission(), session_.state.accessibilityPermission(),
                                            session_.state.fullDiskAccessPermission()});
    session_.send(MessageType::agentReady,
         protocol::AgentReadyPayload{"granted", "granted",
                                     std::string(protocol::wireName(session_.state.fullDiskAccessPermission()))});
    // One reading of the lock for the inventory and the line.
    const auto inventory = deps_.desktop.sendInventory(std::nullopt, session_.screenLocked());
    coordinatorLog("Re-sent state to browser peer (" + std::to_string(inventory.apps.size()) +
                   " apps, locked: " + (inventory.screenLocked.value_or(false) ? "true" : "false") + ")");
    if (deps_.peer) deps_.peer->handleOffer(offer.sdp, vmSession, std::make_shared<OfferOwner>(r, capture_));
}

void CoordinatorStream::iceCandidate(const protocol::WebrtcIceCandidatePayload& candidate) {
    coordinatorLog("Received WEBRTC_ICE_CANDIDATE.");
    if (deps_.peer) deps_.peer->addIceCandidate(candidate.candidate, candidate.sdpMid, candidate.sdpMLineIndex.value_or(0));
}

// ---- stream ----

void CoordinatorStream::startStream(const Request& r) {
    coordinatorLog("START_STREAM received — starting capture");
    if (!deps_.capture.isStartRequested()) deps_.capture.startCapture(std::nullopt);
    startIdleTimer();
    CoordinatorSession::reply(r, protocol::ActionResultPayload::succeeded("START_STREAM"));
}

void CoordinatorStream::stopStream(const Request& r) {
    coordinatorLog("STOP_STREAM received — stopping capture");
    deps_.capture.stopCapture();
    deps_.input.releaseHeldInput();
    stopIdleTimer();
    CoordinatorSession::reply(r, protocol::ActionResultPayload::succeeded("STOP_STREAM"));
}

// ---- cursor, settings ----

void CoordinatorStream::cursorPosition(const Request& r) {
    coordinatorLog("GET_CURSOR_POSITION received");
    const auto displays = deps_.displays.displays();
    const auto captured = deps_.capture.currentDisplayID();
    const platform::DisplayInfo* chosen = nullptr;
    for (const auto& d : displays)
        if (captured && d.id == *captured) chosen = &d;
    if (!chosen)
        for (const auto& d : displays)
            if (d.isMain && !chosen) chosen = &d;
    if (!chosen && !displays.empty()) chosen = &displays.front();
    const auto pointer = deps_.pointerLocation ? deps_.pointerLocation() : std::nullopt;
    protocol::CursorPositionPayload position;
    if (chosen && pointer && chosen->width > 0 && chosen->height > 0) {
        // In the streamed display's own space: the display's origin is taken off first.
        const auto norm = [](double v, double origin, double size) { return std::clamp((v - origin) / size, 0.0, 1.0); };
        position.x = norm(pointer->x, chosen->originX, chosen->width);
        position.y = norm(pointer->y, chosen->originY, chosen->height);
    }
    r.answer(MessageType::cursorPosition, position);
}


// ---- remote input ----

bool CoordinatorStream::permissionBlocked(MessageType type,
                                         const std::optional<protocol::PermissionRequiredPayload>& notice,
                                         bool logBlocked) {
    if (!notice) return false;
    if (logBlocked)
        coordinatorLog(std::string(protocol::wireName(type)) + " blocked — missing permission: " + notice->permission);
    session_.send(MessageType::permissionRequired, *notice);
    return true;
}

namespace {
template <typename Fn>
std::pair<input::InputResult, double> timed(const core::Clock& clock, Fn&& fn) {
    const auto before = clock.uptimeMillis();
    auto result = fn();
    return {result, static_cast<double>(clock.uptimeMillis() - before)};
}
}  // namespace

void CoordinatorStream::inputClick(const protocol::InputClickPayload& p, const Request& r) {
    if (idleTimerArmed_) startIdleTimer();
    auto [result, ms] = timed(session_.clock, [&] { return deps_.input.handleClick(p); });
    if (permissionBlocked(MessageType::inputClick, result.permission, true)) return;
    coordinatorLog("INPUT_CLICK dispatched");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_CLICK");
    payload.durationMs = ms;
    CoordinatorSession::reply(r, std::move(payload));
}

void CoordinatorStream::inputMouseDown(const protocol::InputMouseDownPayload& p, const Request& r) {
    if (idleTimerArmed_) startIdleTimer();
    const auto result = deps_.input.handleMouseDown(p);
    if (permissionBlocked(MessageType::inputMouseDown, result.permission, true)) return;
    CoordinatorSession::reply(r, protocol::ActionResultPayload::succeeded("INPUT_MOUSE_DOWN"));
}

void CoordinatorStream::inputMouseMove(const protocol::InputMouseMovePayload& p, const Request& r) {
    if (idleTimerArmed_) startIdleTimer();
    const auto result = deps_.input.handleMouseMove(p);
    if (permissionBlocked(MessageType::inputMouseMove, result.permission, true)) return;
    CoordinatorSession::reply(r, protocol::ActionResultPayload::succeeded("INPUT_MOUSE_MOVE"));
}

void CoordinatorStream::inputMouseUp(const protocol::InputMouseUpPayload& p, const Request& r) {
    if (idleTimerArmed_) startIdleTimer();
    const auto result = deps_.input.handleMouseUp(p);
    if (permissionBlocked(MessageType::inputMouseUp, result.permission, true)) return;
    CoordinatorSession::reply(r, protocol::ActionResultPayload::succeeded("INPUT_MOUSE_UP"));
}

void CoordinatorStream::inputScroll(const protocol::InputScrollPayload& p, const Request& r) {
    if (idleTimerArmed_) startIdleTimer();
    auto [result, ms] = timed(session_.clock, [&] { return deps_.input.handleScroll(p); });
    if (permissionBlocked(MessageType::inputScroll, result.permission, false)) return;
    coordinatorLog("INPUT_SCROLL dispatched");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_SCROLL");
    payload.durationMs = ms;
    CoordinatorSession::reply(r, std::move(payload));
}

void CoordinatorStream::inputText(const protocol::InputTextPayload& p, const Request& r) {
    if (idleTimerArmed_) startIdleTimer();
    auto [result, ms] = timed(session_.clock, [&] { return deps_.input.handleText(p); });
    if (permissionBlocked(MessageType::inputText, result.permission, true)) return;
    coordinatorLog("INPUT_TEXT processed — " + std::to_string(clipboard::characterCount(p.text)) + " character(s)");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_TEXT");
    payload.durationMs = ms;
    CoordinatorSession::reply(r, std::move(payload));
}

void CoordinatorStream::inputKey(const protocol::InputKeyPayload& p, const Request& r) {
    if (idleTimerArmed_) startIdleTimer();
    auto [result, ms] = timed(session_.clock, [&] { return deps_.input.handleKey(p); });
    if (permissionBlocked(MessageType::inputKey, result.permission, true)) return;
    if (result.status == input::InputResult::Status::unknownKey) {
        CoordinatorSession::reply(r, protocol::ActionResultPayload::failed("INPUT_KEY", "Unknown key"));
        return;
    }
    // The key itself is never logged.
    coordinatorLog("INPUT_KEY processed — keyCode: (redacted)");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_KEY");
    payload.durationMs = ms;
    CoordinatorSession::reply(r, std::move(payload));
}


}  // namespace vantorel::coordinator
