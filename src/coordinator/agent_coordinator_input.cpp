// The coordinator's remote input requests; each one keeps an armed stream idle timer alive.
#include "coordinator/agent_coordinator.h"

#include "clipboard/clipboard_text.h"
#include "core/log.h"
#include "input/input_service.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

}  // namespace

// ---- remote input ----

bool AgentCoordinator::permissionBlocked(MessageType type,
                                         const std::optional<protocol::PermissionRequiredPayload>& notice,
                                         bool logBlocked) {
    if (!notice) return false;
    if (logBlocked)
        coordinatorLog(std::string(protocol::wireName(type)) + " blocked — missing permission: " + notice->permission);
    send(MessageType::permissionRequired, *notice);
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

void AgentCoordinator::didReceiveInputClick(S& s, const protocol::InputClickPayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::inputClick, id);
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    auto [result, ms] = timed(deps_.clock, [&] { return deps_.input.handleClick(p); });
    if (permissionBlocked(MessageType::inputClick, result.permission, true)) return;
    coordinatorLog("INPUT_CLICK dispatched");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_CLICK");
    payload.durationMs = ms;
    reply(r, std::move(payload));
}

void AgentCoordinator::didReceiveInputMouseDown(S& s, const protocol::InputMouseDownPayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::inputMouseDown, id);
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    const auto result = deps_.input.handleMouseDown(p);
    if (permissionBlocked(MessageType::inputMouseDown, result.permission, true)) return;
    reply(r, protocol::ActionResultPayload::succeeded("INPUT_MOUSE_DOWN"));
}

void AgentCoordinator::didReceiveInputMouseMove(S& s, const protocol::InputMouseMovePayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::inputMouseMove, id);
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    const auto result = deps_.input.handleMouseMove(p);
    if (permissionBlocked(MessageType::inputMouseMove, result.permission, true)) return;
    reply(r, protocol::ActionResultPayload::succeeded("INPUT_MOUSE_MOVE"));
}

void AgentCoordinator::didReceiveInputMouseUp(S& s, const protocol::InputMouseUpPayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::inputMouseUp, id);
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    const auto result = deps_.input.handleMouseUp(p);
    if (permissionBlocked(MessageType::inputMouseUp, result.permission, true)) return;
    reply(r, protocol::ActionResultPayload::succeeded("INPUT_MOUSE_UP"));
}

void AgentCoordinator::didReceiveInputScroll(S& s, const protocol::InputScrollPayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::inputScroll, id);
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    auto [result, ms] = timed(deps_.clock, [&] { return deps_.input.handleScroll(p); });
    if (permissionBlocked(MessageType::inputScroll, result.permission, false)) return;
    coordinatorLog("INPUT_SCROLL dispatched");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_SCROLL");
    payload.durationMs = ms;
    reply(r, std::move(payload));
}

void AgentCoordinator::didReceiveInputText(S& s, const protocol::InputTextPayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::inputText, id);
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    auto [result, ms] = timed(deps_.clock, [&] { return deps_.input.handleText(p); });
    if (permissionBlocked(MessageType::inputText, result.permission, true)) return;
    coordinatorLog("INPUT_TEXT processed — " + std::to_string(clipboard::characterCount(p.text)) + " character(s)");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_TEXT");
    payload.durationMs = ms;
    reply(r, std::move(payload));
}

void AgentCoordinator::didReceiveInputKey(S& s, const protocol::InputKeyPayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::inputKey, id);
    if (streamIdleTimerArmed_) startStreamIdleTimer();
    auto [result, ms] = timed(deps_.clock, [&] { return deps_.input.handleKey(p); });
    if (permissionBlocked(MessageType::inputKey, result.permission, true)) return;
    if (result.status == input::InputResult::Status::unknownKey) {
        reply(r, protocol::ActionResultPayload::failed("INPUT_KEY", "Unknown key"));
        return;
    }
    // The key itself is never logged.
    coordinatorLog("INPUT_KEY processed — keyCode: (redacted)");
    auto payload = protocol::ActionResultPayload::succeeded("INPUT_KEY");
    payload.durationMs = ms;
    reply(r, std::move(payload));
}

}  // namespace vantorel::coordinator
