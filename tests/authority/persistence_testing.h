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
};

}  // namespace vantorel::authority
