#pragma once
// Reaches the store's private callbacks and connection, for tests only.

#include "authority/capability_lease_persistence.h"

namespace vantorel::authority {

struct CapabilityLeasePersistenceTesting {
    using Map = CapabilityLeasePersistence::WatermarkMap;
    using Epoch = std::optional<ConnectionEpoch>;

    static storage::Database& db(CapabilityLeasePersistence& s) { return *s.queue_; }
    static Map load(CapabilityLeasePersistence& s, const Epoch& c) { return s.load(c); }
    static void save(CapabilityLeasePersistence& s, const Map& m, const Epoch& c) { s.save(m, c); }
    static void invalidate(CapabilityLeasePersistence& s, const std::string& claim, const Epoch& c) {
        s.invalidate(claim, c);
    }
    static void withFence(CapabilityLeasePersistence& s, const Map& m, const Epoch& c,
                          const std::function<void()>& effect) {
        s.withFence(m, c, effect);
    }
    // Receipts and power intents: rows no production path writes yet are seeded through these.
    static void saveReceipt(CapabilityLeasePersistence& s, const NativeOperationReceipt& r) {
        s.queue_->writeImmediate([&](storage::Database& db) { s.saveReceipt(r, db); });
    }
    static std::optional<NativeOperationReceipt> receipt(CapabilityLeasePersistence& s, const std::string& id,
                                                         const ConnectionEpoch& c, int64_t wall) {
        return s.queue_->writeImmediate([&](storage::Database& db) { return s.receipt(id, c, db, wall); });
    }
    static std::optional<std::pair<std::string, NativePowerIntentRecord>> storedPowerIntent(
        CapabilityLeasePersistence& s, const std::optional<std::string>& id) {
        return s.queue_->writeImmediate([&](storage::Database& db) { return s.storedPowerIntent(id, db); });
    }
    static std::optional<NativePowerIntentRecord> scopedPowerIntent(CapabilityLeasePersistence& s, bool effective) {
        return s.queue_->writeImmediate([&](storage::Database& db) { return s.scopedPowerIntent(effective, db); });
    }
    static void updatePowerIntentOutcome(CapabilityLeasePersistence& s, const NativeOperationReceipt& r) {
        s.queue_->writeImmediate([&](storage::Database& db) { s.updatePowerIntentOutcome(r, db); });
    }
};

}  // namespace vantorel::authority
