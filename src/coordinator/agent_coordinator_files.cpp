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
#include "files/search/file_launcher_service.h"

namespace vantorel::coordinator {

using protocol::MessageType;

namespace {

void coordinatorLog(const std::string& message) { core::log("Coordinator", message); }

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
    const auto fail = [&](files::NativeFolderGrantError error) {
        send(MessageType::actionResult, NativeFolderCatalogResult::failure(error), requestId);
    };
    if (folderCatalogInFlight_) return fail(files::NativeFolderGrantError::busy);
    if (!bookmarks_) return fail(files::NativeFolderGrantError::storage);
    auto context = bookmarks_->folderGrantContext();
    if (!context) return fail(context.error());
    const auto readContext = s.readContext();
    folderCatalogInFlight_ = true;
    auto grant = std::make_shared<files::NativeFolderGrantContext>(std::move(*context));
    using Built = core::Expected<std::unique_ptr<files::NativeFolderCatalog>, files::NativeFolderGrantError>;
    deps_.scheduler.runInBackgroundFor(
        [grant]() -> std::shared_ptr<Built> {
            return std::make_shared<Built>(files::NativeFolderCatalog::build(*grant));
        },
        [weak = weak_from_this(), grant, readContext, requestId](std::shared_ptr<Built> built) {
            const auto self = weak.lock();
            if (!self) return;
            self->folderCatalogInFlight_ = false;
            if (!self->signaling_->isCurrentRead(readContext)) return;
            std::optional<files::NativeFolderGrantError> error;
            if (self->bookmarks_->accessRevision() != grant->accessRevision) {
                error = files::NativeFolderGrantError::expired;
            } else if (!*built) {
                error = built->error();
            } else {
                auto sent = (**built)->withCurrentResult([&](const NativeFolderCatalogResult& result) {
                    self->send(MessageType::actionResult, result, requestId);
                });
                if (!sent) error = sent.error();
            }
            if (error)
                self->send(MessageType::actionResult, NativeFolderCatalogResult::failure(*error), requestId);
        });
}

void AgentCoordinator::didReceiveReadFileMetadata(S& s, const protocol::FileMetadataPayload& p, const RequestId& r) {
    using files::FileMetadataResult;
    if (!r) return;
    if (fileMetadataInFlight_) return send(MessageType::actionResult, FileMetadataResult::failure("TRANSFER_BUSY"), r);
    const auto url = fileLauncher_ ? fileLauncher_->resolveFile(p.fileId) : std::nullopt;
    if (!url || !bookmarks_)
        return send(MessageType::actionResult, FileMetadataResult::failure("FILE_REFERENCE_EXPIRED"), r);
    const auto roots = bookmarks_->activeURLs();
    const auto revision = bookmarks_->accessRevision();
    const auto readContext = s.readContext();
    fileMetadataInFlight_ = true;
    deps_.scheduler.runInBackgroundFor(
        [url = *url, roots]() -> FileMetadataResult {
            auto reference = files::NativeFileReference::make(url, roots);
            if (reference) return (*reference)->metadata();
            if (const auto* fileError = std::get_if<files::NativeFileError>(&reference.error()))
                return FileMetadataResult::failure(files::toString(*fileError));
            return FileMetadataResult::failure("FILE_METADATA_UNAVAILABLE");
        },
        [weak = weak_from_this(), revision, readContext, r](FileMetadataResult result) {
            const auto self = weak.lock();
            if (!self) return;
            self->fileMetadataInFlight_ = false;
            if (!self->signaling_->isCurrentRead(readContext)) return;
            if (self->bookmarks_->accessRevision() != revision)
                result = FileMetadataResult::failure("FOLDER_PERMISSION_REQUIRED");
            self->send(MessageType::actionResult, std::move(result), r);
        });
}

void AgentCoordinator::didReceiveReadFileChunk(S& s, const protocol::ReadFileChunkPayload& p, const RequestId& r) {
    using files::FileChunkResult;
    if (!r) return;
    if (p.fileId == kCapabilityProbe) {
        FileChunkResult probe;
        probe.success = true;
        return send(MessageType::actionResult, std::move(probe), r);
    }
    if (fileChunkReadInFlight_) return send(MessageType::actionResult, FileChunkResult::failure("TRANSFER_BUSY"), r);
    const auto url = fileLauncher_ ? fileLauncher_->resolveFile(p.fileId) : std::nullopt;
    if (!url || !bookmarks_)
        return send(MessageType::actionResult, FileChunkResult::failure("FILE_REFERENCE_EXPIRED"), r);
    const auto roots = bookmarks_->activeURLs();
    const auto revision = bookmarks_->accessRevision();
    const auto readContext = s.readContext();
    fileChunkReadInFlight_ = true;
    deps_.scheduler.runInBackgroundFor(
        [url = *url, roots, offset = p.offset, limit = p.limit, expected = p.expectedVersion]() -> FileChunkResult {
            return files::FileChunkReader::read(url, roots, offset, limit, expected);
        },
        [weak = weak_from_this(), roots, revision, readContext, r](FileChunkResult result) {
            const auto self = weak.lock();
            if (!self) return;
            self->fileChunkReadInFlight_ = false;
            if (!self->signaling_->isCurrentRead(readContext)) return;
            if (self->bookmarks_->accessRevision() != revision ||
                pathSet(self->bookmarks_->activeURLs()) != pathSet(roots))
                result = FileChunkResult::failure("FOLDER_PERMISSION_REQUIRED");
            self->send(MessageType::actionResult, std::move(result), r);
        });
}

// ---- search, open and reveal ----

void AgentCoordinator::didReceiveSearchFiles(S&, const protocol::SearchFilesPayload& p, const RequestId& r) {
    coordinatorLog("SEARCH_FILES received — query: '" + p.query + "'");
    if (!fileLauncher_ || !fullDiskAccessGateOpen()) {
        coordinatorLog("SEARCH_FILES blocked — Full Disk Access not granted");
        protocol::FileSearchResultsPayload blocked;
        blocked.query = p.query;
        blocked.error = std::string(protocol::FileSearchResultsPayload::kFullDiskAccessRequired);
        return send(MessageType::fileSearchResults, std::move(blocked), r);
    }
    searchFilesTask(weak_from_this(), p, r);
}

QCoro::Task<void> AgentCoordinator::searchFilesTask(std::weak_ptr<AgentCoordinator> weak,
                                                    protocol::SearchFilesPayload p, RequestId r) {
    auto launcher = [&] { return weak.lock()->fileLauncher_; }();
    const auto results = co_await launcher->searchFiles(std::move(p));
    const auto self = weak.lock();
    if (!self) co_return;
    const auto count = results.results.size();
    self->send(MessageType::fileSearchResults, results, r);
    coordinatorLog("FILE_SEARCH_RESULTS sent — " + std::to_string(count) + " results");
}

void AgentCoordinator::didReceiveOpenFile(S&, const protocol::OpenFilePayload& p, const RequestId& r) {
    coordinatorLog("OPEN_FILE received — fileId: " + p.fileId);
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    auto onEvent = [weak, r, fileId = p.fileId](const protocol::FileOpenActionResult& event) {
        const auto self = weak.lock();
        if (!self) return;
        self->send(MessageType::actionResult, event, r);
        coordinatorLog("OPEN_FILE lifecycle: " + event.action + " — " + event.targetFileName.value_or(fileId));
    };
    if (!fileLauncher_) {
        protocol::FileOpenActionResult error;
        error.action = "error";
        error.error = std::string(protocol::FileOpenActionResult::kFileNotFound);
        return onEvent(error);
    }
    fileLauncher_->openFile(p.fileId, r.value_or(std::string()), std::move(onEvent));
}

void AgentCoordinator::didReceiveRevealFile(S&, const protocol::RevealFilePayload& p, const RequestId& r) {
    coordinatorLog("REVEAL_FILE received — fileId: " + p.fileId);
    if (!fileLauncher_)
        return reply(r, protocol::ActionResultPayload::failed(
                            "REVEAL_FILE", std::string(protocol::FileOpenActionResult::kFileNotFound)));
    revealFileTask(weak_from_this(), p.fileId, r);
}

QCoro::Task<void> AgentCoordinator::revealFileTask(std::weak_ptr<AgentCoordinator> weak, std::string fileId,
                                                   RequestId r) {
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

}  // namespace vantorel::coordinator
