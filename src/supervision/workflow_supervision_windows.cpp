// The windows of a supervised application and their stored contexts.
#include <algorithm>

#include "core/log.h"
#include "platform/accessibility_trust.h"
#include "supervision/window_titles.h"
#include "supervision/workflow_supervision_service.h"

namespace vantorel::supervision {

namespace {

// The accessibility subrole of a client window: standard windows and dialogs, anything else a
// floating or unknown kind the accessibility pass skips.
std::string subroleOf(platform::WindowKind kind) {
    switch (kind) {
        case platform::WindowKind::normal:
        case platform::WindowKind::unspecified: return "AXStandardWindow";
        case platform::WindowKind::dialog: return "AXDialog";
        case platform::WindowKind::utility:
        case platform::WindowKind::toolbar: return "AXFloatingWindow";
        default: return "AXUnknown";
    }
}

bool onCurrentDesktop(const platform::ClientWindow& w, const platform::WindowSnapshot& snapshot) {
    return !w.desktop || *w.desktop == platform::kAllDesktops ||
           (snapshot.currentDesktop && *w.desktop == *snapshot.currentDesktop);
}

// Layer 0, at least 50 × 50, not transparent.
bool qualifies(const platform::ClientWindow& w) {
    return w.layer == 0 && w.bounds.width >= 50 && w.bounds.height >= 50 && w.alpha > 0.01;
}

}  // namespace

std::vector<WorkflowSupervisionService::ActiveWindowInfo> WorkflowSupervisionService::getActiveWindows(
    std::int32_t anchorPid, const std::optional<std::string>& bundleId, const std::set<std::int32_t>& knownPids,
    const std::string& sessionId, const WindowReading& reading) const {
    std::vector<ActiveWindowInfo> result;
    if (!reading.snapshot) return result;
    const platform::WindowSnapshot& snapshot = *reading.snapshot;

    // The application's process: the first running application with the bundle identifier.
    std::int32_t appPid = anchorPid;
    const auto hasBundle = [&](std::int32_t pid) {
        const auto app = reading.applications.find(pid);
        return bundleId && app != reading.applications.end() && app->second.bundleIdentifier == bundleId;
    };
    if (bundleId) {
        for (const auto& [pid, app] : reading.applications) {
            if (app.bundleIdentifier == bundleId) {
                appPid = pid;
                break;
            }
        }
    }

    std::vector<const platform::ClientWindow*> kept;
    for (const auto& w : snapshot.windows) {
        if (w.kind == platform::WindowKind::desktop || !w.pid) continue;
        if (knownPids.count(*w.pid) != 0 || *w.pid == anchorPid || hasBundle(*w.pid)) kept.push_back(&w);
    }
    const auto keptWindow = [&](std::uint32_t number) -> const platform::ClientWindow* {
        const auto found = std::find_if(kept.begin(), kept.end(), [&](const auto* w) { return w->number == number; });
        return found == kept.end() ? nullptr : *found;
    };

    std::set<std::string> titlesSeen;
    std::set<std::uint32_t> numbersSeen;
    const auto add = [&](const std::string& title, std::optional<std::int64_t> number) {
        if (title.empty() || isDummyWindow(title) || titlesSeen.count(title) != 0) return;
        titlesSeen.insert(title);
        ActiveWindowInfo info;
        info.title = title;
        info.normalizedTitle = normalizeTitle(title);
        info.fingerprint = sessionId + "|" + info.normalizedTitle;
        info.windowId = number;
        result.push_back(std::move(info));
    };

    // Accessibility pass: the application's windows on the current desktop, front first.
    if (!platform_.accessibility || platform_.accessibility->isProcessTrusted()) {
        for (const auto& element : snapshot.windows) {
            if (element.pid != appPid || element.kind == platform::WindowKind::desktop ||
                !onCurrentDesktop(element, snapshot))
                continue;
            const std::uint32_t number = element.number;
            if (number != 0) numbersSeen.insert(number);
            const std::string subrole = subroleOf(element.kind);
            if (!subrole.empty() && subrole != "AXStandardWindow" && subrole != "AXDialog") continue;
            const std::string elementTitle = element.title.value_or("");
            if (const auto* entry = keptWindow(number)) {
                if (!qualifies(*entry)) continue;
                const std::string listed = entry->title.value_or("");
                add(listed.empty() ? elementTitle : listed, number);
            } else {
                add(elementTitle, number != 0 ? std::optional<std::int64_t>(number) : std::nullopt);
            }
        }
    }
    // Window-list pass: the other kept windows, in list order.
    for (const auto* w : kept) {
        if (numbersSeen.count(w->number) != 0 || !qualifies(*w)) continue;
        add(w->title.value_or(""), static_cast<std::int64_t>(w->number));
    }
    return result;
}

bool WorkflowSupervisionService::recordWindows(MonitoredSession& s, const std::vector<ActiveWindowInfo>& windows,
                                               std::int64_t sampledAt) {
    std::set<std::string> active;
    for (const auto& w : windows) {
        const auto stored = database_.getWindowContext(w.fingerprint);
        storage::WindowContextRecord row;
        row.window_fingerprint = w.fingerprint;
        row.session_id = s.sessionId;
        row.window_title = w.title;
        row.normalized_title = w.normalizedTitle;
        // The owner's labels stay while the title, time and active flag are refreshed.
        if (stored) {
            row.monitor_kind = stored->monitor_kind;
            row.monitor_label = stored->monitor_label;
            row.workflow_description = stored->workflow_description;
        }
        row.last_seen_at = sampledAt;
        row.is_active = true;
        row.window_id = w.windowId;
        database_.saveWindowContext(row);
        active.insert(w.fingerprint);
    }
    database_.deactivateAllWindows(s.sessionId, active, sampledAt);
    if (windows.empty()) return false;

    const std::string& title = windows.front().title;
    const bool changed = s.lastWindowTitle && *s.lastWindowTitle != title;
    const bool moved = s.lastWindowTitle != title;
    s.lastWindowTitle = title;
    if (!s.anchorWindowTitle) {
        s.anchorWindowTitle = title;
        core::log("WorkflowSupervision", "📌 Anchor window title set for " + s.anchorAppName + ": '" + title + "'");
    }
    if (moved) core::log("WorkflowSupervision", "🪟 Window title for " + s.anchorAppName + ": '" + title + "'");
    return changed;
}

}  // namespace vantorel::supervision
