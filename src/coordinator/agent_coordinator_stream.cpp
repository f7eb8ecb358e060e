// The coordinator's stream requests: the WebRTC offer and candidates, start and stop, the idle
// timer, the cursor position and the owner's settings.
#include "coordinator/agent_coordinator.h"

#include <algorithm>

#include "core/log.h"
#include "input/input_service.h"
#include "media/capture_service.h"
#include "platform/display_list.h"
#include "state/agent_state.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

}  // namespace

// ---- stream idle timer ----

void AgentCoordinator::startStreamIdleTimer() {
    streamIdleTimer_.cancel();
    streamIdleTimerArmed_ = true;
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    streamIdleTimer_ = deps_.scheduler.callAfter(kStreamIdleTimeout, [weak] {
        if (auto self = weak.lock()) self->streamIdleExpired();
    });
}

void AgentCoordinator::stopStreamIdleTimer() {
    streamIdleTimer_.cancel();
    streamIdleTimer_ = {};
    streamIdleTimerArmed_ = false;
}

void AgentCoordinator::streamIdleExpired() {
    // The spent timer still counts as armed until a disarming path runs.
    coordinatorLog("⚠️ Stream idle for " + std::to_string(kStreamIdleTimeout.count()) + "s — auto-stopping capture");
    deps_.capture.stopCapture();
    deps_.input.releaseHeldInput();
    send(MessageType::actionResult, protocol::ActionResultPayload::failed("STREAM_STOPPED", kIdleStopError));
}

// ---- WebRTC ----

void AgentCoordinator::didReceiveOffer(S&, const protocol::WebrtcOfferPayload& offer,
                                       const std::optional<protocol::VmHumanSession>& vmSession) {
    if (vmSession && vmSession->restartFrom) {
        if (deps_.peer) deps_.peer->restartOffer(offer.sdp, *vmSession);
        return;
    }
    coordinatorLog("Received WEBRTC_OFFER. Tearing down previous stream and setting up new peer...");
    deps_.capture.stopCapture();
    send(MessageType::permissionsStatus,
         protocol::PermissionsStatusPayload{state_.screenRecordingPermission(), state_.accessibilityPermission(),
                                            state_.fullDiskAccessPermission()});
    send(MessageType::agentReady,
         protocol::AgentReadyPayload{"granted", "granted",
                                     std::string(protocol::wireName(state_.fullDiskAccessPermission()))});
    // One reading of the lock for the inventory and the line.
    const auto inventory = sendInventory(std::nullopt, screenLocked());
    coordinatorLog("Re-sent state to browser peer (" + std::to_string(inventory.apps.size()) +
                   " apps, locked: " + (inventory.screenLocked.value_or(false) ? "true" : "false") + ")");
    if (deps_.peer) deps_.peer->handleOffer(offer.sdp, vmSession);
}

void AgentCoordinator::didReceiveIceCandidate(S&, const protocol::WebrtcIceCandidatePayload& candidate) {
    coordinatorLog("Received WEBRTC_ICE_CANDIDATE.");
    if (deps_.peer) deps_.peer->addIceCandidate(candidate.candidate, candidate.sdpMid, candidate.sdpMLineIndex.value_or(0));
}

void AgentCoordinator::sendAnswer(const protocol::WebrtcAnswerPayload& payload) {
    send(MessageType::webrtcAnswer, payload);
}

void AgentCoordinator::sendIceCandidate(const protocol::WebrtcIceCandidatePayload& payload) {
    send(MessageType::webrtcIceCandidate, payload);
}

void AgentCoordinator::withdrawHumanControl() { session_->signaling->withdrawHumanControl(); }

bool AgentCoordinator::inputCleanupReady() const {
    if (protectedCaptureBusy_ && protectedCaptureBusy_()) return false;
    return deps_.capture.protectedCaptureIsQuiescent();
}

void AgentCoordinator::stopCapture() { deps_.capture.stopCapture(); }

bool AgentCoordinator::hasVmSession() const { return deps_.peer && deps_.peer->hasVmSession(); }

void AgentCoordinator::withdrawVmPeer() {
    if (deps_.peer) deps_.peer->withdrawVmPeer();
}

void AgentCoordinator::withdrawProtectedPeer() {
    if (deps_.peer) deps_.peer->withdrawProtectedPeer();
}

// ---- stream ----

void AgentCoordinator::didReceiveStartStream(S& s, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::startStream, id);
    coordinatorLog("START_STREAM received — starting capture");
    if (!deps_.capture.isStartRequested()) deps_.capture.startCapture(std::nullopt);
    startStreamIdleTimer();
    reply(r, protocol::ActionResultPayload::succeeded("START_STREAM"));
}

void AgentCoordinator::didReceiveStopStream(S& s, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::stopStream, id);
    coordinatorLog("STOP_STREAM received — stopping capture");
    deps_.capture.stopCapture();
    deps_.input.releaseHeldInput();
    stopStreamIdleTimer();
    reply(r, protocol::ActionResultPayload::succeeded("STOP_STREAM"));
}

// ---- cursor, settings ----

void AgentCoordinator::didReceiveGetCursorPosition(S& s, const RequestId& id) {
    coordinatorLog("GET_CURSOR_POSITION received");
    sendCursorPosition(s.bindRequest(MessageType::getCursorPosition, id));
}

void AgentCoordinator::sendCursorPosition(const Request& r) {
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

void AgentCoordinator::didReceiveUserSettingsUpdated(S&, const protocol::UserSettingsUpdatedPayload& p) {
    account_->userSettingsUpdated(p);
}

}  // namespace vantorel::coordinator
