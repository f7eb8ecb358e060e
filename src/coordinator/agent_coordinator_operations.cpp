// The request coordinator's typed operations: the host the typed handlers read, and the
// asynchronous preparation that serves every action, renames and ticketed files included.

#include <utility>

#include "account/auth_service.h"
#include "account/native_device_rename_client.h"
#include "coordinator/agent_coordinator.h"
#include "core/uuid.h"
#include "files/grants/bookmark_manager.h"
#include "files/search/file_launcher_service.h"
#include "operation_handlers/native_desktop_operation_controller.h"
#include "operation_handlers/native_mac_operation_handlers.h"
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

std::weak_ptr<operations::NativeOperationHost> AgentCoordinator::nativeOperationHost() { return weak_from_this(); }

QCoro::Task<NativePreparedOperation> AgentCoordinator::prepareNativeOperationAsync(NativeTypedOperation operation) {
    if (operation.kind() == NativeTypedOperation::Kind::rename) {
        auto name = std::get<NativeTypedOperation::Rename>(operation.payload).name;
        co_return co_await prepareRename(shared_from_this(), std::move(name));
    }
    if (operation.kind() == NativeTypedOperation::Kind::scopedFile) {
        const std::weak_ptr<operations::NativeOperationHost> host = weak_from_this();
        auto effect = co_await scoped_->scopedFileActions().prepare(operation);
        co_return operations::NativeMacOperationHandlers::desktopOperation(host, operation, std::move(effect));
    }
    co_return operations::NativeMacOperationHandlers(weak_from_this()).prepare(operation);
}

QCoro::Task<NativePreparedOperation> AgentCoordinator::prepareRename(std::shared_ptr<AgentCoordinator> self,
                                                                     std::string name) {
    // Every check runs before the first suspension, so all of them see one state.
    const auto context = self->session_->signaling->readContext();
    const std::string deviceId = self->state_.deviceId();
    const auto& stored = self->session_->auth->credentials();
    if (!stored) invalidIdentity();
    const account::AuthCredentials credentials = *stored;
    if (!context.uid || *context.uid != credentials.uid) invalidIdentity();
    if (!self->session_->auth->isSignedIn()) invalidIdentity();
    if (!self->session_->signaling->isCurrentRead(context)) invalidIdentity();
    if (!self->renameHttp_) unsupportedOperation();
    auto client = account::NativeDeviceRenameClient::fromConfiguration(self->deps_.config, self->renameHttp_,
                                                                       self->deps_.scheduler);
    if (!client) throw account::NativeDeviceRenameFailure(client.error());

    // The local alias follows the last rename to start, or a registration after it.
    const std::string revision = core::uuidUpper();
    const std::weak_ptr<AgentCoordinator> weak = self;
    auto isCurrent = [weak, context, uid = credentials.uid, deviceId] {
        const auto coordinator = weak.lock();
        return coordinator && coordinator->session_->signaling->isCurrentRead(context) &&
               coordinator->session_->auth->isSignedIn() && coordinator->session_->auth->uid() == uid &&
               coordinator->state_.deviceId() == deviceId;
    };
    auto onStart = [weak, revision] {
        if (const auto coordinator = weak.lock()) coordinator->session_->aliasProjectionRevision = revision;
    };
    auto onCommitted = [weak, revision, name] {
        const auto coordinator = weak.lock();
        if (!coordinator || coordinator->session_->aliasProjectionRevision != revision) return;
        coordinator->state_.setDeviceAlias(name);
        coordinator->session_->signaling->setDeviceAlias(name);
    };
    account::NativeRenameCredential credential{credentials.firebaseIdToken, credentials.expiresAtWallMillis()};
    // The coordinator is not kept alive by a rename waiting on the network.
    self.reset();
    auto prepared = co_await client->prepare(credentials.uid, deviceId, name, std::move(credential),
                                             std::move(isCurrent), std::move(onStart), std::move(onCommitted));
    if (!prepared) throw account::NativeDeviceRenameFailure(prepared.error().error);
    co_return operations::nativeDeviceRenameOperation(std::move(*prepared));
}

// ---- NativeOperationHost ----

core::Scheduler& AgentCoordinator::mainQueue() { return deps_.scheduler; }
const core::Clock& AgentCoordinator::clock() { return deps_.clock; }

std::optional<std::filesystem::path> AgentCoordinator::resolveFile(const std::string& fileId) {
    if (!session_->fileLauncher) return std::nullopt;
    return session_->fileLauncher->resolveFile(fileId);
}

files::GrantedRoots AgentCoordinator::activeFolderRoots() {
    return session_->bookmarks ? session_->bookmarks->activeRoots() : files::GrantedRoots{};
}

std::string AgentCoordinator::folderAccessRevision() { return session_->bookmarks ? session_->bookmarks->accessRevision() : ""; }

std::shared_ptr<operations::NativeDesktopOperationController> AgentCoordinator::desktopOperationController() {
    return session_->signaling->desktopOperationController();
}

NativePreparedOperation AgentCoordinator::preparePowerOperation(const NativeTypedOperation& operation) {
    return session_->signaling->preparePowerOperation(operations::NativeTypedOperationRef(operation));
}

std::shared_ptr<authority::CapabilityLeasePersistence> AgentCoordinator::nativeJobPersistence() {
    return session_->signaling->nativeJobPersistence();
}

operations::NativeSignalingReadContext AgentCoordinator::readContext() {
    const auto context = session_->signaling->readContext();
    return {context.attempt, context.uid, context.sessionId};
}

bool AgentCoordinator::isSignalingConnected() { return session_->signaling->isConnected(); }

std::optional<std::string> AgentCoordinator::signedInUserId() {
    if (!session_->auth || !session_->auth->isSignedIn()) return std::nullopt;
    return session_->auth->uid();
}

std::optional<std::string> AgentCoordinator::deviceId() {
    const auto& id = state_.deviceId();
    if (id.empty()) return std::nullopt;
    return id;
}

std::optional<std::int64_t> AgentCoordinator::cachedVolume() { return state_.cachedVolume(); }
void AgentCoordinator::setCachedVolume(std::int64_t volume) { state_.setCachedVolume(volume); }
std::optional<bool> AgentCoordinator::cachedIsMuted() { return state_.cachedIsMuted(); }
void AgentCoordinator::setCachedIsMuted(bool muted) { state_.setCachedIsMuted(muted); }

std::shared_ptr<power::NativeHumanPowerCommands> AgentCoordinator::humanPowerCommands() {
    return state_.humanPowerCommands();
}

operations::NativeWorkflowConfiguration AgentCoordinator::nativeWorkflowConfiguration(const std::string& sessionId) {
    const auto service = state_.workflowSupervisionService();
    if (!service) unsupportedOperation();
    return service->nativeWorkflowConfiguration(sessionId);
}

operations::NativeWorkflowConfiguration AgentCoordinator::applyNativeWorkflowChange(
    const operations::NativeWorkflowConfiguration& expected, const operations::NativeWorkflowChange& change,
    operations::NativeEffectFence& fence) {
    const auto service = state_.workflowSupervisionService();
    if (!service) unsupportedOperation();
    return service->applyNativeWorkflowChange(expected, change, fence);
}

operations::NativeWorkflowWindowConfiguration AgentCoordinator::nativeWorkflowWindowConfiguration(
    const std::string& sessionId, const std::string& fingerprint) {
    const auto service = state_.workflowSupervisionService();
    if (!service) unsupportedOperation();
    return service->nativeWorkflowWindowConfiguration(sessionId, fingerprint);
}

operations::NativeWorkflowWindowConfiguration AgentCoordinator::applyNativeWorkflowWindowChange(
    const operations::NativeWorkflowWindowConfiguration& expected, const std::optional<std::string>& name,
    const std::optional<std::string>& description, const std::optional<std::string>& kind,
    operations::NativeEffectFence& fence) {
    const auto service = state_.workflowSupervisionService();
    if (!service) unsupportedOperation();
    return service->applyNativeWorkflowWindowChange(expected, name, description, kind, fence);
}

}  // namespace vantorel::coordinator
