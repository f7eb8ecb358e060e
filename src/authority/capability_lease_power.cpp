// Power intents in the authority store: reading an intent against its operation's receipt, moving
// it with the receipt's outcome, the continuation check and fence, cancellations and withdrawals.
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>

#include "authority/authority_errors.h"
#include "authority/capability_lease_power_continuation.h"
#include "authority/native_power_reservation.h"
#include "core/fail.h"
#include "core/json.h"
#include "core/main_thread.h"
#include "core/text.h"
#include "core/uuid.h"

namespace vantorel::authority {

namespace {

constexpr size_t kMaxIntentBytes = 8192;
constexpr size_t kMaxWithdrawalBytes = 4096;
constexpr int64_t kMaxOperationWithdrawals = 100'000;

[[noreturn]] void failPower(NativePowerIntentError error) { throw NativePowerIntentFailure(error); }
using core::fail;

// The watermark key of a device's power resource; none for a device id that is not UTF-8.
std::optional<std::string> powerResourceKey(const std::string& deviceId) {
    core::json::Writer writer;
    writer.beginArray();
    writer.string(deviceId);
    writer.string("power");
    writer.endArray();
    auto text = std::move(writer).result();
    if (!text) return std::nullopt;
    return CapabilityLeaseAuthority::resourceKey(*text);
}

// A stored value of the wrong column type is inconsistent storage.
template <typename F>
auto storedPowerValue(F&& read) {
    try {
        return read();
    } catch (const storage::RowDecodingError&) {
        failPower(NativePowerIntentError::storage);
    }
}

// Every field but the state.
bool sameIntent(const NativePowerIntentRecord& a, const NativePowerIntentRecord& b) {
    NativePowerIntentRecord left = a;
    left.state = b.state;
    return left == b;
}

}  // namespace

// ---- Reading intents ----

std::optional<std::pair<std::string, NativePowerIntentRecord>> CapabilityLeasePersistence::storedPowerIntent(
    const std::optional<std::string>& requested, storage::Database& db) {
    std::string id;
    if (requested) {
        id = *requested;
    } else {
        const auto head = db.queryOne("SELECT generation, latest_id FROM native_power_heads WHERE resource = 'power'");
        if (!head) {
            const auto rows = db.queryOne("SELECT count(*) AS n FROM native_power_intents");
            if (rows && storedPowerValue([&] { return rows->integer("n"); }) == 0) return std::nullopt;
            failPower(NativePowerIntentError::storage);
        }
        id = storedPowerValue([&] { return head->text("latest_id"); });
        const int64_t headGeneration = storedPowerValue([&] { return head->integer("generation"); });
        const auto latest = db.queryOne("SELECT generation FROM native_power_intents WHERE id = ?", {id});
        if (!latest || storedPowerValue([&] { return latest->integer("generation"); }) != headGeneration) {
            failPower(NativePowerIntentError::storage);
        }
    }
    const auto row = db.queryOne("SELECT scope, generation, value FROM native_power_intents WHERE id = ?", {id});
    if (!row) failPower(NativePowerIntentError::storage);
    const std::string scope = storedPowerValue([&] { return row->text("scope"); });
    const int64_t generation = storedPowerValue([&] { return row->integer("generation"); });
    const std::string value = storedPowerValue([&] { return row->text("value"); });
    if (value.size() > kMaxIntentBytes) failPower(NativePowerIntentError::storage);
    auto decoded = NativePowerIntentRecord::fromJson(value);
    if (!decoded) failPower(NativePowerIntentError::storage);
    NativePowerIntentRecord record = std::move(*decoded);
    if (core::asciiUppered(record.id) != id || record.generation != generation) failPower(NativePowerIntentError::storage);
    record.validate();

    const auto receiptRow = db.queryOne(
        "SELECT binding_digest, value FROM native_operation_receipts WHERE scope = ? AND operation_id = ?",
        {scope, record.binding.operationId});
    if (!receiptRow) failPower(NativePowerIntentError::storage);
    const std::string receiptText = storedPowerValue([&] { return receiptRow->text("value"); });
    auto receipt = NativeOperationReceipt::fromJson(std::string_view(receiptText));
    if (!receipt || !(receipt->binding == record.binding)) failPower(NativePowerIntentError::storage);
    const bool sameExecution = receipt->executionId == record.executionId && receipt->attempt == record.attempt;
    // An intent that never started may be superseded by a later attempt of the same operation.
    const bool superseded =
        record.attempt < receipt->attempt && record.state == NativePowerIntentRecord::State::notStarted;
    if (!sameExecution && !superseded) failPower(NativePowerIntentError::storage);
    if (storedPowerValue([&] { return receiptRow->text("binding_digest"); }) !=
        CapabilityLeaseAuthority::digest(record.binding.encoded())) {
        failPower(NativePowerIntentError::storage);
    }
    receipt->validate();
    return std::make_pair(scope, std::move(record));
}

std::optional<NativePowerIntentRecord> CapabilityLeasePersistence::scopedPowerIntent(bool effective,
                                                                                     storage::Database& db) {
    if (!storedPowerIntent(std::nullopt, db)) return std::nullopt;
    const auto row = db.queryOne(effective ? "SELECT i.id AS id FROM native_power_heads h JOIN native_power_intents i "
                                             "ON i.id = h.effective_id WHERE h.resource = 'power' AND i.scope = ?"
                                           : "SELECT i.id AS id FROM native_power_heads h JOIN native_power_intents i "
                                             "ON i.id = h.latest_id WHERE h.resource = 'power' AND i.scope = ?",
                                 {scope_});
    if (!row) return std::nullopt;
    auto found = storedPowerIntent(storedPowerValue([&] { return row->text("id"); }), db);
    if (!found) return std::nullopt;
    return std::move(found->second);
}

// ---- Outcomes ----

void CapabilityLeasePersistence::updatePowerIntentOutcome(const NativeOperationReceipt& receipt,
                                                          storage::Database& db) {
    using State = NativePowerIntentRecord::State;
    if (receipt.binding.action != "keep-awake:set") return;
    const auto row = db.queryOne(
        "SELECT id FROM native_power_intents WHERE scope = ? AND operation_id = ? AND execution_id = ?",
        {scope_, receipt.binding.operationId, receipt.executionId});
    if (!row) return;
    auto found = storedPowerIntent(storedPowerValue([&] { return row->text("id"); }), db);
    if (!found || found->first != scope_ || !(found->second.binding == receipt.binding) ||
        found->second.executionId != receipt.executionId) {
        return;
    }
    NativePowerIntentRecord intent = std::move(found->second);
    State next = State::prepared;
    switch (receipt.state) {
        case NativeOperationState::executing: return;
        case NativeOperationState::accepted: next = State::starting; break;
        case NativeOperationState::succeeded: next = State::applied; break;
        case NativeOperationState::notStarted: next = State::notStarted; break;
        case NativeOperationState::uncertain: next = State::uncertain; break;
    }
    const std::string intentId = core::asciiUppered(intent.id);
    if ((next == State::starting || next == State::applied) &&
        (!receipt.reference || core::asciiUppered(*receipt.reference) != intentId)) {
        failPower(NativePowerIntentError::invalid);
    }
    intent.state = next;
    const auto text = intent.toJson();
    if (!text) failPower(NativePowerIntentError::invalid);
    db.execute("UPDATE native_power_intents SET value = ? WHERE id = ? AND scope = ? AND generation = ?",
               {*text, intentId, scope_, intent.generation});
    if (next != State::notStarted) return;

    const auto head = db.queryOne("SELECT effective_id FROM native_power_heads WHERE resource = 'power'");
    if (!head || storedPowerValue([&] { return head->optionalText("effective_id"); }) != intentId) return;
    // Back to the newest earlier intent that did start.
    std::optional<std::string> previous = intent.previousEffectiveId;
    int budget = PowerContinuation::kPredecessorBudget;
    while (previous) {
        auto predecessor = storedPowerIntent(core::asciiUppered(*previous), db);
        if (!predecessor || predecessor->second.generation >= intent.generation) {
            failPower(NativePowerIntentError::storage);
        }
        if (predecessor->second.state != State::notStarted) break;
        previous = predecessor->second.previousEffectiveId;
        if (--budget == 0) failPower(NativePowerIntentError::capacity);
    }
    db.execute("UPDATE native_power_heads SET effective_id = ? WHERE resource = 'power' AND effective_id = ?",
               {previous ? storage::SqlValue(core::asciiUppered(*previous)) : storage::SqlValue(), intentId});
}

// ---- Cancellations and withdrawals ----

void CapabilityLeasePersistence::insertCancellation(const std::string& intentId, NativePowerCancellationReason reason,
                                                    storage::Database& db) {
    db.execute("INSERT OR IGNORE INTO native_power_cancellations (intent_id, scope, reason) VALUES (?, ?, ?)",
               {core::asciiUppered(intentId), scope_, std::string(toString(reason))});
}

void CapabilityLeasePersistence::cancelPowerIntent(const std::string& intentId, NativePowerCancellationReason reason,
                                                   const ConnectionEpoch& connection) {
    const std::string id = core::asciiUppered(intentId);
    writeAuthority([&](storage::Database& db) {
        checkConnection(connection, db);
        // An intent this file does not hold is not ours to cancel.
        if (!core::isUuid(id) || !db.queryOne("SELECT 1 FROM native_power_intents WHERE id = ?", {id})) {
            failPower(NativePowerIntentError::stale);
        }
        const auto found = storedPowerIntent(id, db);
        if (!found || found->first != scope_) failPower(NativePowerIntentError::stale);
        insertCancellation(id, reason, db);
    });
}

bool CapabilityLeasePersistence::powerOperationWithdrawn(const NativeOperationBinding& binding,
                                                         storage::Database& db) {
    const auto row = db.queryOne(
        "SELECT binding_digest, value FROM native_power_operation_withdrawals WHERE scope = ? AND operation_id = ?",
        {scope_, binding.operationId});
    if (!row) return false;
    const std::string canonical = binding.encoded();
    const std::string value = storedPowerValue([&] { return row->text("value"); });
    if (value.size() > kMaxWithdrawalBytes) fail(NativeOperationError::identityConflict);
    // A stored binding that does not read back as this one was withdrawn for another identity.
    const auto stored = NativeOperationBinding::fromJson(std::string_view(value));
    if (!stored || !(*stored == binding)) fail(NativeOperationError::identityConflict);
    if (storedPowerValue([&] { return row->text("binding_digest"); }) != CapabilityLeaseAuthority::digest(canonical)) {
        fail(NativeOperationError::identityConflict);
    }
    return true;
}

void CapabilityLeasePersistence::withdrawPowerOperation(const NativeOperationBinding& binding,
                                                        const std::string& projectId,
                                                        const ConnectionEpoch& connection, const core::Clock& clock) {
    binding.validate();
    if (binding.action != "keep-awake:set") fail(NativeOperationError::identityConflict);
    if (scope(projectId, binding.accountId, binding.deviceId) != scope_) {
        fail(NativeOperationError::identityConflict);
    }
    writeAuthority([&](storage::Database& db) {
        checkConnection(connection, db);
        // A repeat is recognised before the table's limit is looked at.
        if (powerOperationWithdrawn(binding, db)) return;
        const auto stored = receipt(binding.operationId, connection, db, clock.wallMillis());
        if (stored && !(stored->binding == binding)) fail(NativeOperationError::identityConflict);
        const auto rows = db.queryOne("SELECT count(*) AS n FROM native_power_operation_withdrawals");
        if (rows && rows->integer("n") >= kMaxOperationWithdrawals) failPower(NativePowerIntentError::capacity);
        std::string canonical;
        try {
            canonical = binding.encoded();
        } catch (const NativeOperationFailure&) {
            failPower(NativePowerIntentError::storage);
        }
        if (canonical.size() > kMaxWithdrawalBytes) failPower(NativePowerIntentError::storage);
        db.execute(
            "INSERT INTO native_power_operation_withdrawals (scope, operation_id, binding_digest, value) "
            "VALUES (?, ?, ?, ?)",
            {scope_, binding.operationId, CapabilityLeaseAuthority::digest(canonical), canonical});
    });
}

// ---- Admission ----

NativePowerIntentRecord admitPowerIntent(CapabilityLeasePersistence& store, const NativePowerIntentRecord& record,
                                         const ConnectionEpoch& connection) {
    return CapabilityLeasePersistence::PowerContinuation::admit(store, record, connection);
}

NativePowerIntentRecord CapabilityLeasePersistence::PowerContinuation::admit(CapabilityLeasePersistence& store,
                                                                             const NativePowerIntentRecord& record,
                                                                             const ConnectionEpoch& connection) {
    auto stale = [] { failPower(NativePowerIntentError::stale); };
    if (record.state != NativePowerIntentRecord::State::prepared || record.deviceEpoch != connection.id ||
        !core::isUuid(record.id)) {
        failPower(NativePowerIntentError::invalid);
    }
    return store.writeAuthority([&](storage::Database& db) {
        store.checkConnection(connection, db);
        NativePowerIntentRecord admitted = record;
        admitted.id = core::asciiUppered(record.id);

        // The lease that authorises the intent is the one the scope's power watermark names now.
        const std::optional<std::string> powerKey = powerResourceKey(record.binding.deviceId);
        if (!powerKey) stale();
        const auto mark = db.queryOne(
            "SELECT generation, claim_id, revision, revoked FROM capability_watermarks "
            "WHERE scope = ? AND resource = ?",
            {store.scope_, *powerKey});
        if (!mark) stale();
        const int64_t revoked = storedPowerValue([&] {
            admitted.claimId = mark->text("claim_id");
            admitted.sourceLeaseGeneration = mark->integer("generation");
            admitted.sourceClaimRevision = mark->integer("revision");
            return mark->integer("revoked");
        });
        if (revoked != 0) stale();
        if (!record.claimId.empty() && record.claimId != admitted.claimId) stale();
        if (db.queryOne("SELECT 1 FROM capability_claim_revocations WHERE scope = ? AND claim_id = ?",
                        {store.scope_, admitted.claimId})) {
            stale();
        }
        if (store.powerOperationWithdrawn(record.binding, db)) stale();

        // Generation and predecessor follow the head; the file must read back consistently first.
        store.storedPowerIntent(std::nullopt, db);
        const auto head =
            db.queryOne("SELECT generation, effective_id FROM native_power_heads WHERE resource = 'power'");
        int64_t generation = 1;
        std::optional<std::string> previous;
        if (head) {
            const int64_t current = storedPowerValue([&] { return head->integer("generation"); });
            if (current < 1) failPower(NativePowerIntentError::storage);
            if (current >= kNativePowerMaxCounter) failPower(NativePowerIntentError::capacity);
            generation = current + 1;
            previous = storedPowerValue([&] { return head->optionalText("effective_id"); });
        }
        admitted.generation = generation;
        admitted.previousEffectiveId = previous;
        admitted.validate();

        // The operation is executing under this very execution and connection, and not yet admitted.
        const auto receipt = store.receipt(record.binding.operationId, connection, db, record.createdAt);
        if (!receipt || !(receipt->binding == record.binding) ||
            core::asciiUppered(receipt->executionId) != core::asciiUppered(record.executionId) || receipt->attempt != record.attempt ||
            receipt->deviceEpoch != connection.id || receipt->state != NativeOperationState::executing ||
            receipt->version >= NativeOperationReceipt::kMaxCounter) {
            stale();
        }
        // The intent carries the execution exactly as its receipt spells it: outcomes find it that way.
        admitted.executionId = receipt->executionId;
        if (db.queryOne("SELECT 1 FROM native_power_intents WHERE id = ? OR (scope = ? AND operation_id = ? AND "
                        "upper(execution_id) = ?)",
                        {admitted.id, store.scope_, record.binding.operationId, core::asciiUppered(record.executionId)})) {
            stale();
        }

        const auto text = admitted.toJson();
        if (!text || text->size() > kMaxIntentBytes) failPower(NativePowerIntentError::invalid);
        db.execute(
            "INSERT INTO native_power_intents (id, resource, scope, operation_id, execution_id, generation, value) "
            "VALUES (?, 'power', ?, ?, ?, ?, ?)",
            {admitted.id, store.scope_, record.binding.operationId, admitted.executionId, generation, *text});
        db.execute(
            "INSERT INTO native_power_heads (resource, generation, latest_id, effective_id) VALUES ('power', ?, ?, ?) "
            "ON CONFLICT (resource) DO UPDATE SET generation = excluded.generation, latest_id = excluded.latest_id, "
            "effective_id = excluded.effective_id",
            {generation, admitted.id, admitted.id});

        NativeOperationReceipt accepted = *receipt;
        accepted.schemaVersion = NativeOperationReceipt::kSchemaVersion;
        accepted.version = receipt->version + 1;
        accepted.state = NativeOperationState::accepted;
        accepted.evidence = NativeOperationEvidence::synchronousReturn;
        accepted.reference = admitted.id;
        accepted.updatedAt = std::max(record.createdAt, receipt->updatedAt);
        store.updatePowerIntentOutcome(accepted, db);
        store.saveReceipt(accepted, db);

        auto stored = store.storedPowerIntent(admitted.id, db);
        if (!stored || stored->second.state != NativePowerIntentRecord::State::starting) {
            failPower(NativePowerIntentError::storage);
        }
        return std::move(stored->second);
    });
}

// ---- Continuation ----

void NativePowerContinuationFence::require() const {
    if (std::this_thread::get_id() != thread || !active_.load()) failPower(NativePowerIntentError::stale);
}

void NativePowerContinuationFence::requireUsable() const {
    if (!core::isMainThread() || std::this_thread::get_id() != thread || !active_.load() || !validate_) {
        failPower(NativePowerIntentError::stale);
    }
}

void NativePowerContinuationFence::requireDimming() const {
    requireUsable();
    if (purpose != NativePowerContinuationPurpose::dimming) failPower(NativePowerIntentError::stale);
    validate_();
}

NativePowerSettings NativePowerContinuationFence::assertionSettings(const std::string& intentId) const {
    requireUsable();
    if (purpose != NativePowerContinuationPurpose::assertions || core::asciiUppered(record.id) != core::asciiUppered(intentId)) {
        failPower(NativePowerIntentError::stale);
    }
    validate_();
    return record.settings;
}

double NativePowerContinuationFence::beginStep(const std::function<void()>& checking) const {
    requireUsable();
    validate_();
    if (checking) checking();
    if (!active_.load() || !validate_) failPower(NativePowerIntentError::stale);
    const double remaining = validate_();
    began_();
    return remaining;
}

double NativePowerContinuationFence::validate() const {
    require();
    return validate_();
}

void NativePowerContinuationFence::began() const {
    require();
    began_();
}

CapabilityLeasePersistence::PowerContinuation::PowerContinuation(
    std::shared_ptr<CapabilityLeasePersistence> storage, ConnectionEpoch connection, NativePowerIntentRecord record,
    NativePowerContinuationPurpose purpose, Wall wall, Uptime uptime,
    std::shared_ptr<NativePowerEffectOwnership> ownership)
    : storage_(std::move(storage)),
      connection_(std::move(connection)),
      record_(std::move(record)),
      purpose_(purpose),
      wall_(std::move(wall)),
      uptime_(std::move(uptime)),
      ownership_(std::move(ownership)) {}

double CapabilityLeasePersistence::PowerContinuation::validate(storage::Database& db, bool initialObservation) {
    using State = NativePowerIntentRecord::State;
    auto stale = [] { failPower(NativePowerIntentError::stale); };
    CapabilityLeasePersistence& store = *storage_;
    if (!active_.load()) stale();
    store.checkConnection(connection_, db);

    const auto effective = store.scopedPowerIntent(true, db);
    if (!effective) stale();
    const NativePowerIntentRecord& e = *effective;
    const bool admittedState = e.state == State::applied || (initialObservation && e.state == State::starting);
    if (core::asciiUppered(e.id) != core::asciiUppered(record_.id) || !admittedState || !e.settings.enabled) stale();
    if (!sameIntent(e, record_)) stale();
    if (e.deviceEpoch != connection_.id) stale();

    const std::string intentId = core::asciiUppered(e.id);
    const auto cancelled =
        db.queryOne("SELECT EXISTS(SELECT 1 FROM native_power_cancellations WHERE intent_id = ?) AS n", {intentId});
    if (cancelled && cancelled->integer("n") != 0) stale();
    if (store.powerOperationWithdrawn(e.binding, db)) stale();
    const auto withdrawal = db.queryOne("SELECT generation FROM native_power_withdrawals WHERE scope = ? AND holder = ?",
                                        {store.scope_, e.binding.holder});
    if (withdrawal) {
        const int64_t withdrawn = storedPowerValue([&] { return withdrawal->integer("generation"); });
        if (withdrawn <= 0 || withdrawn >= e.generation) stale();
    }

    // A replacement that never started has moved the watermark on to its own lease.
    const auto latest = store.scopedPowerIntent(false, db);
    const NativePowerIntentRecord& leaseHolder = (latest && latest->state == State::notStarted) ? *latest : e;
    const std::optional<std::string> powerKey = powerResourceKey(e.binding.deviceId);
    if (!powerKey) stale();
    const auto mark = db.queryOne(
        "SELECT generation, claim_id, revision FROM capability_watermarks WHERE scope = ? AND resource = ?",
        {store.scope_, *powerKey});
    if (!mark) stale();
    const bool sameLease = storedPowerValue([&] {
        return mark->integer("generation") == leaseHolder.sourceLeaseGeneration &&
               mark->text("claim_id") == leaseHolder.claimId &&
               mark->integer("revision") >= leaseHolder.sourceClaimRevision;
    });
    if (!sameLease) stale();

    if (purpose_ == NativePowerContinuationPurpose::dimming && !e.settings.dimWhenIdle) {
        failPower(NativePowerIntentError::invalid);
    }

    const int64_t wall = wall_();
    const double uptime = uptime_();
    if (!e.expiresAt || !e.deadlineUptime) stale();
    const bool inside = wall >= e.createdAt && wall < *e.expiresAt && std::isfinite(uptime) &&
                        uptime >= e.createdUptime && uptime < *e.deadlineUptime;
    if (inside) {
        const double remaining =
            std::min(*e.deadlineUptime - uptime, static_cast<double>(*e.expiresAt - wall) / 1000.0);
        if (std::isfinite(remaining) && remaining > 0 && remaining <= kMaxRemainingSeconds) return remaining;
        stale();
    }
    active_.store(false);
    const bool expired = wall >= *e.expiresAt || (std::isfinite(uptime) && uptime >= *e.deadlineUptime);
    store.insertCancellation(intentId,
                             expired ? NativePowerCancellationReason::expired : NativePowerCancellationReason::clockInvalid,
                             db);
    stale();
    return 0;
}

void CapabilityLeasePersistence::PowerContinuation::requireUsable(const NativePowerReservation& reservation) const {
    namespace fs = std::filesystem;
    if (!core::isMainThread() || !active_.load()) failPower(NativePowerIntentError::stale);
    const fs::path file = storage_->queue_->path();
    if (file.empty() || file == ":memory:") failPower(NativePowerIntentError::stale);
    // The power lock and the store live in the same authority folder.
    std::error_code first;
    std::error_code second;
    const fs::path storeFolder = fs::weakly_canonical(file, first).parent_path();
    const fs::path lockFolder = fs::weakly_canonical(reservation.directory(), second);
    if (first || second || storeFolder.lexically_normal() != lockFolder.lexically_normal()) {
        failPower(NativePowerIntentError::stale);
    }
}

void CapabilityLeasePersistence::PowerContinuation::checkInitialCompletion(NativePowerReservation& reservation) {
    requireUsable(reservation);
    bool ran = false;
    std::exception_ptr outcome;
    reservation.withHeld(record_.binding.deviceId, [&] {
        storage_->writeAuthority([&](storage::Database& db) {
            ran = true;
            // The transaction commits even when the check fails, so a cancellation it wrote stays.
            try {
                if (ownership_) {
                    ownership_->withObservation(reservation, [&] { validate(db, true); });
                } else {
                    validate(db, true);
                }
            } catch (...) {
                outcome = std::current_exception();
            }
        });
    });
    if (!ran) failPower(NativePowerIntentError::storage);
    if (outcome) std::rethrow_exception(outcome);
}

void CapabilityLeasePersistence::PowerContinuation::withFenceImpl(
    NativePowerReservation& reservation, const std::function<void(NativePowerContinuationFence&)>& body) {
    requireUsable(reservation);
    bool began = false;
    bool ran = false;
    std::exception_ptr outcome;
    try {
        reservation.withHeld(record_.binding.deviceId, [&] {
            began = false;
            storage_->writeAuthority([&](storage::Database& db) {
                ran = true;
                try {
                    validate(db, false);
                    auto step = [&] {
                        NativePowerContinuationFence fence(
                            record_, purpose_,
                            [&]() -> double {
                                const double remaining = validate(db, false);
                                if (ownership_) ownership_->requireCurrent(reservation);
                                return remaining;
                            },
                            [&] { began = true; });
                        struct Close {
                            NativePowerContinuationFence& fence;
                            ~Close() { fence.active_.store(false); }
                        } close{fence};
                        body(fence);
                    };
                    if (ownership_) {
                        ownership_->withEffectScope(reservation, step);
                    } else {
                        step();
                    }
                } catch (...) {
                    outcome = std::current_exception();
                }
                if (outcome && began) {
                    // Recorded inside the fence's transaction; an error here rolls it back.
                    active_.store(false);
                    storage_->insertCancellation(record_.id, NativePowerCancellationReason::effectUncertain, db);
                }
            });
        });
    } catch (...) {
        outcome = std::current_exception();
    }
    if (!outcome) {
        if (!ran) failPower(NativePowerIntentError::storage);
        return;
    }
    if (began) {
        active_.store(false);
        try {
            storage_->cancelPowerIntent(record_.id, NativePowerCancellationReason::effectUncertain, connection_);
        } catch (...) {
            // The first record may have survived; nothing more can be done here.
        }
        fail(NativeOperationError::outcomeUncertain);
    }
    std::rethrow_exception(outcome);
}

}  // namespace vantorel::authority
