#pragma once
// The clipboard family: "GET_CLIPBOARD", "SET_CLIPBOARD_TEXT", "GET_CLIPBOARD_HISTORY",
// "RESTORE_CLIPBOARD_ITEM" and "PIN_CLIPBOARD_ITEM", the watcher start() begins and the thumbnail
// cache the menu's clear-data action empties. No line holds clipboard content.

#include <functional>
#include <memory>

#include "protocol/clipboard_payloads.h"

namespace vantorel::clipboard {
class ClipboardService;
}
namespace vantorel::signaling {
class Request;
}

namespace vantorel::coordinator {

class CoordinatorClipboard {
public:
    // Unset: every clipboard request answers "Clipboard unavailable".
    void setService(std::shared_ptr<clipboard::ClipboardService> service) { clipboard_ = std::move(service); }
    void setHistoryCacheClearer(std::function<void()> clear) { clearHistoryCache_ = std::move(clear); }

    void startWatching();
    void clearHistoryCache();

    void getClipboard(const protocol::GetClipboardPayload& p, const signaling::Request& r);
    void setClipboardText(const protocol::SetClipboardTextPayload& p, const signaling::Request& r);
    void getClipboardHistory(const protocol::GetClipboardHistoryPayload& p, const signaling::Request& r);
    void restoreClipboardItem(const protocol::RestoreClipboardItemPayload& p, const signaling::Request& r);
    void pinClipboardItem(const protocol::PinClipboardItemPayload& p, const signaling::Request& r);

private:
    std::shared_ptr<clipboard::ClipboardService> clipboard_;
    std::function<void()> clearHistoryCache_;
};

}  // namespace vantorel::coordinator
