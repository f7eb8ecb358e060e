// The clipboard family. No line holds clipboard content: counts, ids, types and outcomes only.
#include "coordinator/coordinator_clipboard.h"

#include "clipboard/clipboard_service.h"
#include "clipboard/clipboard_text.h"
#include "core/log.h"
#include "protocol/message_type.h"
#include "protocol/session_payloads.h"
#include "signaling/signaling_service.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

void reply(const signaling::Request& r, protocol::ActionResultPayload payload) {
    r.answer(MessageType::actionResult, std::move(payload));
}

// The answer of a clipboard request on a machine whose clipboard cannot be reached.
protocol::ActionResultPayload clipboardUnavailable(const signaling::Request& r) {
    const std::string command(protocol::wireName(r.type()));
    coordinatorLog(command + " failed — no clipboard");
    return protocol::ActionResultPayload::failed(command, "Clipboard unavailable");
}

}  // namespace

void CoordinatorClipboard::startWatching() {
    if (clipboard_) clipboard_->startWatching();
}

void CoordinatorClipboard::clearHistoryCache() {
    if (clearHistoryCache_) clearHistoryCache_();
}

void CoordinatorClipboard::getClipboard(const protocol::GetClipboardPayload& p, const signaling::Request& r) {
    if (!clipboard_) return reply(r, clipboardUnavailable(r));
    coordinatorLog(std::string("GET_CLIPBOARD received — includeText: ") + (p.includeText ? "true" : "false"));
    const auto snapshot = clipboard_->getClipboard(p.includeText);
    r.answer(MessageType::clipboardSnapshot, snapshot);
    coordinatorLog("CLIPBOARD_SNAPSHOT sent — type: " + snapshot.contentType +
                   ", sensitive: " + (snapshot.isSensitive ? "true" : "false"));
}

void CoordinatorClipboard::setClipboardText(const protocol::SetClipboardTextPayload& p, const signaling::Request& r) {
    if (!clipboard_) return reply(r, clipboardUnavailable(r));
    coordinatorLog("SET_CLIPBOARD_TEXT received — " + std::to_string(clipboard::characterCount(p.text)) + " chars");
    // One write that replaces the content: a refused write leaves the earlier content in place.
    const bool ok = clipboard_->setClipboardText(p.text);
    reply(r, ok ? protocol::ActionResultPayload::succeeded("SET_CLIPBOARD_TEXT")
                : protocol::ActionResultPayload::failed("SET_CLIPBOARD_TEXT", "Failed to write to clipboard"));
    coordinatorLog(std::string("SET_CLIPBOARD_TEXT result: ") + (ok ? "ok" : "failed"));
}

void CoordinatorClipboard::getClipboardHistory(const protocol::GetClipboardHistoryPayload& p,
                                               const signaling::Request& r) {
    if (!clipboard_) return reply(r, clipboardUnavailable(r));
    const std::int64_t limit = p.limit.value_or(20);
    coordinatorLog("GET_CLIPBOARD_HISTORY received — limit: " + std::to_string(limit));
    protocol::ClipboardHistoryResult result;
    result.items = clipboard_->getHistory(limit);
    result.total = static_cast<std::int64_t>(result.items.size());
    r.answer(MessageType::clipboardHistoryResult, result);
    coordinatorLog("CLIPBOARD_HISTORY_RESULT sent — " + std::to_string(result.total) + " items");
}

void CoordinatorClipboard::restoreClipboardItem(const protocol::RestoreClipboardItemPayload& p,
                                                const signaling::Request& r) {
    if (!clipboard_) return reply(r, clipboardUnavailable(r));
    coordinatorLog("RESTORE_CLIPBOARD_ITEM received — id: " + p.itemId);
    const auto result = clipboard_->restoreItem(p.itemId);
    protocol::ActionResultPayload payload;
    payload.success = result.success;
    payload.command = "RESTORE_CLIPBOARD_ITEM";
    payload.error = result.error;
    reply(r, std::move(payload));
    coordinatorLog(std::string("RESTORE_CLIPBOARD_ITEM result: ") + (result.success ? "ok" : "failed") + " — " +
                   result.error.value_or("no error"));
}

void CoordinatorClipboard::pinClipboardItem(const protocol::PinClipboardItemPayload& p, const signaling::Request& r) {
    if (!clipboard_) return reply(r, clipboardUnavailable(r));
    coordinatorLog("PIN_CLIPBOARD_ITEM received — id: " + p.itemId + ", pinned: " + (p.pinned ? "true" : "false"));
    const bool found = clipboard_->pinItem(p.itemId, p.pinned);
    reply(r, found ? protocol::ActionResultPayload::succeeded("PIN_CLIPBOARD_ITEM")
                   : protocol::ActionResultPayload::failed("PIN_CLIPBOARD_ITEM", "Item not found"));
}

}  // namespace vantorel::coordinator
