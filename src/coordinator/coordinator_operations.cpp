// The typed operations family: the host the typed handlers read, and the asynchronous
// preparation that serves every action, renames and ticketed files included.

#include <utility>

#include "account/auth_service.h"
#include "account/native_device_rename_client.h"
#include "config/config.h"
#include "coordinator/coordinator_account.h"
#include "coordinator/coordinator_operations.h"
#include "coordinator/coordinator_scoped.h"
#include "coordinator/coordinator_session.h"
#include "core/uuid.h"
#include "files/grants/bookmark_manager.h"
#include "files/search/file_launcher_service.h"
#include "operation_handlers/native_desktop_operation_controller.h"
#include "operation_handlers/typed_operation_handlers.h"
#include "operations/native_device_rename_adapter.h"
#include "operations/native_dispatch_error.h"
#include "operations/native_typed_operation_ref.h"
#include "state/agent_state.h"
#include "supervision/workflow_supervision_service.h"

namespace vantorel::coordinator {

using operations::NativeDispatchError;
using operations::NativeDispatchFailure;
using operations::NativePreparedOperation;
using protocol::NativeTypedOperation;

namespace {

[[noreturn]] void unsupportedOperation() { throw NativeDispatchFailure(NativeDispatchError::unsupported); }
[[noreturn]] void invalidIdentity() {
    throw account::NativeDeviceRenameFailure(account::NativeDeviceRenameError::invalidIdentity);
}

}  // namespace

CoordinatorOperations::CoordinatorOperations(CoordinatorSession& session, CoordinatorScoped& scoped,
                                             CoordinatorAccount& account)
    : session_(session), scoped_(scoped), account_(account) {}

CoordinatorOperations::~CoordinatorOperations() = default;

QCoro::Task<NativePreparedOperation> CoordinatorOperations::prepare(NativeTypedOperation operation) {
    if (operation.kind() == NativeTypedOperation::Kind::rename) {
        auto name = std::get<NativeTypedOperation::Rename>(operation.payload).name;
        co_return co_await prepareRename(shared_from_this(), std::move(name));
    }
    if (operation.kind() == NativeTypedOperation::Kind::scopedFile) {
        const std::weak_ptr<operations::NativeOperationHost> host = weak_from_this();
        auto effect = co_await scoped_.scopedFileActions().prepare(operation);
        co_return operations::TypedOperationHandlers::desktopOperation(host, operation, std::move(effect));
    }
    co_return prepareThroughHandlers(operation);
}

NativePreparedOperation CoordinatorOperations::prepareThroughHandlers(const NativeTypedOperation& operation) {
    return operations::TypedOperationHandlers(weak_from_this()).prepare(operation);
}

QCoro::Task<NativePreparedOperation> CoordinatorOperations::prepareRename(std::shared_ptr<CoordinatorOperations> self,
                                                                     std::string name) {
    // Every check runs before the first suspension, so all of them see one state.
    const auto context = self->session_.signaling->readContext();
    const std::string deviceId = self->session_.state.deviceId();
    const auto& stored = self->session_.auth()->credentials();
    if (!stored) invalidIdentity();
    const account::AuthCredentials credentials = *stored;
    if (!context.uid || *context.uid != credentials.uid) invalidIdentity();
    if (!self->session_.auth()->isSignedIn()) invalidIdentity();
    if (!self->session_.signaling->isCurrentRead(context)) invalidIdentity();
    if (!self->renameHttp_) unsupportedOperation();
    auto client = account::NativeDeviceRenameClient::fromConfiguration(self->session_.config, self->renameHttp_,
                                                                       self->session_.scheduler);
    if (!client) throw account::NativeDeviceRenameFailure(client.error());

    // The local alias follows the last rename to start, or a registration after it.
    const std::string revision = core::uuidUpper();
    const std::weak_ptr<CoordinatorOperations> weak = self;
    auto isCurrent = [weak, context, uid = credentials.uid, deviceId] {
        const auto family = weak.lock();
        return family && family->session_.signaling->isCurrentRead(context) &&
               family->session_.auth()->isSignedIn() && family->session_.auth()->uid() == uid &&
               family->session_.state.deviceId() == deviceId;
    };
    const std::weak_ptr<CoordinatorAccount> account = self->account_.weak_from_this();
    auto onStart = [account, revision] {
        if (const auto family = account.lock()) family->renameStarted(revision);
    };
    auto onCommitted = [account, revision, name] {
        if (const auto family = account.lock()) family->renameCommitted(revision, name);
    };
    account::NativeRenameCredential credential{credentials.firebaseIdToken, credentials.expiresAtWallMillis()};
    // The family is not kept alive by a rename waiting on the network.
    self.reset();
    auto prepared = co_await client->prepare(credentials.uid, deviceId, name, std::move(credential),
                                             std::move(isCurrent), std::move(onStart), std::move(onCommitted));
    if (!prepared) throw account::NativeDeviceRenameFailure(prepared.error().error);
    co_return operations::nativeDeviceRenameOperation(std::move(*prepared));
}

// ---- NativeOperationHost ----

core::Scheduler& CoordinatorOperations::mainQueue() { return session_.scheduler; }
const core::Clock& CoordinatorOperations::clock() { return session_.clock; }

std::optional<std::filesystem::path> CoordinatorOperations::resolveFile(const std::string& fileId) {
    if (!session_.fileLauncher) return std::nullopt;
    return session_.fileLauncher->resolveFile(fileId);
}

files::GrantedRoots CoordinatorOperations::activeFolderRoots() {
    return session_.bookmarks ? session_.bookmarks->activeRoots() : files::GrantedRoots{};
}

std::string CoordinatorOperations::folderAccessRevision() { return session_.bookmarks ? session_.bookmarks->accessRevision() : ""; }

std::shared_ptr<operations::NativeDesktopOperationController> CoordinatorOperations::desktopOperationController() {
    return session_.authority->desktopOperationController();
}

NativePreparedOperation CoordinatorOperations::preparePowerOperation(const NativeTypedOperation& operation) {
    return session_.authority->preparePowerOperation(operations::NativeTypedOperationRef(operation));
}

std::shared_ptr<authority::CapabilityLeasePersistence> CoordinatorOperations::nativeJobPersistence() {
    return session_.authority->nativeJobPersistence();
}

operations::NativeSignalingReadContext CoordinatorOperations::readContext() {
    const auto context = session_.signaling->readContext();
    return {context.attempt, context.uid, context.sessionId};
}

bool CoordinatorOperations::isSignalingConnected() { return session_.signaling->isConnected(); }

std::optional<std::string> CoordinatorOperations::signedInUserId() {
    if (!session_.auth() || !session_.auth()->isSignedIn()) return std::nullopt;
    return session_.auth()->uid();
}

std::optional<std::string> CoordinatorOperations::deviceId() {
    const auto& id = session_.state.deviceId();
    if (id.empty()) return std::nullopt;
    return id;
}

std::optional<std::int64_t> CoordinatorOperations::cachedVolume() { return session_.state.cachedVolume(); }
void CoordinatorOperations::setCachedVolume(std::int64_t volume) { session_.state.setCachedVolume(volume); }
std::optional<bool> CoordinatorOperations::cachedIsMuted() { return session_.state.cachedIsMuted(); }
void CoordinatorOperations::setCachedIsMuted(bool muted) { session_.state.setCachedIsMuted(muted); }

std::shared_ptr<power::NativeHumanPowerCommands> CoordinatorOperations::humanPowerCommands() {
    return session_.state.humanPowerCommands();
}

operations::NativeWorkflowConfiguration CoordinatorOperations::nativeWorkflowConfiguration(const std::string& sessionId) {
    const auto service = session_.state.workflowSupervisionService();
    if (!service) unsupportedOperation();
    return service->nativeWorkflowConfiguration(sessionId);
}

operations::NativeWorkflowConfiguration CoordinatorOperations::applyNativeWorkflowChange(
    const operations::NativeWorkflowConfiguration& expected, const operations::NativeWorkflowChange& change,
    operations::NativeEffectFence& fence) {
    const auto service = session_.state.workflowSupervisionService();
    if (!service) unsupportedOperation();
    return service->applyNativeWorkflowChange(expected, change, fence);
}

operations::NativeWorkflowWindowConfiguration CoordinatorOperations::nativeWorkflowWindowConfiguration(
    const std::string& sessionId, const std::string& fingerprint) {
    const auto service = session_.state.workflowSupervisionService();
    if (!service) unsupportedOperation();
    return service->nativeWorkflowWindowConfiguration(sessionId, fingerprint);
}

operations::NativeWorkflowWindowConfiguration CoordinatorOperations::applyNativeWorkflowWindowChange(
    const operations::NativeWorkflowWindowConfiguration& expected, const std::optional<std::string>& name,
    const std::optional<std::string>& description, const std::optional<std::string>& kind,
    operations::NativeEffectFence& fence) {
    const auto service = session_.state.workflowSupervisionService();
    if (!service) unsupportedOperation();
    return service->applyNativeWorkflowWindowChange(expected, name, description, kind, fence);
}

}  // namespace vantorel::coordinator
