// The coordinator's side of scoped file access: the transport that binds tickets and answers to
// one live connection, the receiver and action preparer built once around the one ticket registry,
// and the "SCOPED_FILE_ACCESS" handler. Every operation handed out holds the coordinator weakly.
#include "coordinator/agent_coordinator.h"
#include "coordinator/coordinator_bindings.h"
#include "account/auth_service.h"
#include "core/log.h"
#include "desktop/target_resolver_service.h"
#include "files/grants/bookmark_manager.h"
#include "files/scoped/native_scoped_file_receiver.h"
#include "files/scoped/native_scoped_file_registry.h"
#include "files/search/file_launcher_service.h"

namespace vantorel::coordinator {

using protocol::MessageType;

std::optional<signaling::NativeScopedFileTransportContext> AgentCoordinator::currentScopedFileTransport() const {
    const auto context = session_->signaling->readContext();
    if (!session_->signaling->isCurrentRead(context)) return std::nullopt;
    if (!context.uid || context.uid->empty()) return std::nullopt;
    if (!session_->auth || !session_->auth->isSignedIn() || session_->auth->uid() != context.uid) return std::nullopt;
    if (!context.sessionId || context.sessionId->empty()) return std::nullopt;
    return signaling::NativeScopedFileTransportContext{context.attempt, *context.uid, *context.sessionId};
}

namespace {

using Code = files::NativeScopedFileReceiver::Code;

std::string code(files::NativeScopedFilesError error) { return std::string(files::toString(error)); }

// Only the desktop's own scopes may be asked through a scoped-file request.
core::Expected<std::vector<protocol::ResolveScope>, Code> desktopScopes(const std::vector<std::string>& texts) {
    std::vector<protocol::ResolveScope> scopes;
    for (const auto& text : texts) {
        const auto scope = protocol::resolveScopeFromWire(text);
        if (!scope || (*scope != protocol::ResolveScope::windows && *scope != protocol::ResolveScope::openApps &&
                       *scope != protocol::ResolveScope::installedApps))
            return core::unexpected(code(files::NativeScopedFilesError::invalid));
        scopes.push_back(*scope);
    }
    return scopes;
}

// A resolved candidate as a desktop target: no file id, clipboard item id or path crosses over.
files::NativeDesktopTargetsResult desktopResult(const protocol::ResolveResult& resolved) {
    files::NativeDesktopTargetsResult out;
    out.status = resolved.status;
    out.durationMs = resolved.durationMs;
    out.scopesSearched = resolved.scopesSearched;
    for (const auto& c : resolved.candidates)
        out.candidates.push_back({std::string(protocol::wireName(c.targetType)), c.name, c.confidence,
                                  std::string(protocol::wireName(c.scope)), c.suggestedAction, c.windowId, c.bundleId,
                                  c.appName, c.windowTitle});
    return out;
}

}  // namespace

template <typename IO>
void AgentCoordinator::fillScopedFileReaders(IO& io) {
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    io.currentTransport = [weak]() -> std::optional<files::NativeScopedFileTransportContext> {
        const auto self = weak.lock();
        return self ? self->currentScopedFileTransport() : std::nullopt;
    };
    io.folderContext = [weak]() -> core::Expected<files::NativeFolderGrantContext, files::NativeFolderGrantError> {
        const auto self = weak.lock();
        if (!self || !self->session_->bookmarks) return core::unexpected(files::NativeFolderGrantError::storage);
        return self->session_->bookmarks->folderGrantContext();
    };
}

files::NativeScopedFileReceiver& AgentCoordinator::scopedFileReceiver() {
    if (scopedFileReceiver_) return *scopedFileReceiver_;
    const std::weak_ptr<AgentCoordinator> weak = weak_from_this();
    files::NativeScopedFileReceiver::IO io;
    fillScopedFileReaders(io);
    io.canSearch = [weak] {
        const auto self = weak.lock();
        if (!self) return false;
        if (self->session_->bookmarks && !self->session_->bookmarks->activeURLs().empty()) return true;
        return self->permissions_->testFullDiskAccess() == protocol::PermissionState::granted;
    };
    io.send = [weak](const files::NativeScopedFilesResponse& response, const std::string& requestId,
                     const files::NativeScopedFileTransportContext& arrivedOn) {
        if (const auto self = weak.lock())
            self->session_->signaling->requestOn({arrivedOn.attempt, arrivedOn.ownerId, arrivedOn.sessionId},
                                        MessageType::scopedFileAccess, requestId)
                .answer(MessageType::actionResult, response);
    };
    io.resolveDesktop = [weak](files::NativeDesktopTargetsQuery query)
        -> QCoro::Task<core::Expected<files::NativeDesktopTargetsResult, Code>> {
        auto resolver = [&]() -> std::shared_ptr<desktop::TargetResolverService> {
            const auto self = weak.lock();
            return self ? self->desktop_->targetResolver() : nullptr;
        }();
        if (!resolver) co_return core::unexpected(code(files::NativeScopedFilesError::unavailable));
        auto scopes = desktopScopes(query.scopes);
        if (!scopes) co_return core::unexpected(scopes.error());
        const auto resolved =
            co_await resolver->resolve(query.query, std::move(*scopes), protocol::resolveIntentFromWire(query.intent));
        co_return desktopResult(resolved);
    };
    io.makeLauncher = [weak](std::shared_ptr<files::NativeFolderScope> scope)
        -> std::unique_ptr<files::FileLauncherService> {
        const auto self = weak.lock();
        if (!self || !self->scopedLauncherFactory_) return nullptr;
        return self->scopedLauncherFactory_(std::move(scope));
    };
    // Context hints: seeds from this coordinator's sources, revalidated before delivery, prepared
    // as background work.
    plugContextHints(*this, deps_.scheduler, io);
    scopedFileReceiver_ =
        std::make_unique<files::NativeScopedFileReceiver>(deps_.scheduler, std::move(io), scopedFileRegistry_);
    return *scopedFileReceiver_;
}

files::NativeScopedFileActions& AgentCoordinator::scopedFileActions() {
    if (scopedFileActions_) return *scopedFileActions_;
    files::NativeScopedFileActions::IO io;
    fillScopedFileReaders(io);
    if (scopedActionBridges_) scopedActionBridges_(io);
    scopedFileActions_ = std::make_unique<files::NativeScopedFileActions>(deps_.scheduler, scopedFileRegistry_,
                                                                          std::move(io));
    return *scopedFileActions_;
}

void AgentCoordinator::didReceiveScopedFiles(S& s, const files::NativeScopedFilesRequest& request,
                                             const signaling::NativeScopedFileTransportContext& transport) {
    if (&s != session_->signaling.get()) return;
    scopedFilesTask(shared_from_this(), request, transport);
}

// Holds the coordinator, so the receiver it owns outlives the request; the receiver itself keeps
// to the expected transport.
QCoro::Task<void> AgentCoordinator::scopedFilesTask(std::shared_ptr<AgentCoordinator> self,
                                                    files::NativeScopedFilesRequest request,
                                                    signaling::NativeScopedFileTransportContext transport) {
    co_await self->scopedFileReceiver().handle(std::move(request), std::move(transport));
}

}  // namespace vantorel::coordinator
