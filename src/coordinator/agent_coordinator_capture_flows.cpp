// The capture flows: "OPEN_APP_AND_CAPTURE", and the file flows, where the file is opened or
// revealed through the file launcher, then the flow waits for a window and captures.
#include <QString>
#include <algorithm>

#include "coordinator/agent_coordinator.h"
#include "coordinator/coordinator_desktop.h"
#include "core/log.h"
#include "desktop/app_launcher_service.h"
#include "desktop/window_service.h"
#include "files/grants/native_file_reference.h"
#include "files/search/file_launcher_internal.h"
#include "files/search/file_launcher_service.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

// The file manager's names on the wire and in the log.
constexpr const char* kFinderBundleId = "com.apple.finder";
constexpr const char* kFinderName = "Finder";
constexpr const char* kRevealFailed = "Failed to reveal file in Finder";

// Polls the file flows make: `timeoutMs` / 250 rounded down (none below 250), at most 240; 40
// when absent.
std::int64_t pollBudget(std::optional<std::int64_t> timeoutMs) {
    if (!timeoutMs) return AgentCoordinator::kDefaultFilePolls;
    return std::clamp<std::int64_t>(*timeoutMs / AgentCoordinator::kFilePollInterval.count(), 0,
                                    AgentCoordinator::kMaxFilePolls);
}

protocol::ActionResultPayload failedAfter(const std::string& command, std::string error, double durationMs) {
    auto payload = protocol::ActionResultPayload::failed(command, std::move(error));
    payload.durationMs = durationMs;
    return payload;
}

std::int64_t capturePause(std::optional<std::int64_t> delayMs, std::int64_t fallback) {
    return std::clamp<std::int64_t>(delayMs.value_or(fallback), 0, AgentCoordinator::kMaxCapturePauseMs);
}

}  // namespace

// ---- open and reveal with a capture ----
// The file is opened or revealed through the file launcher, so only a confined, non-executable file
// under the granted folders reaches an application; then the flow waits for a window and captures.

void AgentCoordinator::didReceiveOpenFileAndCapture(S& s, const protocol::OpenFileAndCapturePayload& p,
                                                    const RequestId& r) {
    coordinatorLog("OPEN_FILE_AND_CAPTURE received — fileId: " + p.fileId);
    openFileAndCaptureTask(weak_from_this(), p, s.bindRequest(MessageType::openFileAndCapture, r));
}

void AgentCoordinator::didReceiveRevealFileAndCapture(S& s, const protocol::RevealFileAndCapturePayload& p,
                                                      const RequestId& r) {
    coordinatorLog("REVEAL_FILE_AND_CAPTURE received — fileId: " + p.fileId);
    revealFileAndCaptureTask(weak_from_this(), p, s.bindRequest(MessageType::revealFileAndCapture, r));
}

QCoro::Task<void> AgentCoordinator::openFileAndCaptureTask(std::weak_ptr<AgentCoordinator> weak,
                                                           protocol::OpenFileAndCapturePayload p, Request r) {
    constexpr const char* kCommand = "OPEN_FILE_AND_CAPTURE";
    auto self = weak.lock();
    if (!self) co_return;
    const std::int64_t startedAt = self->deps_.clock.uptimeMillis();
    const auto fail = [&](const std::shared_ptr<AgentCoordinator>& owner, std::string error) {
        reply(r, failedAfter(kCommand, std::move(error), owner->session_->elapsedSince(startedAt)));
    };
    const auto launcher = self->session_->fileLauncher;
    if (!launcher || !launcher->resolveFile(p.fileId)) co_return fail(self, "File not found or expired");

    // The launcher answers once before any launch (a refusal, or the reveal when no application
    // handles the type), or "launching" and then the launch's outcome.
    struct Opened {
        std::optional<std::string> appName;
        protocol::FileOpenActionResult outcome;
    };
    files::launcher::Continuation<Opened> opened(self->deps_.scheduler);
    auto appName = std::make_shared<std::optional<std::string>>();
    launcher->openFile(p.fileId, r.id().value_or(std::string()), [opened, appName](const protocol::FileOpenActionResult& e) {
        if (e.action == "launching") {
            *appName = e.defaultAppName.value_or("");
            return;
        }
        opened.resume(Opened{*appName, e});
    });
    self.reset();
    const Opened result = co_await opened;
    self = weak.lock();
    if (!self) co_return;

    std::optional<std::string> bundleId;
    std::string name;
    std::int64_t defaultPause = 1500;
    const auto& event = result.outcome;
    if (!result.appName) {
        // No launch was tried: the file was revealed, or refused.
        if (event.action != "revealedInFinder") co_return fail(self, event.error.value_or(kRevealFailed));
        bundleId = kFinderBundleId;
        name = kFinderName;
    } else {
        bundleId = event.frontmostAppBundleId;
        name = *result.appName;
        coordinatorLog(std::string("Opening file with default app: ") + (name.empty() ? "unknown" : name) + " (" +
                       bundleId.value_or("") + ")");
        if (event.action == "error") {
            const std::string error = event.error.value_or("");
            // A file that changed under the launch is a refusal, not a launch failure.
            if (error == files::toString(files::NativeFileError::changed)) co_return fail(self, error);
            coordinatorLog("Failed to launch handler app: " + error);
        }
    }
    waitAndCaptureScreen(weak, bundleId, name, p.timeoutMs, capturePause(p.delayAfterVisibleMs, defaultPause),
                         "Warning: Polling timed out. No visible window detected for file. Capturing screen anyway.",
                         startedAt, kCommand, r);
}

QCoro::Task<void> AgentCoordinator::revealFileAndCaptureTask(std::weak_ptr<AgentCoordinator> weak,
                                                             protocol::RevealFileAndCapturePayload p, Request r) {
    constexpr const char* kCommand = "REVEAL_FILE_AND_CAPTURE";
    auto self = weak.lock();
    if (!self) co_return;
    const std::int64_t startedAt = self->deps_.clock.uptimeMillis();
    const auto launcher = self->session_->fileLauncher;
    std::optional<std::string> error = std::string(protocol::FileOpenActionResult::kFileNotFound);
    if (launcher) {
        self.reset();
        const auto revealed = co_await launcher->revealFile(p.fileId);
        self = weak.lock();
        if (!self) co_return;
        error = revealed.success ? std::nullopt : std::optional(revealed.error.value_or(kRevealFailed));
    }
    if (error) co_return reply(r, failedAfter(kCommand, *error, self->session_->elapsedSince(startedAt)));
    waitAndCaptureScreen(weak, std::string(kFinderBundleId), kFinderName, p.timeoutMs,
                         capturePause(p.delayAfterVisibleMs, 750),
                         "Warning: Polling timed out. No Finder window detected. Capturing screen anyway.", startedAt,
                         kCommand, r);
}

QCoro::Task<void> AgentCoordinator::waitAndCaptureScreen(std::weak_ptr<AgentCoordinator> weak,
                                                         std::optional<std::string> bundleId, std::string appName,
                                                         std::optional<std::int64_t> timeoutMs, std::int64_t pauseMs,
                                                         std::string timeoutLine, std::int64_t startedAt,
                                                         std::string command, Request r) {
    const std::int64_t budget = pollBudget(timeoutMs);
    bool visible = false;
    for (std::int64_t poll = 0; poll < budget && !visible; ++poll) {
        auto self = weak.lock();
        if (!self || !r.answerable()) co_return;
        visible = self->desktop_->checkHasVisibleWindow(bundleId, appName, std::nullopt);
        if (visible) break;
        auto& scheduler = self->deps_.scheduler;
        self.reset();
        co_await core::delay(scheduler, kFilePollInterval);
    }
    if (!visible) coordinatorLog(timeoutLine);
    {
        auto self = weak.lock();
        if (!self) co_return;
        auto& scheduler = self->deps_.scheduler;
        self.reset();
        co_await core::delay(scheduler, std::chrono::milliseconds(pauseMs));
    }
    auto self = weak.lock();
    if (!self || !r.answerable()) co_return;
    co_await self->captureAndReturnScreenshot(startedAt, std::move(command), std::move(r));
}

// ---- open an application and capture it ----

namespace {

constexpr const char* kOpenAppCommand = "OPEN_APP_AND_CAPTURE";

bool capturesWindow(const std::string& mode) { return mode == "window" || mode == "app"; }

// One capture of the shown window: the window itself with its identity, or its whole display; any
// other mode captures nothing.
QCoro::Task<std::optional<ShowAppCapture>> captureShown(AgentCoordinator::ScreenshotCapture capture, std::string mode,
                                                        std::optional<std::string> expectedBundle,
                                                        protocol::ShowAppWindow window) {
    if (capturesWindow(mode)) {
        if (!capture.captureWindowImage) co_return std::nullopt;
        auto captured = co_await capture.captureWindowImage(window, std::move(expectedBundle));
        if (!captured) co_return std::nullopt;
        co_return ShowAppCapture{std::move(captured->image), std::move(captured->identity)};
    }
    if (mode == "screen") {
        if (!capture.captureFullDisplayAsync) co_return std::nullopt;
        auto captured = co_await capture.captureFullDisplayAsync(true, window.displayID, media::CaptureFormat::jpeg(0.8),
                                                                 std::nullopt, true);
        if (!captured) co_return std::nullopt;
        co_return ShowAppCapture{std::move(captured->cgImage), std::nullopt};
    }
    co_return std::nullopt;
}

int boundedMs(std::optional<std::int64_t> value, std::int64_t fallback, int maximum) {
    return static_cast<int>(std::clamp<std::int64_t>(value.value_or(fallback), 0, maximum));
}

}  // namespace

void AgentCoordinator::didReceiveOpenAppAndCapture(S& s, const protocol::OpenAppAndCapturePayload& p,
                                                   const RequestId& id) {
    coordinatorLog(std::string("OPEN_APP_AND_CAPTURE received — app: ") +
                   p.appBundleId.value_or(p.appName.value_or("")) + ", window: " + p.windowId.value_or("-") +
                   ", mode: " + p.captureMode);
    ShowAppRequest request{p, s.bindRequest(MessageType::openAppAndCapture, id), session_->screenEpoch,
                           deps_.clock.uptimeMillis()};
    // One at a time: the newer request supersedes the running one.
    if (showApp_) showApp_->cancel();
    showApp_ = std::make_shared<core::Cancellation>();
    showAppTask(weak_from_this(), std::move(request), showApp_);
}

QCoro::Task<void> AgentCoordinator::showAppTask(std::weak_ptr<AgentCoordinator> weak, ShowAppRequest request,
                                                std::shared_ptr<core::Cancellation> cancellation) {
    const auto result = co_await runShowApp(weak, request, cancellation);
    const auto self = weak.lock();
    // Nothing for a connection that is gone or was replaced.
    if (!self || !request.request.answerable()) co_return;
    if (result)
        co_return self->sendCapturedScreenshot(result->image, result->identity, request.startedAt, kOpenAppCommand,
                                               request.request);
    const auto error = result.error().description();
    coordinatorLog("OPEN_APP_AND_CAPTURE failed: " + error);
    auto payload = protocol::ActionResultPayload::failed(kOpenAppCommand, error);
    payload.durationMs = self->session_->elapsedSince(request.startedAt);
    reply(request.request, std::move(payload));
}

QCoro::Task<desktop::ShowResult<ShowAppCapture>> AgentCoordinator::runShowApp(
    std::weak_ptr<AgentCoordinator> weak, ShowAppRequest request, std::shared_ptr<core::Cancellation> cancellation) {
    using desktop::ShowAppTarget;
    using desktop::ShowFailure;
    using Requirement = ShowAppTarget::WindowRequirement;
    // The request holds while it is not superseded, its connection is the live one, and the screen
    // stayed unlocked in the same epoch.
    const ShowAppTarget::Validate validate = [weak, bound = request.request, epoch = request.screenEpoch,
                                              cancellation]() -> desktop::ShowResult<void> {
        if (cancellation->isCancelled()) return core::unexpected(ShowFailure::cancelledTask());
        const auto self = weak.lock();
        if (!self) return core::unexpected(ShowFailure::cancelledTask());
        if (!bound.isCurrent() || self->session_->screenEpoch != epoch || self->screenLocked())
            return core::unexpected(ShowFailure::of(protocol::ShowAppError::displayChanged));
        return {};
    };
    if (auto valid = validate(); !valid) co_return core::unexpected(valid.error());
    std::optional<desktop::DesktopPlatform> platform;
    std::shared_ptr<desktop::AppLauncherService> apps;
    ScreenshotCapture capture;
    {
        const auto self = weak.lock();
        if (!self) co_return core::unexpected(ShowFailure::cancelledTask());
        if (!self->desktop_->focusPlatform()) co_return core::unexpected(ShowFailure::of(protocol::ShowAppError::missingApp));
        platform.emplace(*self->desktop_->focusPlatform());
        apps = self->desktop_->apps();
        capture = self->screenshotCapture_;
    }
    const auto& p = request.payload;
    // A name finds its desktop id only when exactly one installed application bears it.
    ShowAppTarget::LookupBundle lookup = [apps](const std::string& name) -> std::optional<std::string> {
        if (!apps) return std::nullopt;
        std::optional<std::string> found;
        for (const auto& entry : apps->getInstalledApps()) {
            if (QString::fromStdString(entry.name).compare(QString::fromStdString(name), Qt::CaseInsensitive) != 0)
                continue;
            if (found) return std::nullopt;
            found = entry.bundleId;
        }
        return found;
    };
    auto target = ShowAppTarget::begin(
        *platform, {p.appBundleId, p.appName, p.windowId, p.expectedWindowTitle, std::nullopt, true, std::move(lookup),
                    [](std::string_view title) { return desktop::WindowService::isDummyWindow(title); }});
    if (!target) co_return core::unexpected(target.error());
    const auto requirement = capturesWindow(p.captureMode) ? Requirement::capturable : Requirement::frontmost;
    const auto shown = co_await (*target)->waitForWindow(
        boundedMs(p.timeoutMs, kOpenAppTimeoutMs, ShowAppTarget::kMaxTimeoutMs),
        boundedMs(p.delayAfterVisibleMs, kOpenAppSettleMs, ShowAppTarget::kMaxSettleMs), requirement, validate,
        cancellation);
    if (!shown) co_return core::unexpected(shown.error());
    const auto shownTarget = *target;
    const ShowAppTarget::Observe observe =
        [validate, shownTarget, requirement]() -> desktop::ShowResult<std::optional<protocol::ShowAppWindow>> {
        if (auto valid = validate(); !valid) return core::unexpected(valid.error());
        return shownTarget->currentWindow(requirement);
    };
    const ShowAppTarget::Capture<ShowAppCapture> grab = [capture, mode = p.captureMode,
                                                         bundle = p.appBundleId](protocol::ShowAppWindow window) {
        return captureShown(capture, mode, bundle, window);
    };
    co_return co_await ShowAppTarget::captureVerified<ShowAppCapture>(platform->scheduler, *shown, observe, grab,
                                                                      cancellation);
}

}  // namespace vantorel::coordinator
