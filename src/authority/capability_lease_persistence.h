#pragma once
// The durable authority store "leases.sqlite" for one (project, account, device) scope: the
// per-resource watermarks, connection epochs, revoked claims and the durable fence in which
// protected effects run. Several scopes share one file; every row carries its scope digest,
// except the device-wide epoch row, which is keyed by the device key.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "authority/capability_lease_authority.h"
#include "authority/connection_epoch.h"
#include "authority/native_operation_receipt.h"
#include "authority/native_power_intent.h"
#include "authority/native_supervised_job_record.h"
#include "core/clock.h"
#include "storage/database_migrator.h"
#include "storage/sqlite_database.h"

namespace vantorel::authority {

class CapabilityLeasePersistence final : public std::enable_shared_from_this<CapabilityLeasePersistence> {
public:
    static constexpr const char* kFileName = "leases.sqlite";
    static constexpr int kBusyTimeoutMs = 3000;
    static constexpr size_t kMaxIdentifierBytes = 256;
    static constexpr int64_t kMaxSequence = 9'007'199'254'740'991;  // 2^53 - 1
    static constexpr int64_t kMaxClaimRevocations = 100'000;

    using WatermarkMap = CapabilityLeaseAuthority::WatermarkMap;

    // In core::authorityFolder(), which is the power lock's folder whatever the environment says.
    // File-system errors pass through.
    static std::shared_ptr<CapabilityLeasePersistence> openDefault(const std::string& projectId,
                                                                    const std::string& accountId,
                                                                    const std::string& deviceId);
    // Creates and checks the folder (0700, as every missing folder above it) and the file (0600,
    // never through a link), opens and migrates the store. Throws CapabilityLeaseFailure for its
    // own refusals (a link, a non-folder or non-file, someone else's folder or file),
    // std::filesystem::filesystem_error for the file system's, storage::DatabaseError for SQLite's.
    static std::shared_ptr<CapabilityLeasePersistence> open(const std::filesystem::path& directory,
                                                             const std::string& projectId,
                                                             const std::string& accountId,
                                                             const std::string& deviceId);

    // Digest of the compact JSON [projectId, accountId, deviceId] ("/" escaped). Each identifier
    // 1 to 256 bytes of UTF-8, else invalidAuthority.
    static std::string scope(const std::string& projectId, const std::string& accountId, const std::string& deviceId);
    // Digest of "vantorel-native-device:" + deviceId; the same for every scope of the device.
    static std::string deviceKey(const std::string& deviceId);
    // The schema, in order.
    static storage::DatabaseMigrator migrator();

    const std::string& scope() const { return scope_; }
    const std::string& deviceKey() const { return deviceKey_; }

    // Reserves the next epoch of the device for this scope; every watermark of the scope is
    // revoked by it.
    ConnectionEpoch reserveConnectionEpoch();

    // The authority of a reserved epoch, with the scope's watermarks loaded, its durable
    // callbacks bound to this store and that epoch, and the connection's receipt journal (none:
    // receipt queries are refused). The clock must outlive the authority.
    std::shared_ptr<CapabilityLeaseAuthority> makeAuthority(const ConnectionEpoch& connection,
                                                            std::shared_ptr<NativeOperationJournal> operationJournal,
                                                            const core::Clock& clock);

    // ---- Power intents (capability_lease_power.cpp) ----
    // One continuation per admitted intent and purpose (capability_lease_power_continuation.h).
    class PowerContinuation;

    // Records that the intent is cancelled; the first reason stays. Throws staleGeneration for
    // an old epoch, NativePowerIntentFailure(stale) for an intent this scope does not hold, and
    // the storage refusals of the intent reader.
    void cancelPowerIntent(const std::string& intentId, NativePowerCancellationReason reason,
                           const ConnectionEpoch& connection);
    // Records that the control plane withdrew the "keep-awake:set" operation of the binding; a
    // repeat changes nothing. The clock dates a receipt an earlier connection left unfinished.
    void withdrawPowerOperation(const NativeOperationBinding& binding, const std::string& projectId,
                                const ConnectionEpoch& connection, const core::Clock& clock);

    // ---- Supervised jobs (capability_lease_jobs.cpp) ----
    static constexpr int64_t kMaxJobListing = 100;
    // Pending first, then due, then cancelled; newest first in each group. Throws
    // NativeOperationFailure(invalidRecord) for a bad `now` or row, staleGeneration when the scope
    // no longer holds the device's current epoch.
    NativeSupervisedJobPage supervisedJobs(int64_t now);
    // The owner's own cancellation from the device (no connection involved).
    void cancelSupervisedJobFromOwner(const std::string& jobId, const std::string& accountId,
                                      const std::string& deviceId, int64_t now);

    // The durable fence that is running right now on this store, if any.
    struct ActiveJobFence {
        storage::Database* database = nullptr;
        ConnectionEpoch connection;
        std::thread::id thread;
    };
    std::optional<ActiveJobFence> activeJobFence() const;

private:
    friend struct CapabilityLeasePersistenceTesting;
    friend class ReceiptJournal;

    CapabilityLeasePersistence(std::unique_ptr<storage::Database> queue, std::string scope, std::string deviceKey);

    // One IMMEDIATE transaction on the store's connection; the body's error reaches the caller
    // after the rollback. Inside another transaction of this connection it runs in a savepoint,
    // so its failure undoes only its own work and leaves the outer transaction to its owner.
    template <typename F>
    auto writeAuthority(F&& body) {
        return queue_->writeImmediate(std::forward<F>(body));
    }

    void checkConnection(const std::optional<ConnectionEpoch>& connection, storage::Database& db) const;
    WatermarkMap load(const std::optional<ConnectionEpoch>& connection);
    void save(const WatermarkMap& watermarks, const std::optional<ConnectionEpoch>& connection);
    void invalidate(const std::string& claimId, const std::optional<ConnectionEpoch>& connection);
    void withFence(const WatermarkMap& watermarks, const std::optional<ConnectionEpoch>& connection,
                   const std::function<void()>& effect);
    static Watermark watermark(const storage::Row& row);
    // Makes room in the scope's revocation list: rows recorded under an epoch older than the
    // current one are dropped once the list is full. Throws persistenceFailed when it stays full.
    void requireRevocationRoom(storage::Database& db, const std::optional<ConnectionEpoch>& connection) const;

    // ---- Operation receipts (capability_lease_receipts.cpp) ----
    // Inside the caller's transaction: the stored receipt of the operation, checked; a receipt an
    // earlier connection left executing or accepted is rewritten as interrupted first.
    std::optional<NativeOperationReceipt> receipt(const std::string& operationId, const ConnectionEpoch& connection,
                                                  storage::Database& db, int64_t wallMillis);
    // Validates and upserts; the caller ran the connection check in the same transaction.
    void saveReceipt(const NativeOperationReceipt& receipt, storage::Database& db);
    // Moves the stored power intent of a "keep-awake:set" receipt along with its outcome.
    void updatePowerIntentOutcome(const NativeOperationReceipt& receipt, storage::Database& db);

    // The intent with that upper-case id (none: the latest of the file) with the scope of its
    // row, checked against its operation's receipt; NativePowerIntentFailure(storage) for
    // anything inconsistent.
    std::optional<std::pair<std::string, NativePowerIntentRecord>> storedPowerIntent(
        const std::optional<std::string>& id, storage::Database& db);
    // The effective (or latest) intent when it belongs to this scope.
    std::optional<NativePowerIntentRecord> scopedPowerIntent(bool effective, storage::Database& db);
    bool powerOperationWithdrawn(const NativeOperationBinding& binding, storage::Database& db);
    void insertCancellation(const std::string& intentId, NativePowerCancellationReason reason, storage::Database& db);

    friend class NativeSupervisedJobStarter;
    void checkedJobScope(storage::Database& db) const;
    NativeSupervisedJobRecord decodeJob(const storage::Row& row) const;
    std::optional<NativeSupervisedJobRecord> job(const std::string& id, storage::Database& db) const;
    void saveJob(const NativeSupervisedJobRecord& record, storage::Database& db);

    std::unique_ptr<storage::Database> queue_;
    std::string scope_;
    std::string deviceKey_;
    mutable std::mutex fenceMutex_;
    std::optional<ActiveJobFence> activeJobFence_;
};

}  // namespace vantorel::authority
