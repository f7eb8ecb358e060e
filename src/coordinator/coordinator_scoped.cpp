// The scoped files and chat family: the transport that binds tickets and answers to one live
// connection, the receiver and action preparer built once around the one ticket registry, the
// "SCOPED_FILE_ACCESS" and "CHAT_ACTION" handlers, and the context-hint providers. Every operation
// handed out holds the family weakly. No chat text is logged.
#include "coordinator/coordinator_scoped.h"

#include "account/auth_service.h"
#include "chat/native_context_hints.h"
#include "coordinator/coordinator_desktop.h"
#include "coordinator/coordinator_permissions.h"
#include "coordinator/coordinator_session.h"
#include "core/log.h"
#include "desktop/target_resolver_service.h"
#include "files/grants/bookmark_manager.h"
#include "files/scoped/native_context_hints.h"
#include "files/scoped/native_scoped_file_registry.h"
#include "files/search/file_launcher_service.h"
#include "power/ownership/native_human_power_commands.h"
#include "power/ownership/native_human_power_models.h"
#include "protocol/message_type.h"
#include "state/agent_state.h"

namespace vantorel::coordinator {


using protocol::MessageType;

CoordinatorScoped::CoordinatorScoped(CoordinatorSession& session, Dependencies dependencies)
    : session_(session),
      deps_(std::move(dependencies)),
      scopedFileRegistry_(std::make_shared<files::NativeScopedFileRegistry>(session.clock)) {}

CoordinatorScoped::~CoordinatorScoped() = default;

std::optional<signaling::NativeScopedFileTransportContext> CoordinatorScoped::currentScopedFileTransport() const {
    const auto context = session_.signaling->readContext();
    if (!session_.signaling->isCurrentRead(context)) return std::nullopt;
    if (!context.uid || context.uid->empty()) return std::nullopt;
    const auto& auth = session_.auth();
    if (!auth || !auth->isSignedIn() || auth->uid() != context.uid) return std::nullopt;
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
void CoordinatorScoped::fillScopedFileReaders(IO& io) {
    const std::weak_ptr<CoordinatorScoped> weak = weak_from_this();
    io.currentTransport = [weak]() -> std::optional<files::NativeScopedFileTransportContext> {
        const auto self = weak.lock();
        return self ? self->currentScopedFileTransport() : std::nullopt;
    };
    io.folderContext = [weak]() -> core::Expected<files::NativeFolderGrantContext, files::NativeFolderGrantError> {
        const auto self = weak.lock();
        if (!self || !self->session_.bookmarks) return core::unexpected(files::NativeFolderGrantError::storage);
        return self->session_.bookmarks->folderGrantContext();
    };
}

files::NativeScopedFileReceiver& CoordinatorScoped::scopedFileReceiver() {
    if (scopedFileReceiver_) return *scopedFileReceiver_;
    const std::weak_ptr<CoordinatorScoped> weak = weak_from_this();
    files::NativeScopedFileReceiver::IO io;
    fillScopedFileReaders(io);
    io.canSearch = [weak] {
        const auto self = weak.lock();
        if (!self) return false;
        if (self->session_.bookmarks && !self->session_.bookmarks->activeURLs().empty()) return true;
        return self->deps_.permissions.fullDiskAccess() == protocol::PermissionState::granted;
    };
    io.namesGrantOutOfAccess =
        [weak](const files::NativeFileScope& selection) -> core::Expected<bool, files::NativeFolderGrantError> {
        const auto self = weak.lock();
        if (!self || !self->session_.bookmarks) return false;
        return self->session_.bookmarks->namesGrantOutOfAccess(selection.folders);
    };
    io.send = [weak](const files::NativeScopedFilesResponse& response, const std::string& requestId,
                     const files::NativeScopedFileTransportContext& arrivedOn) {
        if (const auto self = weak.lock())
            self->answerArrived(arrivedOn, MessageType::scopedFileAccess, requestId, response);
    };
    io.resolveDesktop = [weak](files::NativeDesktopTargetsQuery query)
        -> QCoro::Task<core::Expected<files::NativeDesktopTargetsResult, Code>> {
        auto resolver = [&]() -> std::shared_ptr<desktop::TargetResolverService> {
            const auto self = weak.lock();
            return self ? self->deps_.desktop.targetResolver() : nullptr;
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
    io.contextSeeds = contextSeeds();
    io.validateContextSeeds = validateContextSeeds();
    io.prepareHints = chat::NativeContextHints::preparer(session_.scheduler);
    scopedFileReceiver_ =
        std::make_unique<files::NativeScopedFileReceiver>(session_.scheduler, std::move(io), scopedFileRegistry_);
    return *scopedFileReceiver_;
}

files::NativeScopedFileActions& CoordinatorScoped::scopedFileActions() {
    if (scopedFileActions_) return *scopedFileActions_;
    files::NativeScopedFileActions::IO io;
    fillScopedFileReaders(io);
    if (scopedActionBridges_) scopedActionBridges_(io);
    scopedFileActions_ = std::make_unique<files::NativeScopedFileActions>(session_.scheduler, scopedFileRegistry_,
                                                                          std::move(io));
    return *scopedFileActions_;
}

template <typename P>
void CoordinatorScoped::answerArrived(const files::NativeScopedFileTransportContext& arrivedOn, MessageType type,
                                      const std::string& requestId, const P& payload) {
    const signaling::SignalingService::ReadContext context{arrivedOn.attempt, arrivedOn.ownerId, arrivedOn.sessionId};
    auto request = lastArrived_ && lastArrived_->context() == context ? lastArrived_->alongside(type, requestId)
                                                                      : std::nullopt;
    if (!request) return signaling::Request::logDropped(type);
    request->answer(MessageType::actionResult, payload);
}

void CoordinatorScoped::scopedFiles(const files::NativeScopedFilesRequest& request,
                                    const signaling::NativeScopedFileTransportContext& transport,
                                    const signaling::Request& r) {
    lastArrived_ = r;
    scopedFilesTask(shared_from_this(), request, transport);
}

// Holds the family, so the receiver it owns outlives the request; the receiver itself keeps
// to the expected transport.
QCoro::Task<void> CoordinatorScoped::scopedFilesTask(std::shared_ptr<CoordinatorScoped> self,
                                                    files::NativeScopedFilesRequest request,
                                                    signaling::NativeScopedFileTransportContext transport) {
    co_await self->scopedFileReceiver().handle(std::move(request), std::move(transport));
}


// ---- chat actions and context hints ----


namespace {

// Without a presenter, applications and documents cannot be brought forward here.
class UnavailablePresenter final : public chat::ChatPresenter {
public:
    QCoro::Task<void> app(chat::ChatAppTarget, bool, Check check, Deliver) override {
        check();
        throw chat::ChatActionError(chat::ChatActionFailure::unavailable);
        co_return;
    }
    QCoro::Task<void> document(chat::ChatDocumentTarget, bool, files::NativeScopedFileTransportContext, Check check,
                               Deliver) override {
        check();
        throw chat::ChatActionError(chat::ChatActionFailure::unavailable);
        co_return;
    }
};

}  // namespace

// State and signalling for the executor, through a weak reference: once the coordinator is gone
// nothing is sent and every action is unavailable.
class CoordinatorScoped::ChatPort final : public chat::ChatActionPort {
public:
    explicit ChatPort(std::weak_ptr<CoordinatorScoped> owner) : owner_(std::move(owner)) {}

    std::optional<power::ChatPowerSnapshot> powerSnapshot() override {
        auto owner = owner_.lock();
        if (!owner) return std::nullopt;
        auto commands = owner->session_.state.humanPowerCommands();
        if (!commands) return std::nullopt;
        return commands->chatSnapshot();
    }
    QCoro::Task<void> applyPower(chat::ChatPowerChange change, std::function<bool()> stillCurrent) override {
        auto owner = owner_.lock();
        if (!owner) throw power::NativeHumanPowerCommandFailure(power::NativeHumanPowerCommandError::contextWithdrawn);
        state::AgentState& state = owner->session_.state;
        owner.reset();
        co_await state.applyChatPower(std::move(change), std::move(stillCurrent));
    }
    bool isConnected() const override {
        auto owner = owner_.lock();
        return owner && owner->session_.signaling->isConnected();
    }
    std::optional<std::string> readSessionId() const override {
        auto owner = owner_.lock();
        if (!owner) return std::nullopt;
        return owner->session_.signaling->readContext().sessionId;
    }
    void send(const files::NativeScopedFileTransportContext& arrivedOn, const std::string& requestId,
              const chat::ChatAppliedReply& reply) override {
        if (auto owner = owner_.lock())
            owner->answerArrived(arrivedOn, protocol::MessageType::chatAction, requestId, reply);
    }
    void send(const files::NativeScopedFileTransportContext& arrivedOn, const std::string& requestId,
              const chat::ChatStatusReply& reply) override {
        if (auto owner = owner_.lock())
            owner->answerArrived(arrivedOn, protocol::MessageType::chatAction, requestId, reply);
    }

private:
    std::weak_ptr<CoordinatorScoped> owner_;
};

chat::ChatActionExecutor& CoordinatorScoped::chatActionExecutor() {
    if (!chatActionExecutor_) {
        std::shared_ptr<chat::ChatPresenter> presenter = chatPresenter_;
        if (!presenter) presenter = std::make_shared<UnavailablePresenter>();
        chatActionExecutor_ = std::make_unique<chat::ChatActionExecutor>(
            session_.scheduler, std::make_shared<ChatPort>(weak_from_this()), std::move(presenter));
    }
    return *chatActionExecutor_;
}

bool CoordinatorScoped::chatActionCurrent(const files::NativeScopedFileTransportContext& transport,
                                         const std::string& deviceId, const std::string& screenEpoch) const {
    const auto now = currentScopedFileTransport();
    if (!now || *now != transport) return false;
    if (session_.state.deviceId() != deviceId) return false;
    if (session_.screenEpoch != screenEpoch) return false;
    return deps_.inputFree && deps_.inputFree();
}

void CoordinatorScoped::chatAction(const chat::ChatActionRequest& request, const signaling::Request& r) {
    const std::string screenEpoch = session_.screenEpoch;
    const auto transport = currentScopedFileTransport();
    // Another owner, session or device, or no live signed-in connection: dropped without a reply.
    if (!transport || transport->ownerId != request.ownerId || transport->sessionId != request.sessionId ||
        session_.state.deviceId() != request.deviceId)
        return;
    lastArrived_ = r;
    std::weak_ptr<CoordinatorScoped> weak = weak_from_this();
    chatActionExecutor().receive(request, *transport, [weak, transport = *transport, deviceId = request.deviceId, screenEpoch] {
        auto self = weak.lock();
        return self && self->chatActionCurrent(transport, deviceId, screenEpoch);
    });
}

std::function<core::Expected<std::vector<files::NativeContextHintSeed>, std::string>(const files::NativeContextHintsQuery&)>
CoordinatorScoped::contextSeeds() {
    std::weak_ptr<CoordinatorScoped> weak = weak_from_this();
    return [weak](const files::NativeContextHintsQuery& query)
               -> core::Expected<std::vector<files::NativeContextHintSeed>, std::string> {
        auto self = weak.lock();
        if (!self) return core::unexpected(std::string(files::toString(files::NativeScopedFilesError::unavailable)));
        const auto& sources = self->hintSources_;
        return chat::NativeContextHintSource::seeds(
            query,
            [&sources](const std::string& text) -> std::optional<protocol::ResolvedCandidate> {
                return sources.peekAlias ? sources.peekAlias(text) : std::nullopt;
            },
            [&self] { return self->session_.history.getHistory(); },
            [&sources](const std::string& fileId) -> std::optional<std::filesystem::path> {
                return sources.resolveFile ? sources.resolveFile(fileId) : std::nullopt;
            });
    };
}

std::function<std::vector<files::NativeContextHintSeed>(std::vector<files::NativeContextHintSeed>)>
CoordinatorScoped::validateContextSeeds() {
    std::weak_ptr<CoordinatorScoped> weak = weak_from_this();
    return [weak](std::vector<files::NativeContextHintSeed> seeds) -> std::vector<files::NativeContextHintSeed> {
        auto self = weak.lock();
        if (!self) return {};
        bool needsApps = false;
        bool needsClipboard = false;
        for (const auto& seed : seeds) {
            if (seed.targetType == "app" || seed.targetType == "window") needsApps = true;
            if (seed.targetType == "clipboardItem" && seed.clipboardItemId && *seed.clipboardItemId != "current")
                needsClipboard = true;
        }
        std::vector<chat::NativeContextHintSource::App> apps;
        if (needsApps) {
            const auto running = self->deps_.desktop.runningApplications();
            std::vector<protocol::InstalledAppEntry> installed;
            if (self->hintSources_.installedApps) installed = self->hintSources_.installedApps();
            apps = chat::NativeContextHintSource::appsFrom(running, installed);
        }
        std::vector<chat::NativeContextHintSource::Clipboard> clipboard;
        if (needsClipboard && self->hintSources_.clipboardHistory) clipboard = self->hintSources_.clipboardHistory(100);
        return chat::NativeContextHintSource::validate(std::move(seeds), apps, clipboard);
    };
}

}  // namespace vantorel::coordinator
