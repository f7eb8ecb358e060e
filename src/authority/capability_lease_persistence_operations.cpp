// The store's durable operations: connection epochs, watermarks, claim revocations and the
// durable fence (its file and schema are in capability_lease_persistence.cpp).
#include <algorithm>

#include "authority/authority_errors.h"
#include "authority/capability_lease_persistence.h"
#include "core/fail.h"
#include "core/uuid.h"

namespace vantorel::authority {

namespace {

using core::fail;

// A stored value of the wrong type can only come from a file changed outside the agent.
template <typename F>
auto storedValue(F&& read) {
    try {
        return read();
    } catch (const storage::RowDecodingError&) {
        fail(CapabilityLeaseError::persistenceFailed);
    }
}

bool validMark(const Watermark& w) { return w.generation >= 1 && w.revision >= 1 && !w.claimId.empty(); }

}  // namespace

Watermark CapabilityLeasePersistence::watermark(const storage::Row& row) {
    Watermark w = storedValue([&] {
        return Watermark{row.integer("generation"), row.text("claim_id"), row.integer("revision")};
    });
    if (!validMark(w)) fail(CapabilityLeaseError::persistenceFailed);
    return w;
}

ConnectionEpoch CapabilityLeasePersistence::reserveConnectionEpoch() {
    const std::string uuid = core::uuidUpper();
    return writeAuthority([&](storage::Database& db) {
        const auto scopeRow = db.queryOne("SELECT sequence FROM capability_connections WHERE scope = ?", {scope_});
        const auto deviceRow =
            db.queryOne("SELECT sequence FROM capability_active_device_epochs WHERE device_key = ?", {deviceKey_});
        const int64_t scopeSequence = scopeRow ? storedValue([&] { return scopeRow->integer("sequence"); }) : 0;
        const int64_t deviceSequence = deviceRow ? storedValue([&] { return deviceRow->integer("sequence"); }) : 0;
        const int64_t base = std::max(scopeSequence, deviceSequence);
        if (base > kMaxSequence - 1 || base < 0) fail(CapabilityLeaseError::persistenceFailed);
        ConnectionEpoch epoch{base + 1, std::to_string(base + 1) + ":" + uuid};
        db.execute(
            "INSERT INTO capability_connections (scope, sequence, epoch) VALUES (?, ?, ?) "
            "ON CONFLICT (scope) DO UPDATE SET sequence = excluded.sequence, epoch = excluded.epoch",
            {scope_, epoch.sequence, epoch.id});
        db.execute(
            "INSERT INTO capability_active_device_epochs (device_key, scope, sequence, epoch) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (device_key) DO UPDATE SET scope = excluded.scope, sequence = excluded.sequence, "
            "epoch = excluded.epoch",
            {deviceKey_, scope_, epoch.sequence, epoch.id});
        db.execute("UPDATE capability_watermarks SET revoked = 1 WHERE scope = ?", {scope_});
        return epoch;
    });
}

void CapabilityLeasePersistence::checkConnection(const std::optional<ConnectionEpoch>& connection,
                                                 storage::Database& db) const {
    if (!connection) return;
    const auto scopeRow = db.queryOne("SELECT sequence, epoch FROM capability_connections WHERE scope = ?", {scope_});
    if (!scopeRow) fail(CapabilityLeaseError::staleGeneration);
    const bool scopeCurrent = storedValue([&] {
        return scopeRow->integer("sequence") == connection->sequence && scopeRow->text("epoch") == connection->id;
    });
    if (!scopeCurrent) fail(CapabilityLeaseError::staleGeneration);
    const auto deviceRow = db.queryOne(
        "SELECT scope, sequence, epoch FROM capability_active_device_epochs WHERE device_key = ?", {deviceKey_});
    if (!deviceRow) fail(CapabilityLeaseError::staleGeneration);
    const bool deviceCurrent = storedValue([&] {
        return deviceRow->text("scope") == scope_ && deviceRow->integer("sequence") == connection->sequence &&
               deviceRow->text("epoch") == connection->id;
    });
    if (!deviceCurrent) fail(CapabilityLeaseError::staleGeneration);
}

CapabilityLeasePersistence::WatermarkMap CapabilityLeasePersistence::load(
    const std::optional<ConnectionEpoch>& connection) {
    return queue_->read([&](storage::Database& db) {
        checkConnection(connection, db);
        WatermarkMap map;
        for (const auto& row : db.query(
                 "SELECT resource, generation, claim_id, revision FROM capability_watermarks WHERE scope = ?",
                 {scope_})) {
            const std::string resource = storedValue([&] { return row.text("resource"); });
            const auto key = CapabilityLeaseAuthority::resourceKey(resource);
            if (!key || *key != resource) fail(CapabilityLeaseError::persistenceFailed);
            map[resource] = watermark(row);
        }
        return map;
    });
}

void CapabilityLeasePersistence::requireRevocationRoom(storage::Database& db,
                                                       const std::optional<ConnectionEpoch>& connection) const {
    auto count = [&] {
        const auto row = db.queryOne("SELECT COUNT(*) AS n FROM capability_claim_revocations WHERE scope = ?", {scope_});
        return row ? row->integer("n") : 0;
    };
    if (count() < kMaxClaimRevocations) return;
    // Installs naming an earlier epoch are refused before they reach the store, so
    // revocations recorded under one can no longer decide anything.
    std::optional<int64_t> current;
    if (connection) {
        current = connection->sequence;
    } else if (const auto row = db.queryOne("SELECT sequence FROM capability_connections WHERE scope = ?", {scope_})) {
        current = storedValue([&] { return row->integer("sequence"); });
    }
    if (current) {
        db.execute("DELETE FROM capability_claim_revocations WHERE scope = ? AND sequence < ?", {scope_, *current});
    }
    if (count() >= kMaxClaimRevocations) fail(CapabilityLeaseError::persistenceFailed);
}

void CapabilityLeasePersistence::save(const WatermarkMap& watermarks,
                                      const std::optional<ConnectionEpoch>& connection) {
    if (watermarks.empty() || watermarks.size() > 6) fail(CapabilityLeaseError::invalidAuthority);
    writeAuthority([&](storage::Database& db) {
        checkConnection(connection, db);
        requireRevocationRoom(db, connection);
        // std::map iterates its keys in ascending byte order.
        for (const auto& [key, mark] : watermarks) {
            const auto canonical = CapabilityLeaseAuthority::resourceKey(key);
            if (!canonical || *canonical != key || !validMark(mark)) fail(CapabilityLeaseError::invalidAuthority);
            if (db.queryOne("SELECT 1 FROM capability_claim_revocations WHERE scope = ? AND claim_id = ?",
                            {scope_, mark.claimId})) {
                fail(CapabilityLeaseError::staleGeneration);
            }
            const auto row = db.queryOne(
                "SELECT generation, claim_id, revision, revoked FROM capability_watermarks "
                "WHERE scope = ? AND resource = ?",
                {scope_, key});
            if (row) {
                const Watermark stored = watermark(*row);
                const bool revoked = storedValue([&] { return row->integer("revoked") != 0; });
                const bool newer = stored.generation < mark.generation;
                const bool renewal = stored.generation == mark.generation && stored.claimId == mark.claimId &&
                                     mark.revision >= stored.revision && !revoked;
                if (!newer && !renewal) fail(CapabilityLeaseError::staleGeneration);
            }
            db.execute(
                "INSERT INTO capability_watermarks (scope, resource, generation, claim_id, revision, revoked) "
                "VALUES (?, ?, ?, ?, ?, 0) ON CONFLICT (scope, resource) DO UPDATE SET "
                "generation = excluded.generation, claim_id = excluded.claim_id, revision = excluded.revision, "
                "revoked = 0",
                {scope_, key, mark.generation, mark.claimId, mark.revision});
        }
    });
}

void CapabilityLeasePersistence::invalidate(const std::string& claimId,
                                            const std::optional<ConnectionEpoch>& connection) {
    writeAuthority([&](storage::Database& db) {
        checkConnection(connection, db);
        if (!db.queryOne("SELECT 1 FROM capability_claim_revocations WHERE scope = ? AND claim_id = ?",
                         {scope_, claimId})) {
            requireRevocationRoom(db, connection);
            int64_t sequence = 0;
            if (connection) {
                sequence = connection->sequence;
            } else if (const auto row =
                           db.queryOne("SELECT sequence FROM capability_connections WHERE scope = ?", {scope_})) {
                sequence = storedValue([&] { return row->integer("sequence"); });
            }
            db.execute("INSERT INTO capability_claim_revocations (scope, claim_id, sequence) VALUES (?, ?, ?)",
                       {scope_, claimId, sequence});
        }
        db.execute("UPDATE capability_watermarks SET revoked = 1 WHERE scope = ? AND claim_id = ?", {scope_, claimId});
    });
}

void CapabilityLeasePersistence::withFence(const WatermarkMap& watermarks,
                                           const std::optional<ConnectionEpoch>& connection,
                                           const std::function<void()>& effect) {
    if (watermarks.empty() || watermarks.size() > 6) fail(CapabilityLeaseError::invalidAuthority);
    writeAuthority([&](storage::Database& db) {
        checkConnection(connection, db);
        for (const auto& [key, expected] : watermarks) {
            const auto row = db.queryOne(
                "SELECT generation, claim_id, revision, revoked FROM capability_watermarks "
                "WHERE scope = ? AND resource = ?",
                {scope_, key});
            if (!row) fail(CapabilityLeaseError::staleGeneration);
            const Watermark stored = watermark(*row);
            const bool revoked = storedValue([&] { return row->integer("revoked") != 0; });
            if (!(stored == expected) || revoked) fail(CapabilityLeaseError::staleGeneration);
        }
        {
            std::lock_guard guard(fenceMutex_);
            if (activeJobFence_) throw NativeOperationFailure(NativeOperationError::storageUnavailable);
            if (connection) activeJobFence_ = ActiveJobFence{&db, *connection, std::this_thread::get_id()};
        }
        struct ClearFence {
            CapabilityLeasePersistence& store;
            ~ClearFence() {
                std::lock_guard guard(store.fenceMutex_);
                store.activeJobFence_.reset();
            }
        } clear{*this};
        effect();
    });
}

std::shared_ptr<CapabilityLeaseAuthority> CapabilityLeasePersistence::makeAuthority(
    const ConnectionEpoch& connection, std::shared_ptr<NativeOperationJournal> operationJournal,
    const core::Clock& clock) {
    WatermarkMap loaded = load(connection);
    std::shared_ptr<CapabilityLeasePersistence> self = shared_from_this();
    CapabilityLeaseAuthority::Callbacks callbacks{
        [self, connection](const WatermarkMap& map) { self->save(map, connection); },
        [self, connection](const std::string& claimId) { self->invalidate(claimId, connection); },
        [self, connection](const WatermarkMap& map, const std::function<void()>& body) {
            self->withFence(map, connection, body);
        },
    };
    return std::make_shared<CapabilityLeaseAuthority>(clock, connection.id, std::move(callbacks), std::move(loaded),
                                                      std::move(operationJournal));
}

}  // namespace vantorel::authority
