// The coordinator's application and target requests: the installed catalogue and its icons, and
// target resolution with its history and alias learning.
#include <algorithm>

#include "coordinator/agent_coordinator.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/record.h"
#include "desktop/alias_service.h"
#include "desktop/app_launcher_service.h"
#include "desktop/target_resolver_service.h"

namespace vantorel::coordinator {

using protocol::MessageType;
using protocol::ResolveScope;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

// ["files", "openApps"]
std::string quotedList(const std::vector<ResolveScope>& scopes) {
    std::string out = "[";
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + std::string(protocol::wireName(scopes[i])) + "\"";
    }
    return out + "]";
}

bool isRecordedScope(ResolveScope scope) {
    return scope != ResolveScope::actionHistory && scope != ResolveScope::knownAliases;
}

}  // namespace

// The launch takes the installed entry with exactly this id; nothing else is resolved from it.
void AgentCoordinator::didReceiveLaunchApp(S&, const protocol::LaunchAppPayload& p, const RequestId& r, bool) {
    coordinatorLog("LAUNCH_APP received — bundleId: " + p.bundleId);
    if (!apps_)
        return reply(r, protocol::ActionResultPayload::failed(
                            "LAUNCH_APP", "App '" + p.bundleId + "' not found in any Applications directory"));
    launchAppTask(weak_from_this(), p.bundleId, r);
}

QCoro::Task<void> AgentCoordinator::launchAppTask(std::weak_ptr<AgentCoordinator> weak, std::string bundleId,
                                                  RequestId r) {
    auto apps = [&] { return weak.lock()->apps_; }();
    const auto launched = co_await apps->launchApp(std::move(bundleId));
    const auto self = weak.lock();
    if (!self) co_return;
    if (launched) co_return self->reply(r, protocol::ActionResultPayload::succeeded("LAUNCH_APP"));
    const auto error = launched.error().description();
    coordinatorLog("LAUNCH_APP failed: " + error);
    self->reply(r, protocol::ActionResultPayload::failed("LAUNCH_APP", error));
}

void AgentCoordinator::didReceiveGetInstalledApps(S&, const RequestId& r) {
    coordinatorLog("GET_INSTALLED_APPS received");
    protocol::InstalledAppsPayload payload;
    if (apps_) payload.apps = apps_->getInstalledApps();
    payload.scannedAt = core::formatIso8601Seconds(deps_.clock.wallMillis()).value_or("");
    const auto count = payload.apps.size();
    send(MessageType::installedAppsUpdated, std::move(payload), r);
    coordinatorLog("Emitting INSTALLED_APPS_UPDATED — " + std::to_string(count) + " apps (no icons, ~lightweight)");
}

void AgentCoordinator::didReceiveGetAppIcons(S&, const protocol::GetAppIconsPayload& p, const RequestId& r) {
    coordinatorLog("GET_APP_ICONS received — client has " + std::to_string(p.knownHashes.size()) + " cached icons");
    deps_.scheduler.runInBackgroundFor(
        [apps = apps_, known = p.knownHashes]() -> std::vector<protocol::AppIconEntry> {
            return apps ? apps->getAppIcons(known) : std::vector<protocol::AppIconEntry>{};
        },
        [weak = weak_from_this(), r](std::vector<protocol::AppIconEntry> icons) {
            const auto self = weak.lock();
            if (!self) return;
            const auto count = icons.size();
            self->send(MessageType::appIconsUpdated, protocol::AppIconsPayload{std::move(icons)}, r);
            coordinatorLog("Emitting APP_ICONS_UPDATED — " + std::to_string(count) + " delta icons");
        });
}

void AgentCoordinator::didReceiveResolveTarget(S&, const protocol::ResolveTargetPayload& p, const RequestId& r) {
    auto request = p;
    if (!fullDiskAccessGateOpen()) {
        std::vector<ResolveScope> skipped;
        std::erase_if(request.scopes, [&](ResolveScope scope) {
            const bool drop = scope == ResolveScope::files || scope == ResolveScope::recentProjects;
            if (drop) skipped.push_back(scope);
            return drop;
        });
        if (!skipped.empty()) coordinatorLog("RESOLVE_TARGET — FDA missing, skipping scopes: " + quotedList(skipped));
    }
    coordinatorLog("RESOLVE_TARGET received — query: '" + request.query + "', scopes: " + quotedList(request.scopes));
    if (!targetResolver_) return reply(r, protocol::ActionResultPayload::failed("RESOLVE_TARGET", "Resolver unavailable"));
    resolveTargetTask(weak_from_this(), std::move(request), r);
}

QCoro::Task<void> AgentCoordinator::resolveTargetTask(std::weak_ptr<AgentCoordinator> weak,
                                                      protocol::ResolveTargetPayload p, RequestId r) {
    auto resolver = [&] { return weak.lock()->targetResolver_; }();
    const auto result = co_await resolver->resolve(p.query, p.scopes, p.intent);
    const auto self = weak.lock();
    if (!self) co_return;
    if (!result.candidates.empty() && isRecordedScope(result.candidates.front().scope)) {
        const auto& best = result.candidates.front();
        self->history_.addEntry(p.query, best, protocol::ActionOutcome{true, best.suggestedAction});
        if (self->aliases_) self->aliases_->evaluateForAutoLearning(p.query, best, self->history_.getHistory());
    }
    protocol::ActionResultPayload payload;
    payload.command = "RESOLVE_TARGET";
    payload.durationMs = result.durationMs;
    if (auto json = core::encodeRecord(result)) {
        payload.success = true;
        payload.jsonPayload = std::move(*json);
        self->reply(r, std::move(payload));
        coordinatorLog("RESOLVE_TARGET result sent — status: " + result.status +
                       ", candidates: " + std::to_string(result.candidates.size()));
    } else {
        payload.error = "Failed to encode resolver result";
        self->reply(r, std::move(payload));
    }
}

void AgentCoordinator::didReceiveFocusWindow(S&, const protocol::FocusWindowPayload&, const RequestId& r, bool) {
    unsupported(MessageType::focusWindow, r);
}
void AgentCoordinator::didReceiveFocusApp(S&, const protocol::FocusAppPayload&, const RequestId& r, bool) {
    unsupported(MessageType::focusApp, r);
}

}  // namespace vantorel::coordinator
