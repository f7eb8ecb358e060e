// Routing from the signalling service's message delegate to the handler families: each request is
// bound to the connection it arrived on here, as it arrives, and handed to its family.
#include "coordinator/agent_coordinator.h"
#include "coordinator/coordinator_clipboard.h"

namespace vantorel::coordinator {

using protocol::MessageType;

// ---- clipboard ----

void AgentCoordinator::didReceiveGetClipboard(S& s, const protocol::GetClipboardPayload& p, const RequestId& id) {
    clipboard_->getClipboard(p, s.bindRequest(MessageType::getClipboard, id));
}

void AgentCoordinator::didReceiveSetClipboardText(S& s, const protocol::SetClipboardTextPayload& p,
                                                  const RequestId& id) {
    clipboard_->setClipboardText(p, s.bindRequest(MessageType::setClipboardText, id));
}

void AgentCoordinator::didReceiveGetClipboardHistory(S& s, const protocol::GetClipboardHistoryPayload& p,
                                                     const RequestId& id) {
    clipboard_->getClipboardHistory(p, s.bindRequest(MessageType::getClipboardHistory, id));
}

void AgentCoordinator::didReceiveRestoreClipboardItem(S& s, const protocol::RestoreClipboardItemPayload& p,
                                                      const RequestId& id) {
    clipboard_->restoreClipboardItem(p, s.bindRequest(MessageType::restoreClipboardItem, id));
}

void AgentCoordinator::didReceivePinClipboardItem(S& s, const protocol::PinClipboardItemPayload& p,
                                                  const RequestId& id) {
    clipboard_->pinClipboardItem(p, s.bindRequest(MessageType::pinClipboardItem, id));
}

}  // namespace vantorel::coordinator
