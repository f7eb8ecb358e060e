// Operation receipts in the authority store and the connection's receipt journal.
#include <algorithm>
#include <thread>

#include "authority/authority_errors.h"
#include "authority/capability_lease_persistence.h"
#include "authority/receipt_journal.h"
#include "core/clock.h"
#include "core/fail.h"
#include "core/record.h"
#include "core/text.h"
#include "core/uuid.h"

namespace vantorel::authority {

namespace {

constexpr size_t kMaxReceiptBytes = 4096;
constexpr int64_t kMaxCounter = NativeOperationReceipt::kMaxCounter;

using core::fail;

bool leaseCounter(int64_t v) { return v >= 1 && v <= kMaxCounter; }

// A stored value of the wrong column type can only come from a file changed outside the agent.
template <typename F>
auto storedReceiptValue(F&& read) {
    try {
        return read();
    } catch (const storage::RowDecodingError&) {
        fail(NativeOperationError::invalidRecord);
    }
}

}  // namespace

std::optional<NativeOperationReceipt> CapabilityLeasePersistence::receipt(const std::string& operationId,
                                                                          const ConnectionEpoch& connection,
                                                                          storage::Database& db, int64_t wallMillis) {
    const auto row = db.queryOne(
        "SELECT binding_digest, value FROM native_operation_receipts WHERE scope = ? AND operation_id = ?",
        {scope_, operationId});
    if (!row) return std::nullopt;
    const std::string digest = storedReceiptValue([&] { return row->text("binding_digest"); });
    const std::string value = storedReceiptValue([&] { return row->text("value"); });
    if (value.size() > kMaxReceiptBytes) fail(NativeOperationError::invalidRecord);
    auto decoded = NativeOperationReceipt::fromJson(std::string_view(value));
    if (!decoded) fail(NativeOperationError::invalidRecord);
    NativeOperationReceipt stored = std::move(*decoded);
    if (stored.binding.operationId != operationId || !leaseCounter(stored.attempt) || !leaseCounter(stored.version) ||
        stored.createdAt < 1 || stored.updatedAt < stored.createdAt || !core::isUuid(stored.executionId) ||
        stored.deviceEpoch.empty() || (stored.reference && !core::isUuid(*stored.reference)) ||
        CapabilityLeaseAuthority::digest(stored.binding.encoded()) != digest) {
        fail(NativeOperationError::invalidRecord);
    }
    stored.validate();
    const bool unfinished =
        stored.state == NativeOperationState::executing || stored.state == NativeOperationState::accepted;
    if (stored.deviceEpoch == connection.id || !unfinished) return stored;

    // An earlier connection left it unfinished: nothing can finish it now.
    if (stored.version >= kMaxCounter) fail(NativeOperationError::invalidRecord);
    NativeOperationReceipt interrupted = stored;
    interrupted.schemaVersion = NativeOperationReceipt::kSchemaVersion;
    interrupted.version = stored.version + 1;
    interrupted.state = NativeOperationState::uncertain;
    interrupted.evidence = NativeOperationEvidence::interrupted;
    interrupted.updatedAt = std::max(wallMillis, stored.updatedAt);
    updatePowerIntentOutcome(interrupted, db);
    saveReceipt(interrupted, db);
    return interrupted;
}

void CapabilityLeasePersistence::saveReceipt(const NativeOperationReceipt& receipt, storage::Database& db) {
    receipt.validate();
    const std::string binding = receipt.binding.encoded();
    auto text = core::encodeRecord(receipt, {.escapeSlash = false, .canonical = true});
    if (!text || text->size() > kMaxReceiptBytes) fail(NativeOperationError::invalidRecord);
    db.execute(
        "INSERT INTO native_operation_receipts (scope, operation_id, binding_digest, value) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (scope, operation_id) DO UPDATE SET binding_digest = excluded.binding_digest, "
        "value = excluded.value",
        {scope_, receipt.binding.operationId, CapabilityLeaseAuthority::digest(binding), *text});
}

// ---- ReceiptJournal ----

ReceiptJournal::ReceiptJournal(std::shared_ptr<CapabilityLeasePersistence> storage, ConnectionEpoch connection,
                               std::string accountId, std::string deviceId, const core::Clock& clock,
                               int64_t maximumReceipts)
    : storage_(std::move(storage)),
      connection_(std::move(connection)),
      accountId_(std::move(accountId)),
      deviceId_(std::move(deviceId)),
      clock_(clock),
      maximumReceipts_(maximumReceipts) {}

void ReceiptJournal::requireOwnBinding(const NativeOperationBinding& binding) const {
    binding.validate();
    if (binding.accountId != accountId_ || binding.deviceId != deviceId_) fail(NativeOperationError::invalidBinding);
}

bool ReceiptJournal::allowedTransition(NativeOperationState from, NativeOperationState to,
                                       NativeOperationEvidence evidence, const std::optional<std::string>& reference) {
    using S = NativeOperationState;
    bool listed = false;
    switch (from) {
        case S::executing: listed = to != S::executing; break;
        case S::accepted: listed = to == S::succeeded || to == S::uncertain; break;
        case S::uncertain: listed = to == S::succeeded && evidence == NativeOperationEvidence::nativeCallback; break;
        case S::succeeded:
        case S::notStarted: listed = false; break;
    }
    if (!listed) return false;
    if (to == S::notStarted) return evidence == NativeOperationEvidence::authorityDenied && !reference;
    return evidence != NativeOperationEvidence::reserved;
}

std::optional<NativeOperationReceipt> ReceiptJournal::finish(const NativeOperationBinding& binding,
                                                             const std::string& executionId,
                                                             NativeOperationState state,
                                                             NativeOperationEvidence evidence,
                                                             const std::optional<std::string>& reference) {
    requireOwnBinding(binding);
    const std::optional<std::string> newReference =
        reference ? std::optional<std::string>(core::asciiUppered(*reference)) : std::nullopt;
    return storage_->writeAuthority([&](storage::Database& db) -> std::optional<NativeOperationReceipt> {
        storage_->checkConnection(connection_, db);
        auto stored = storage_->receipt(binding.operationId, connection_, db, clock_.wallMillis());
        if (!stored || !(stored->binding == binding)) fail(NativeOperationError::identityConflict);
        if (stored->executionId != executionId || stored->deviceEpoch != connection_.id) {
            fail(NativeOperationError::staleAttempt);
        }
        // The same outcome again is already recorded; the evidence is not compared.
        if (stored->state == state && stored->reference == newReference) return stored;
        if (!allowedTransition(stored->state, state, evidence, newReference) || stored->version >= kMaxCounter) {
            fail(NativeOperationError::invalidTransition);
        }
        NativeOperationReceipt next = *stored;
        next.schemaVersion = NativeOperationReceipt::kSchemaVersion;
        next.binding = binding;
        next.version = stored->version + 1;
        next.state = state;
        next.evidence = evidence;
        next.reference = newReference;
        next.updatedAt = std::max(clock_.wallMillis(), stored->updatedAt);
        storage_->updatePowerIntentOutcome(next, db);
        storage_->saveReceipt(next, db);
        return next;
    });
}

std::optional<NativeOperationReceipt> ReceiptJournal::lookup(const std::string& operationId) {
    if (!core::isUuid(operationId)) fail(NativeOperationError::invalidBinding);
    return storage_->writeAuthority([&](storage::Database& db) {
        storage_->checkConnection(connection_, db);
        auto found = storage_->receipt(core::asciiLowered(operationId), connection_, db, clock_.wallMillis());
        if (found) {
            found->binding.validate();
            if (found->binding.accountId != accountId_ || found->binding.deviceId != deviceId_) {
                fail(NativeOperationError::invalidBinding);
            }
        }
        return found;
    });
}

void ReceiptJournal::requireAcceptedContinuation(const NativeOperationBinding& binding,
                                                 const std::string& executionId) {
    requireOwnBinding(binding);
    if (binding.actor != "human" || binding.action != "keep-awake:change") {
        fail(NativeOperationError::storageUnavailable);
    }
    const auto fence = storage_->activeJobFence();
    if (!fence || !fence->database || fence->thread != std::this_thread::get_id() ||
        fence->connection.id != connection_.id) {
        fail(NativeOperationError::storageUnavailable);
    }
    // Inside the fence's own transaction: its reads and any interrupted rewrite commit with it.
    storage::Database& db = *fence->database;
    storage_->checkConnection(connection_, db);
    const auto stored = storage_->receipt(binding.operationId, connection_, db, clock_.wallMillis());
    if (!stored || !(stored->binding == binding) || stored->executionId != executionId ||
        stored->deviceEpoch != connection_.id || stored->state != NativeOperationState::accepted) {
        fail(NativeOperationError::staleAttempt);
    }
}

}  // namespace vantorel::authority
