#pragma once
// The typed operations family: the host the typed handlers read (the machine facilities, the
// folder grants, the connection and account, the cached volume, the workflow configuration), and
// the asynchronous preparation that serves every action, renames and ticketed files included.

#include <QCoroTask>
#include <memory>
#include <string>

#include "operation_handlers/native_operation_host.h"

namespace vantorel::account {
class HttpClient;
}

namespace vantorel::coordinator {

class CoordinatorAccount;
class CoordinatorScoped;
class CoordinatorSession;

class CoordinatorOperations final : public operations::NativeOperationHost,
                                    public std::enable_shared_from_this<CoordinatorOperations> {
public:
    // A rename's local alias is the account family's to show.
    CoordinatorOperations(CoordinatorSession& session, CoordinatorScoped& scoped, CoordinatorAccount& account);
    ~CoordinatorOperations() override;

    // The machine facilities the typed operations' effects act through; set before start().
    void setOperationPlatform(operations::NativeOperationPlatform platform) { operationPlatform_ = std::move(platform); }
    // The HTTP client a "device:rename" writes the device document with; unset: renames are
    // unsupported.
    void setRenameHttpClient(std::shared_ptr<account::HttpClient> http) { renameHttp_ = std::move(http); }
    // The local activity database; null: none.
    void setLocalDatabase(storage::LocalDatabase* database) { database_ = database; }

    // Every action: renames and ticketed files here, the rest through the typed handlers.
    QCoro::Task<operations::NativePreparedOperation> prepare(protocol::NativeTypedOperation operation);
    // The typed handlers' own preparation over this host (renames and ticketed files unsupported).
    operations::NativePreparedOperation prepareThroughHandlers(const protocol::NativeTypedOperation& operation);

    // ---- NativeOperationHost ----
    core::Scheduler& mainQueue() override;
    const core::Clock& clock() override;
    const operations::NativeOperationPlatform& operationPlatform() override { return operationPlatform_; }
    std::optional<std::filesystem::path> resolveFile(const std::string& fileId) override;
    files::GrantedRoots activeFolderRoots() override;
    std::string folderAccessRevision() override;
    std::shared_ptr<operations::NativeDesktopOperationController> desktopOperationController() override;
    operations::NativePreparedOperation preparePowerOperation(const protocol::NativeTypedOperation& operation) override;
    std::shared_ptr<authority::CapabilityLeasePersistence> nativeJobPersistence() override;
    operations::NativeSignalingReadContext readContext() override;
    bool isSignalingConnected() override;
    std::optional<std::string> signedInUserId() override;
    std::optional<std::string> deviceId() override;
    std::optional<std::int64_t> cachedVolume() override;
    void setCachedVolume(std::int64_t volume) override;
    std::optional<bool> cachedIsMuted() override;
    void setCachedIsMuted(bool muted) override;
    std::shared_ptr<power::NativeHumanPowerCommands> humanPowerCommands() override;
    operations::NativeWorkflowConfiguration nativeWorkflowConfiguration(const std::string& sessionId) override;
    operations::NativeWorkflowConfiguration applyNativeWorkflowChange(const operations::NativeWorkflowConfiguration& expected,
                                                                      const operations::NativeWorkflowChange& change,
                                                                      operations::NativeEffectFence& fence) override;
    operations::NativeWorkflowWindowConfiguration nativeWorkflowWindowConfiguration(
        const std::string& sessionId, const std::string& fingerprint) override;
    operations::NativeWorkflowWindowConfiguration applyNativeWorkflowWindowChange(
        const operations::NativeWorkflowWindowConfiguration& expected, const std::optional<std::string>& name,
        const std::optional<std::string>& description, const std::optional<std::string>& kind,
        operations::NativeEffectFence& fence) override;
    storage::LocalDatabase* localDatabase() override { return database_; }

private:
    // The rename path: its checks before any suspension, then the client's preparation.
    static QCoro::Task<operations::NativePreparedOperation> prepareRename(std::shared_ptr<CoordinatorOperations> self,
                                                                        std::string name);

    CoordinatorSession& session_;
    CoordinatorScoped& scoped_;
    CoordinatorAccount& account_;
    operations::NativeOperationPlatform operationPlatform_;
    std::shared_ptr<account::HttpClient> renameHttp_;
    storage::LocalDatabase* database_ = nullptr;
};

}  // namespace vantorel::coordinator
