// The coordinator's file requests: the granted-folder catalogue, metadata and chunks of files the
// search found, and the search, open and reveal of those files.
#include <algorithm>
#include <set>

#include "coordinator/agent_coordinator.h"
#include "core/log.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/file_chunk_reader.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/native_folder_catalog.h"
#include "files/search/file_launcher_internal.h"
#include "files/search/file_launcher_service.h"
#include "files/grants/native_folder_grant_error.h"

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

constexpr std::string_view kCapabilityProbe = "__VANTOREL_FILE_CAPABILITIES__";

std::set<std::string> pathSet(const std::vector<std::filesystem::path>& urls) {
    std::set<std::string> out;
    for (const auto& url : urls) out.insert(url.string());
    return out;
}

}  // namespace

bool AgentCoordinator::fullDiskAccessGateOpen() const {
    if (bookmarks_ && !bookmarks_->activeURLs().empty()) return true;
    return permissions_->testFullDiskAccess() != protocol::PermissionState::missing;
}

// ---- granted folders, metadata and chunks ----
// The file work runs in the background; the reply goes out only on the connection the request came
// on and while the owner's folder access is what it was when the request arrived.

void AgentCoordinator::didReceiveAuthorizedFolders(S& s, const std::string& requestId) {
    using files::NativeFolderCatalogResult;
    const Request r = s.bindRequest(MessageType::getAuthorizedFolders, requestId);
    const auto fail = [&](files::NativeFolderGrantError error) {
        r.answer(MessageType::actionResult, NativeFolderCatalogResult::failure(error));
    };
    if (folderCatalogInFlight_) return fail(files::NativeFolderGrantError::busy);
    if (!bookmarks_) return fail(files::NativeFolderGrantError::storage);
    auto context = bookmarks_->folderGrantContext();
    if (!context) return fail(context.error());
    folderCatalogInFlight_ = true;
    auto grant = std::make_shared<files::NativeFolderGrantContext>(std::move(*context));
    using Built = core::Expected<std::unique_ptr<files::NativeFolderCatalog>, files::NativeFolderGrantError>;
    deps_.scheduler.runInBackgroundFor(
        [grant]() -> std::shared_ptr<Built> {
            return std::make_shared<Built>(files::NativeFolderCatalog::build(*grant));
        },
        [weak = weak_from_this(), grant, r](std::shared_ptr<Built> built) {
            const auto self = weak.lock();
            if (!self) return;
            self->folderCatalogInFlight_ = false;
            if (!r.answerable()) return;
            std::optional<files::NativeFolderGrantError> error;
            if (self->bookmarks_->accessRevision() != grant->accessRevision) {
                error = files::NativeFolderGrantError::expired;
            } else if (!*built) {
                error = built->error();
            } else {
                auto sent = (**built)->withCurrentResult([&](const NativeFolderCatalogResult& result) {
                    r.answer(MessageType::actionResult, result);
                });
                if (!sent) error = sent.error();
            }
            if (error) r.answer(MessageType::actionResult, NativeFolderCatalogResult::failure(*error));
        });
}

void AgentCoordinator::didReceiveReadFileMetadata(S& s, const protocol::FileMetadataPayload& p,
                                                  const RequestId& id) {
    using files::FileMetadataResult;
    if (!id) return;
    const Request r = s.bindRequest(MessageType::readFileMetadata, id);
    if (fileMetadataInFlight_) return (void)r.answer(MessageType::actionResult, FileMetadataResult::failure("TRANSFER_BUSY"));
    const auto url = fileLauncher_ ? fileLauncher_->resolveFile(p.fileId) : std::nullopt;
    if (!url || !bookmarks_)
        return (void)r.answer(MessageType::actionResult, FileMetadataResult::failure("FILE_REFERENCE_EXPIRED"));
    const auto roots = bookmarks_->activeRoots();
    const auto revision = bookmarks_->accessRevision();
    fileMetadataInFlight_ = true;
    deps_.scheduler.runInBackgroundFor(
        [url = *url, roots]() -> FileMetadataResult {
            auto reference = files::NativeFileReference::make(url, roots);
            if (reference) return (*reference)->metadata();
            if (const auto* fileError = std::get_if<files::NativeFileError>(&reference.error()))
                return FileMetadataResult::failure(files::toString(*fileError));
            return FileMetadataResult::failure("FILE_METADATA_UNAVAILABLE");
        },
        [weak = weak_from_this(), revision, r](FileMetadataResult result) {
            const auto self = weak.lock();
            if (!self) return;
            self->fileMetadataInFlight_ = false;
            if (!r.answerable()) return;
            if (self->bookmarks_->accessRevision() != revision)
                result = FileMetadataResult::failure("FOLDER_PERMISSION_REQUIRED");
            r.answer(MessageType::actionResult, std::move(result));
        });
}

void AgentCoordinator::didReceiveReadFileChunk(S& s, const protocol::ReadFileChunkPayload& p, const RequestId& id) {
    using files::FileChunkResult;
    if (!id) return;
    const Request r = s.bindRequest(MessageType::readFileChunk, id);
    if (p.fileId == kCapabilityProbe) {
        FileChunkResult probe;
        probe.success = true;
        return (void)r.answer(MessageType::actionResult, std::move(probe));
    }
    if (fileChunkReadInFlight_) return (void)r.answer(MessageType::actionResult, FileChunkResult::failure("TRANSFER_BUSY"));
    const auto url = fileLauncher_ ? fileLauncher_->resolveFile(p.fileId) : std::nullopt;
    if (!url || !bookmarks_)
        return (void)r.answer(MessageType::actionResult, FileChunkResult::failure("FILE_REFERENCE_EXPIRED"));
    const auto roots = bookmarks_->activeRoots();
    const auto revision = bookmarks_->accessRevision();
    fileChunkReadInFlight_ = true;
    deps_.scheduler.runInBackgroundFor(
        [url = *url, roots, offset = p.offset, limit = p.limit, expected = p.expectedVersion]() -> FileChunkResult {
            return files::FileChunkReader::read(url, roots, offset, limit, expected);
        },
        [weak = weak_from_this(), roots, revision, r](FileChunkResult result) {
            const auto self = weak.lock();
            if (!self) return;
            self->fileChunkReadInFlight_ = false;
            if (!r.answerable()) return;
            if (self->bookmarks_->accessRevision() != revision ||
                pathSet(self->bookmarks_->activeURLs()) != pathSet(roots.paths()))
                result = FileChunkResult::failure("FOLDER_PERMISSION_REQUIRED");
            r.answer(MessageType::actionResult, std::move(result));
        });
}

// ---- search, open and reveal ----

void AgentCoordinator::didReceiveSearchFiles(S& s, const protocol::SearchFilesPayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::searchFiles, id);
    coordinatorLog("SEARCH_FILES received — query: '" + p.query + "'");
    if (!fileLauncher_ || !fullDiskAccessGateOpen()) {
        coordinatorLog("SEARCH_FILES blocked — Full Disk Access not granted");
        protocol::FileSearchResultsPayload blocked;
        blocked.query = p.query;
        blocked.error = std::string(protocol::FileSearchResultsPayload::kFullDiskAccessRequired);
        return (void)r.answer(MessageType::fileSearchResults, std::move(blocked));
    }
    searchFilesTask(weak_from_this(), p, r);
}

QCoro::Task<void> AgentCoordinator::searchFilesTask(std::weak_ptr<AgentCoordinator> weak,
                                                    protocol::SearchFilesPayload p, Request r) {
    auto launcher = [&] { return weak.lock()->fileLauncher_; }();
    const auto results = co_await launcher->searchFiles(std::move(p));
    const auto self = weak.lock();
    if (!self) co_return;
    const auto count = results.results.size();
    if (!r.answer(MessageType::fileSearchResults, results)) co_return;
    coordinatorLog("FILE_SEARCH_RESULTS sent — " + std::to_string(count) + " results");
}

void AgentCoordinator::didReceiveOpenFile(S& s, const protocol::OpenFilePayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::openFile, id);
    coordinatorLog("OPEN_FILE received — fileId: " + p.fileId);
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    auto onEvent = [weak, r, fileId = p.fileId](const protocol::FileOpenActionResult& event) {
        const auto self = weak.lock();
        if (!self) return;
        if (!r.answer(MessageType::actionResult, event)) return;
        coordinatorLog("OPEN_FILE lifecycle: " + event.action + " — " + event.targetFileName.value_or(fileId));
    };
    if (!fileLauncher_) {
        protocol::FileOpenActionResult error;
        error.action = "error";
        error.error = std::string(protocol::FileOpenActionResult::kFileNotFound);
        return onEvent(error);
    }
    fileLauncher_->openFile(p.fileId, id.value_or(std::string()), std::move(onEvent));
}

void AgentCoordinator::didReceiveRevealFile(S& s, const protocol::RevealFilePayload& p, const RequestId& id) {
    const Request r = s.bindRequest(MessageType::revealFile, id);
    coordinatorLog("REVEAL_FILE received — fileId: " + p.fileId);
    if (!fileLauncher_)
        return reply(r, protocol::ActionResultPayload::failed(
                            "REVEAL_FILE", std::string(protocol::FileOpenActionResult::kFileNotFound)));
    revealFileTask(weak_from_this(), p.fileId, r);
}

QCoro::Task<void> AgentCoordinator::revealFileTask(std::weak_ptr<AgentCoordinator> weak, std::string fileId,
                                                   Request r) {
    auto launcher = [&] { return weak.lock()->fileLauncher_; }();
    const auto result = co_await launcher->revealFile(std::move(fileId));
    const auto self = weak.lock();
    if (!self) co_return;
    protocol::ActionResultPayload payload;
    payload.success = result.success;
    payload.command = "REVEAL_FILE";
    payload.error = result.success ? std::nullopt : result.error;
    self->reply(r, std::move(payload));
}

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
    const auto launcher = self->fileLauncher_;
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
    const auto launcher = self->fileLauncher_;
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
