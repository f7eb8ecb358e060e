// The desktop and apps family: the installed catalogue and its icons, launching and focusing, target
// resolution with its history and alias learning, and the live show.
#include "coordinator/coordinator_desktop.h"

#include <QString>
#include <algorithm>
#include <any>
#include <filesystem>

#include "coordinator/coordinator_ports.h"
#include "coordinator/coordinator_session.h"
#include "core/async.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/record.h"
#include "desktop/alias_service.h"
#include "desktop/app_launcher_service.h"
#include "desktop/display_service.h"
#include "desktop/focus_service.h"
#include "desktop/window_service.h"
#include "media/capture_service.h"
#include "platform/file_manager.h"
#include "platform/running_applications.h"
#include "platform/window_system.h"
#include "desktop/target_resolver_service.h"
#include "state/agent_state.h"
#include "supervision/workflow_supervision_service.h"

namespace vantorel::coordinator {

using protocol::MessageType;
using protocol::ResolveScope;
using signaling::Request;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

void reply(const Request& r, protocol::ActionResultPayload payload) { CoordinatorSession::reply(r, std::move(payload)); }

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

CoordinatorDesktop::CoordinatorDesktop(CoordinatorSession& session, Dependencies dependencies)
    : session_(session), deps_(std::move(dependencies)) {}

// ---- the window inventory ----

protocol::AppsUpdatedPayload CoordinatorDesktop::sendInventory(const std::optional<Request>& request, bool locked) {
    protocol::AppsUpdatedPayload payload;
    const auto streamed = deps_.capture.currentDisplayID();
    if (windowService_) {
        std::optional<desktop::WindowService::ActivityByPid> activity;
        if (const auto& supervision = session_.state.workflowSupervisionService())
            activity = supervision->getActivityByPid();
        payload = windowService_->getEnrichedInventory(streamed, activity);
    } else {
        auto displays = desktop::DisplayService(deps_.displays).getActiveDisplays();
        payload.activeDisplayID = streamed;
        for (const auto& d : displays)
            if (d.isMain && !payload.activeDisplayID) payload.activeDisplayID = d.displayID;
        payload.displays = std::move(displays);
        payload.screenLocked = locked;
    }
    coordinatorLog("Emitting APPS_UPDATED with " + std::to_string(payload.apps.size()) + " apps, " +
                   std::to_string(payload.displays ? payload.displays->size() : 0) + " display(s)");
    if (request) request->answer(MessageType::appsUpdated, payload);
    else session_.send(MessageType::appsUpdated, payload);
    return payload;
}

void CoordinatorDesktop::sendInitialInventory() { sendInventory(std::nullopt, session_.screenLocked()); }

protocol::AppsUpdatedPayload CoordinatorDesktop::runningApplications() const {
    return windowService_ ? windowService_->getEnrichedInventory() : protocol::AppsUpdatedPayload{};
}

void CoordinatorDesktop::getWindows(const Request& r) {
    coordinatorLog("GET_WINDOWS received — refreshing inventory");
    sendInventory(r, session_.screenLocked());
}

// ---- the installed catalogue ----

void CoordinatorDesktop::warmUp() {
    if (apps_) session_.scheduler.runInBackground([apps = apps_] { apps->warmup(); }, [] {});
}

// The launch takes the installed entry with exactly this id; nothing else is resolved from it. The
// browser's viewer watching a session sees it through the live show instead, unless it is a
// background application its own controller asked for on an unlocked screen.
void CoordinatorDesktop::launchApp(const protocol::LaunchAppPayload& p, const Request& r, bool fromBrowser) {
    if (fromBrowser && showInLiveStream("LAUNCH_APP", p.bundleId, std::nullopt, std::nullopt, std::nullopt, r))
        return;
    coordinatorLog("LAUNCH_APP received — bundleId: " + p.bundleId);
    if (!apps_)
        return reply(r, protocol::ActionResultPayload::failed(
                            "LAUNCH_APP", "App '" + p.bundleId + "' not found in any Applications directory"));
    launchAppTask(weak_from_this(), p.bundleId, r);
}

QCoro::Task<void> CoordinatorDesktop::launchAppTask(Weak weak, std::string bundleId,
                                                  Request r) {
    auto apps = [&] { return weak.lock()->apps_; }();
    const auto launched = co_await apps->launchApp(std::move(bundleId));
    const auto self = weak.lock();
    if (!self) co_return;
    if (launched) co_return reply(r, protocol::ActionResultPayload::succeeded("LAUNCH_APP"));
    const auto error = launched.error().description();
    coordinatorLog("LAUNCH_APP failed: " + error);
    reply(r, protocol::ActionResultPayload::failed("LAUNCH_APP", error));
}

void CoordinatorDesktop::installedApps(const Request& r) {
    coordinatorLog("GET_INSTALLED_APPS received");
    protocol::InstalledAppsPayload payload;
    if (apps_) payload.apps = apps_->getInstalledApps();
    payload.scannedAt = core::formatIso8601Seconds(session_.clock.wallMillis()).value_or("");
    const auto count = payload.apps.size();
    r.answer(MessageType::installedAppsUpdated, std::move(payload));
    coordinatorLog("Emitting INSTALLED_APPS_UPDATED — " + std::to_string(count) + " apps (no icons, ~lightweight)");
}

void CoordinatorDesktop::appIcons(const protocol::GetAppIconsPayload& p, const Request& r) {
    coordinatorLog("GET_APP_ICONS received — client has " + std::to_string(p.knownHashes.size()) + " cached icons");
    session_.scheduler.runInBackgroundFor(
        [apps = apps_, known = p.knownHashes]() -> std::vector<protocol::AppIconEntry> {
            return apps ? apps->getAppIcons(known) : std::vector<protocol::AppIconEntry>{};
        },
        [weak = weak_from_this(), r](std::vector<protocol::AppIconEntry> icons) {
            const auto self = weak.lock();
            if (!self) return;
            const auto count = icons.size();
            if (!r.answer(MessageType::appIconsUpdated, protocol::AppIconsPayload{std::move(icons)})) return;
            coordinatorLog("Emitting APP_ICONS_UPDATED — " + std::to_string(count) + " delta icons");
        });
}

void CoordinatorDesktop::resolveTarget(const protocol::ResolveTargetPayload& p, const Request& r) {
    auto request = p;
    if (!deps_.fullDiskAccessGateOpen || !deps_.fullDiskAccessGateOpen()) {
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

QCoro::Task<void> CoordinatorDesktop::resolveTargetTask(Weak weak,
                                                      protocol::ResolveTargetPayload p, Request r) {
    auto resolver = [&] { return weak.lock()->targetResolver_; }();
    const auto result = co_await resolver->resolve(p.query, p.scopes, p.intent);
    const auto self = weak.lock();
    // A dropped answer leaves no trace: no history entry, no alias learned.
    if (!self || !r.answerable()) co_return;
    if (!result.candidates.empty() && isRecordedScope(result.candidates.front().scope)) {
        const auto& best = result.candidates.front();
        self->session_.history.addEntry(p.query, best, protocol::ActionOutcome{true, best.suggestedAction});
        if (self->aliases_) self->aliases_->evaluateForAutoLearning(p.query, best, self->session_.history.getHistory());
    }
    protocol::ActionResultPayload payload;
    payload.command = "RESOLVE_TARGET";
    payload.durationMs = result.durationMs;
    if (auto json = core::encodeRecord(result)) {
        payload.success = true;
        payload.jsonPayload = std::move(*json);
        reply(r, std::move(payload));
        coordinatorLog("RESOLVE_TARGET result sent — status: " + result.status +
                       ", candidates: " + std::to_string(result.candidates.size()));
    } else {
        payload.error = "Failed to encode resolver result";
        reply(r, std::move(payload));
    }
}

// ---- the live show ----

bool CoordinatorDesktop::showInLiveStream(std::string command, std::optional<std::string> bundle,
                                        std::optional<std::string> name, std::optional<std::string> windowID,
                                        std::optional<std::string> expectedWindowTitle, const Request& request) {
    if (!focusPlatform_ || !deps_.peer) return false;
    const auto controller = deps_.peer->vmControllerId();
    if (!controller) return false;
    std::optional<std::string> generation;
    if (!captureIsProtected()) generation = deps_.capture.liveGeneration();
    if (liveShow_) liveShow_->cancel();
    std::optional<std::filesystem::path> installedURL;
    if (bundle && apps_) installedURL = apps_->launchableURL(*bundle);
    // A menu-bar or background application opened by id alone has no window to show.
    if (bundle && !name && !windowID && deps_.peer->currentVMController() == controller && !session_.screenLocked() &&
        desktop::ShowAppTarget::isBackgroundApp(*focusPlatform_, *bundle, installedURL))
        return false;
    LiveShow show{std::move(command),
                  std::move(bundle),
                  std::move(name),
                  std::move(windowID),
                  std::move(expectedWindowTitle),
                  request,
                  session_.screenEpoch,
                  *controller,
                  std::move(generation),
                  std::move(installedURL),
                  session_.clock.uptimeMillis()};
    liveShow_ = std::make_shared<core::Cancellation>();
    liveShowTask(weak_from_this(), std::move(show), liveShow_);
    return true;
}

desktop::ShowResult<void> CoordinatorDesktop::liveShowIsCurrent(const LiveShow& show,
                                                              const core::Cancellation& cancellation) const {
    if (cancellation.isCancelled()) return core::unexpected(desktop::ShowFailure::cancelledTask());
    const bool current = show.request.isCurrent() && session_.screenEpoch == show.screenEpoch &&
                         !session_.screenLocked() && deps_.peer && deps_.peer->currentVMController() == show.controllerId &&
                         (!show.liveGeneration ||
                          (!captureIsProtected() && deps_.capture.liveGeneration() == show.liveGeneration));
    if (!current) return core::unexpected(desktop::ShowFailure::of(protocol::ShowAppError::streamChanged));
    return {};
}

QCoro::Task<void> CoordinatorDesktop::liveShowTask(Weak weak, LiveShow show,
                                                 std::shared_ptr<core::Cancellation> cancellation) {
    const auto result = co_await runLiveShow(weak, show, cancellation);
    if (const auto self = weak.lock()) self->finishLiveShow(show, result);
}

QCoro::Task<desktop::ShowResult<void>> CoordinatorDesktop::runLiveShow(Weak weak,
                                                                     LiveShow show,
                                                                     std::shared_ptr<core::Cancellation> cancellation) {
    using desktop::ShowAppTarget;
    using desktop::ShowFailure;
    using Requirement = ShowAppTarget::WindowRequirement;
    const ShowAppTarget::Validate validate = [weak, show, cancellation]() -> desktop::ShowResult<void> {
        const auto self = weak.lock();
        if (!self) return core::unexpected(ShowFailure::cancelledTask());
        return self->liveShowIsCurrent(show, *cancellation);
    };
    if (auto current = validate(); !current) co_return current;
    std::optional<desktop::DesktopPlatform> platform;
    if (const auto self = weak.lock()) platform.emplace(*self->focusPlatform_);
    auto target = ShowAppTarget::begin(
        *platform, {show.bundle, show.name, show.windowID, show.expectedWindowTitle, show.installedURL, true, {},
                    [](std::string_view title) { return desktop::WindowService::isDummyWindow(title); }});
    if (!target) co_return core::unexpected(target.error());
    const auto shown =
        co_await (*target)->waitForWindow(kLiveShowTimeoutMs, kLiveShowSettleMs, Requirement::frontmost, validate,
                                          cancellation);
    if (!shown) co_return core::unexpected(shown.error());
    std::optional<std::string> generation;
    {
        const auto self = weak.lock();
        if (!self) co_return core::unexpected(ShowFailure::cancelledTask());
        // Protected capture or no live capture: nothing to follow.
        if (self->captureIsProtected()) co_return desktop::ShowResult<void>{};
        generation = self->deps_.capture.liveGeneration();
        if (!generation) co_return desktop::ShowResult<void>{};
    }
    const auto shownTarget = *target;
    const ShowAppTarget::Observe observe =
        [validate, shownTarget]() -> desktop::ShowResult<std::optional<protocol::ShowAppWindow>> {
        if (auto current = validate(); !current) return core::unexpected(current.error());
        return shownTarget->currentWindow(Requirement::frontmost);
    };
    const ShowAppTarget::Follow follow = [weak, validate, shownTarget, window = *shown, generation = *generation,
                                          cancellation](std::uint32_t displayID) {
        return followShownWindow(weak, validate, shownTarget, window, generation, cancellation, displayID);
    };
    co_return co_await ShowAppTarget::followLiveWindow(*shown, observe, follow);
}

QCoro::Task<desktop::ShowResult<void>> CoordinatorDesktop::followShownWindow(
    Weak weak, desktop::ShowAppTarget::Validate validate,
    std::shared_ptr<desktop::ShowAppTarget> target, protocol::ShowAppWindow window, std::string generation,
    std::shared_ptr<core::Cancellation> cancellation, std::uint32_t displayID) {
    using desktop::ShowFailure;
    media::CaptureService* capture = nullptr;
    if (const auto self = weak.lock()) capture = &self->deps_.capture;
    if (!capture) co_return core::unexpected(ShowFailure::cancelledTask());
    // The capture moves only while the request still holds and the window stays exactly as shown.
    media::CaptureService::FollowValidate check = [validate, target, window]() -> core::Expected<void, std::any> {
        if (auto current = validate(); !current) return core::unexpected(std::any(current.error()));
        if (target->currentWindow(desktop::ShowAppTarget::WindowRequirement::frontmost) != window)
            return core::unexpected(std::any(ShowFailure::of(protocol::ShowAppError::displayChanged)));
        return {};
    };
    const auto followed = co_await capture->followLiveDisplay(displayID, std::move(generation), check, cancellation);
    if (followed) co_return desktop::ShowResult<void>{};
    const auto& failure = followed.error();
    using Kind = media::CaptureService::FollowFailure::Kind;
    switch (failure.kind) {
        case Kind::show: co_return core::unexpected(ShowFailure::of(failure.show));
        case Kind::cancelled: co_return core::unexpected(ShowFailure::cancelledTask());
        case Kind::capture: co_return core::unexpected(ShowFailure::caller(failure.capture.description));
        case Kind::caller:
            if (const auto* own = std::any_cast<ShowFailure>(&failure.cause)) co_return core::unexpected(*own);
            co_return core::unexpected(ShowFailure::of(protocol::ShowAppError::streamChanged));
    }
    co_return core::unexpected(ShowFailure::of(protocol::ShowAppError::streamChanged));
}

void CoordinatorDesktop::finishLiveShow(const LiveShow& show, const desktop::ShowResult<void>& result) {
    // Nothing for a changed connection, nor for a viewer whose controller took the session over.
    if (!show.request.answerable()) return;
    if (deps_.peer) {
        if (const auto controller = deps_.peer->vmControllerId(); controller && *controller != show.controllerId) return;
    }
    protocol::ActionResultPayload payload;
    payload.success = result.has_value();
    payload.command = show.command;
    if (!result) {
        // A show superseded by a newer one tells the viewer its stream moved on.
        payload.error = result.error().kind == desktop::ShowFailure::Kind::cancelled ? std::string(kStreamChanged)
                                                                                     : result.error().description();
        coordinatorLog(show.command + " live show failed: " + *payload.error);
    }
    payload.durationMs = session_.elapsedSince(show.startedAt);
    reply(show.request, std::move(payload));
}

// ---- focus ----

void CoordinatorDesktop::focusWindow(const protocol::FocusWindowPayload& p, const Request& r, bool fromBrowser) {
    // Without a desktop there is no window to find.
    if (!focusPlatform_) {
        coordinatorLog("FOCUS_WINDOW failed — no desktop to find window " + p.windowId + " on");
        return reply(r, protocol::ActionResultPayload::failed("FOCUS_WINDOW", "Window not found: " + p.windowId));
    }
    if (fromBrowser &&
        showInLiveStream("FOCUS_WINDOW", p.appBundleId, p.appName, p.windowId, p.expectedWindowTitle, r))
        return;
    // A request naming an application or a title is a show, served only through the live stream.
    if (p.appBundleId || p.appName || p.expectedWindowTitle)
        return reply(r, protocol::ActionResultPayload::failed("FOCUS_WINDOW", kStreamChanged));
    coordinatorLog("FOCUS_WINDOW received — windowId: " + p.windowId);
    focusWindowTask(weak_from_this(), p.windowId, r, session_.clock.uptimeMillis());
}

QCoro::Task<void> CoordinatorDesktop::focusWindowTask(Weak weak, std::string windowId,
                                                    Request r, std::int64_t startedAt) {
    std::optional<desktop::DesktopPlatform> platform;
    {
        const auto self = weak.lock();
        if (!self) co_return;
        platform.emplace(*self->focusPlatform_);
        // The stream moves to the window's display first, so the viewer sees the window come up.
        const auto display = desktop::DisplayService(self->deps_.displays, desktop::windowListSource(platform->windows))
                                 .displayForWindow(windowId);
        const auto captured = self->deps_.capture.currentDisplayID();
        if (display && captured && *display != *captured) {
            coordinatorLog("Window " + windowId + " is on display " + std::to_string(*display) + ", stream is on " +
                           std::to_string(*captured) + " — switching");
            self->deps_.capture.switchToDisplay(*display);
            co_await core::delay(self->session_.scheduler, kDisplaySwitchPause);
        }
    }
    desktop::FocusService focus(*platform);
    const auto result = co_await focus.focusWindow(windowId);
    const auto self = weak.lock();
    if (!self) co_return;
    const double elapsed = self->session_.elapsedSince(startedAt);
    const auto captured = self->deps_.capture.currentDisplayID();
    auto payload = result.success ? protocol::ActionResultPayload::succeeded("FOCUS_WINDOW")
                                  : protocol::ActionResultPayload::failed("FOCUS_WINDOW", result.detail);
    payload.durationMs = elapsed;
    reply(r, std::move(payload));
    coordinatorLog(std::string("FOCUS_WINDOW result: ") + (result.success ? "✅" : "❌") + " " + result.detail +
                   (captured ? " [display: " + std::to_string(*captured) + "]" : std::string()));
}

void CoordinatorDesktop::focusApp(const protocol::FocusAppPayload& p, const Request& r, bool fromBrowser) {
    if (!focusPlatform_) {
        coordinatorLog("FOCUS_APP failed — app '" + p.appName + "' not found");
        return reply(r, protocol::ActionResultPayload::failed(
                            "FOCUS_APP", "App '" + p.appName + "' not found in running applications"));
    }
    if (fromBrowser && showInLiveStream("FOCUS_APP", std::nullopt, p.appName, std::nullopt, std::nullopt, r)) return;
    coordinatorLog("FOCUS_APP received — appName: " + p.appName);
    focusAppTask(weak_from_this(), p.appName, r, session_.clock.uptimeMillis());
}

QCoro::Task<void> CoordinatorDesktop::focusAppTask(Weak weak, std::string appName,
                                                 Request r, std::int64_t startedAt) {
    const auto answer = [&](bool success, std::optional<std::string> error) {
        const auto self = weak.lock();
        if (!self) return;
        protocol::ActionResultPayload payload;
        payload.success = success;
        payload.command = "FOCUS_APP";
        payload.error = std::move(error);
        payload.durationMs = self->session_.elapsedSince(startedAt);
        reply(r, std::move(payload));
    };
    std::optional<desktop::DesktopPlatform> platform;
    std::optional<platform::RunningApplication> match;
    {
        const auto self = weak.lock();
        if (!self) co_return;
        platform.emplace(*self->focusPlatform_);
        // Regular applications only, in the order they are listed; the name in any letter case.
        const QString wanted = QString::fromStdString(appName).toLower();
        for (auto& app : platform->applications.runningApplications()) {
            if (app.activationPolicy != platform::ActivationPolicy::regular || !app.localizedName) continue;
            if (QString::fromStdString(*app.localizedName).toLower() != wanted) continue;
            match = std::move(app);
            break;
        }
    }
    if (!match) {
        coordinatorLog("FOCUS_APP failed — app '" + appName + "' not found");
        co_return answer(false, "App '" + appName + "' not found in running applications");
    }
    const std::string name = match->localizedName.value_or("?");
    // The activation counts only once the window manager names one of its windows active.
    bool activated = platform->applications.activate(match->pid);
    if (activated) {
        activated = false;
        for (auto waited = std::chrono::milliseconds(0);; waited += desktop::FocusService::kRaisePoll) {
            const auto front = platform->applications.frontmostApplication();
            if (front && front->pid == match->pid) {
                activated = true;
                break;
            }
            if (waited >= desktop::FocusService::kRaiseConfirmation) break;
            co_await core::delay(platform->scheduler, desktop::FocusService::kRaisePoll);
            if (!weak.lock()) co_return;
        }
    }
    if (activated) {
        coordinatorLog("FOCUS_APP — " + name + ": activated natively");
        co_return answer(true, std::nullopt);
    }
    // The fallback opens only the catalogued entry with exactly this application's desktop id.
    std::shared_ptr<desktop::AppLauncherService> apps;
    if (const auto self = weak.lock()) apps = self->apps_;
    if (!apps || !match->bundleIdentifier || !apps->applicationURL(*match->bundleIdentifier)) {
        coordinatorLog("FOCUS_APP — " + name + " native activation failed and no bundle URL found");
        co_return answer(false, "Failed to activate '" + appName + "'");
    }
    coordinatorLog("FOCUS_APP — " + name + " native activation blocked, falling back to openApplication");
    const auto opened = co_await apps->launchApp(*match->bundleIdentifier);
    const std::string error = opened ? std::string() : opened.error().description();
    coordinatorLog(std::string("FOCUS_APP openApplication completed — success: ") + (opened ? "true" : "false") +
                   ", error: " + (opened ? "none" : error));
    if (opened) answer(true, std::nullopt);
    else answer(false, "Failed to activate '" + appName + "': " + error);
}

// ---- visible windows ----

bool CoordinatorDesktop::checkHasVisibleWindow(const std::optional<std::string>& bundleId,
                                               const std::optional<std::string>& appName,
                                               const std::optional<std::string>& windowId) const {
    if (!focusPlatform_) return false;
    const auto snapshot = focusPlatform_->windows.snapshot();
    if (!snapshot || snapshot->windows.empty()) return false;
    const auto owners = focusPlatform_->applications.applicationsOf(*snapshot);
    const bool wantsBundle = bundleId && !bundleId->empty();
    const bool wantsName = appName && !appName->empty();
    // The file manager is known by its bus owner's process, whatever its desktop entry says.
    std::optional<std::int32_t> viewerPid;
    if (wantsBundle && *bundleId == "com.apple.finder" && fileViewer_)
        if (const auto owner = fileViewer_->owner()) viewerPid = owner->pid;
    const auto sameName = [&](const std::string& name) {
        return QString::fromStdString(name).compare(QString::fromStdString(*appName), Qt::CaseInsensitive) == 0;
    };
    for (const auto& w : snapshot->windows) {
        if (windowId && std::to_string(w.number) != *windowId) continue;
        if (w.layer != 0 || w.bounds.width < 100 || w.bounds.height < 100 || !(w.alpha > 0.1) || !w.isOnScreen)
            continue;
        if (desktop::WindowService::isDummyWindow(w.title.value_or("")) || !w.pid) continue;
        const auto app = owners.find(*w.pid);
        if (wantsBundle) {
            if (viewerPid && *viewerPid == *w.pid) return true;
            if (app != owners.end() && app->second.bundleIdentifier == *bundleId) return true;
        }
        if (wantsName) {
            if (app != owners.end() && app->second.localizedName && sameName(*app->second.localizedName)) return true;
            if (!w.className.empty() && sameName(w.className)) return true;
        }
    }
    return false;
}

}  // namespace vantorel::coordinator
