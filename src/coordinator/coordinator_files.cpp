// The folder files family: the granted-folder catalogue, metadata and chunks of files the search
// found, and the search, open and reveal of those files.
#include "coordinator/coordinator_files.h"

#include <set>

#include "coordinator/coordinator_permissions.h"
#include "coordinator/coordinator_session.h"
#include "core/log.h"
#include "core/scheduler.h"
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

constexpr std::string_view kCapabilityProbe = "__VANTOREL_FILE_CAPABILITIES__";

std::set<std::string> pathSet(const std::vector<std::filesystem::path>& urls) {
    std::set<std::string> out;
    for (const auto& url : urls) out.insert(url.string());
    return out;
}

void reply(const signaling::Request& r, protocol::ActionResultPayload payload) {
    CoordinatorSession::reply(r, std::move(payload));
}

}  // namespace

CoordinatorFiles::CoordinatorFiles(CoordinatorSession& session, CoordinatorPermissions& permissions)
    : session_(session), permissions_(permissions) {}

bool CoordinatorFiles::fullDiskAccessGateOpen() const {
    if (session_.bookmarks && !session_.bookmarks->activeURLs().empty()) return true;
    return permissions_.fullDiskAccess() != protocol::PermissionState::missing;
}

// ---- granted folders, metadata and chunks ----
// The file work runs in the background; the reply goes out only on the connection the request came
// on and while the owner's folder access is what it was when the request arrived.

void CoordinatorFiles::authorizedFolders(const signaling::Request& r) {
    using files::NativeFolderCatalogResult;
    const auto fail = [&](files::NativeFolderGrantError error) {
        r.answer(MessageType::actionResult, NativeFolderCatalogResult::failure(error));
    };
    if (folderCatalogInFlight_) return fail(files::NativeFolderGrantError::busy);
    if (!session_.bookmarks) return fail(files::NativeFolderGrantError::storage);
    auto context = session_.bookmarks->folderGrantContext();
    if (!context) return fail(context.error());
    folderCatalogInFlight_ = true;
    auto grant = std::make_shared<files::NativeFolderGrantContext>(std::move(*context));
    using Built = core::Expected<std::unique_ptr<files::NativeFolderCatalog>, files::NativeFolderGrantError>;
    session_.scheduler.runInBackgroundFor(
        [grant]() -> std::shared_ptr<Built> {
            return std::make_shared<Built>(files::NativeFolderCatalog::build(*grant));
        },
        [weak = weak_from_this(), grant, r](std::shared_ptr<Built> built) {
            const auto self = weak.lock();
            if (!self) return;
            self->folderCatalogInFlight_ = false;
            if (!r.answerable()) return;
            std::optional<files::NativeFolderGrantError> error;
            if (self->session_.bookmarks->accessRevision() != grant->accessRevision) {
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

void CoordinatorFiles::readFileMetadata(const protocol::FileMetadataPayload& p, const signaling::Request& r) {
    using files::FileMetadataResult;
    // Without a request id there is nobody to answer.
    if (!r.id()) return;
    if (fileMetadataInFlight_) return (void)r.answer(MessageType::actionResult, FileMetadataResult::failure("TRANSFER_BUSY"));
    const auto url = session_.fileLauncher ? session_.fileLauncher->resolveFile(p.fileId) : std::nullopt;
    if (!url || !session_.bookmarks)
        return (void)r.answer(MessageType::actionResult, FileMetadataResult::failure("FILE_REFERENCE_EXPIRED"));
    const auto roots = session_.bookmarks->activeRoots();
    const auto revision = session_.bookmarks->accessRevision();
    fileMetadataInFlight_ = true;
    session_.scheduler.runInBackgroundFor(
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
            if (self->session_.bookmarks->accessRevision() != revision)
                result = FileMetadataResult::failure("FOLDER_PERMISSION_REQUIRED");
            r.answer(MessageType::actionResult, std::move(result));
        });
}

void CoordinatorFiles::readFileChunk(const protocol::ReadFileChunkPayload& p, const signaling::Request& r) {
    using files::FileChunkResult;
    if (!r.id()) return;
    if (p.fileId == kCapabilityProbe) {
        FileChunkResult probe;
        probe.success = true;
        return (void)r.answer(MessageType::actionResult, std::move(probe));
    }
    if (fileChunkReadInFlight_) return (void)r.answer(MessageType::actionResult, FileChunkResult::failure("TRANSFER_BUSY"));
    const auto url = session_.fileLauncher ? session_.fileLauncher->resolveFile(p.fileId) : std::nullopt;
    if (!url || !session_.bookmarks)
        return (void)r.answer(MessageType::actionResult, FileChunkResult::failure("FILE_REFERENCE_EXPIRED"));
    const auto roots = session_.bookmarks->activeRoots();
    const auto revision = session_.bookmarks->accessRevision();
    fileChunkReadInFlight_ = true;
    session_.scheduler.runInBackgroundFor(
        [url = *url, roots, offset = p.offset, limit = p.limit, expected = p.expectedVersion]() -> FileChunkResult {
            return files::FileChunkReader::read(url, roots, offset, limit, expected);
        },
        [weak = weak_from_this(), roots, revision, r](FileChunkResult result) {
            const auto self = weak.lock();
            if (!self) return;
            self->fileChunkReadInFlight_ = false;
            if (!r.answerable()) return;
            if (self->session_.bookmarks->accessRevision() != revision ||
                pathSet(self->session_.bookmarks->activeURLs()) != pathSet(roots.paths()))
                result = FileChunkResult::failure("FOLDER_PERMISSION_REQUIRED");
            r.answer(MessageType::actionResult, std::move(result));
        });
}

// ---- search, open and reveal ----

void CoordinatorFiles::searchFiles(const protocol::SearchFilesPayload& p, const signaling::Request& r) {
    coordinatorLog("SEARCH_FILES received — query: '" + p.query + "'");
    if (!session_.fileLauncher || !fullDiskAccessGateOpen()) {
        coordinatorLog("SEARCH_FILES blocked — Full Disk Access not granted");
        protocol::FileSearchResultsPayload blocked;
        blocked.query = p.query;
        blocked.error = std::string(protocol::FileSearchResultsPayload::kFullDiskAccessRequired);
        return (void)r.answer(MessageType::fileSearchResults, std::move(blocked));
    }
    searchFilesTask(weak_from_this(), p, r);
}

QCoro::Task<void> CoordinatorFiles::searchFilesTask(std::weak_ptr<CoordinatorFiles> weak,
                                                    protocol::SearchFilesPayload p, signaling::Request r) {
    auto launcher = [&] { return weak.lock()->session_.fileLauncher; }();
    const auto results = co_await launcher->searchFiles(std::move(p));
    const auto self = weak.lock();
    if (!self) co_return;
    const auto count = results.results.size();
    if (!r.answer(MessageType::fileSearchResults, results)) co_return;
    coordinatorLog("FILE_SEARCH_RESULTS sent — " + std::to_string(count) + " results");
}

void CoordinatorFiles::openFile(const protocol::OpenFilePayload& p, const signaling::Request& r) {
    coordinatorLog("OPEN_FILE received — fileId: " + p.fileId);
    const std::weak_ptr<CoordinatorFiles> weak = weak_from_this();
    auto onEvent = [weak, r, fileId = p.fileId](const protocol::FileOpenActionResult& event) {
        const auto self = weak.lock();
        if (!self) return;
        if (!r.answer(MessageType::actionResult, event)) return;
        coordinatorLog("OPEN_FILE lifecycle: " + event.action + " — " + event.targetFileName.value_or(fileId));
    };
    if (!session_.fileLauncher) {
        protocol::FileOpenActionResult error;
        error.action = "error";
        error.error = std::string(protocol::FileOpenActionResult::kFileNotFound);
        return onEvent(error);
    }
    session_.fileLauncher->openFile(p.fileId, r.id().value_or(std::string()), std::move(onEvent));
}

void CoordinatorFiles::revealFile(const protocol::RevealFilePayload& p, const signaling::Request& r) {
    coordinatorLog("REVEAL_FILE received — fileId: " + p.fileId);
    if (!session_.fileLauncher)
        return reply(r, protocol::ActionResultPayload::failed(
                            "REVEAL_FILE", std::string(protocol::FileOpenActionResult::kFileNotFound)));
    revealFileTask(weak_from_this(), p.fileId, r);
}

QCoro::Task<void> CoordinatorFiles::revealFileTask(std::weak_ptr<CoordinatorFiles> weak, std::string fileId,
                                                   signaling::Request r) {
    auto launcher = [&] { return weak.lock()->session_.fileLauncher; }();
    const auto result = co_await launcher->revealFile(std::move(fileId));
    const auto self = weak.lock();
    if (!self) co_return;
    protocol::ActionResultPayload payload;
    payload.success = result.success;
    payload.command = "REVEAL_FILE";
    payload.error = result.success ? std::nullopt : result.error;
    reply(r, std::move(payload));
}

}  // namespace vantorel::coordinator
