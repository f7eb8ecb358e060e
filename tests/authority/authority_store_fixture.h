#pragma once
// A real authority store in a temporary folder with a reserved epoch, and the rows that no
// production path writes yet (first receipts, intents, heads), seeded directly.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "authority/authority_errors.h"
#include "authority/capability_lease_persistence.h"
#include "authority/native_power_intent_error.h"
#include "authority/persistence_testing.h"
#include "core/clock.h"
#include "core/failure.h"
#include "core/uuid.h"
#include "lease_test_support.h"
#include "support/temp_home.h"

namespace vantorel::authority::fixtures {

inline constexpr const char* kProject = "proj-1";
inline constexpr const char* kExecution = "7D9F1C2B-3A4E-4F5D-9B6C-8E7F6A5B4C3D";

// The case of the area enumeration E that a call throws, or none when it returns.
template <typename E, typename F>
std::optional<E> errorOf(F&& f) {
    try {
        f();
    } catch (const core::NativeFailure<E>& e) {
        return e.error();
    }
    return std::nullopt;
}

inline NativeOperationBinding makeBinding(const std::string& action, const std::string& parameters,
                                          const std::string& actor = "agent",
                                          const std::string& operationId = core::uuidLower()) {
    return NativeOperationBinding{operationId,
                                  kAccount,
                                  kDevice,
                                  actor,
                                  "holder-1",
                                  action,
                                  CapabilityLeaseAuthority::digest(parameters)};
}

class AuthorityStoreTest : public ::testing::Test {
public:
    using T = CapabilityLeasePersistenceTesting;

    vantorel::testing::TempDir temp;
    std::filesystem::path folder = temp.path() / "authority";
    core::ManualClock clock{1'780'000'000'000, 1'000'000};
    std::shared_ptr<CapabilityLeasePersistence> store = openStore();
    ConnectionEpoch epoch = store->reserveConnectionEpoch();

    std::shared_ptr<CapabilityLeasePersistence> openStore(const std::string& account = kAccount) {
        auto opened = CapabilityLeasePersistence::open(folder, kProject, account, kDevice);
        // Durability across power loss is not what these tests look at; syncing only slows them.
        T::db(*opened).execute("PRAGMA synchronous = OFF");
        return opened;
    }

    storage::Database& db() { return T::db(*store); }

    int64_t count(const std::string& sql, std::initializer_list<storage::SqlValue> args = {}) {
        return db().queryOne(sql, args)->integer("n");
    }

    // A receipt of this connection; "executing" unless told otherwise.
    NativeOperationReceipt makeReceipt(const NativeOperationBinding& binding,
                                       NativeOperationState state = NativeOperationState::executing,
                                       NativeOperationEvidence evidence = NativeOperationEvidence::reserved,
                                       std::optional<std::string> reference = std::nullopt) const {
        NativeOperationReceipt r;
        r.binding = binding;
        r.executionId = kExecution;
        r.deviceEpoch = epoch.id;
        r.attempt = 1;
        r.version = 1;
        r.state = state;
        r.evidence = evidence;
        r.reference = std::move(reference);
        r.createdAt = 1'000;
        r.updatedAt = 1'000;
        return r;
    }

    void seed(const NativeOperationReceipt& r) { T::saveReceipt(*store, r); }

    // A live watermark for this device's resource, so a durable fence can run.
    CapabilityLeasePersistence::WatermarkMap liveMark(const std::string& resource) {
        CapabilityLeasePersistence::WatermarkMap map{{res(resource), Watermark{1, "claim-1", 1}}};
        T::save(*store, map, epoch);
        return map;
    }
};

}  // namespace vantorel::authority::fixtures
