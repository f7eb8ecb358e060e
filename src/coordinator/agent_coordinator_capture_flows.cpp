// The file capture flows: the file is opened or revealed through the file launcher, then the flow
// waits for a window and captures.
#include <algorithm>

#include "coordinator/agent_coordinator.h"
#include "core/log.h"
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
        reply(r, failedAfter(kCommand, std::move(error), owner->elapsedSince(startedAt)));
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
    if (error) co_return reply(r, failedAfter(kCommand, *error, self->elapsedSince(startedAt)));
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
        visible = self->checkHasVisibleWindow(bundleId, appName, std::nullopt);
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

}  // namespace vantorel::coordinator
