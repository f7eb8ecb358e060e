// The operation query and power withdrawal exchanges end to end on a real store: the transport,
// the connection's authority, its receipt journal and the durable withdrawal record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authority/capability_lease_transport.h"
#include "authority/receipt_journal.h"
#include "authority_store_fixture.h"
#include "core/iso8601.h"

namespace vantorel::authority {
namespace {

using namespace fixtures;

constexpr const char* kExchangeSession = "sess-9";
constexpr const char* kKeepAwakeHour = R"({"enabled":true,"durationMinutes":60})";

class LeaseExchangeStoreTest : public AuthorityStoreTest {
public:
    std::shared_ptr<ReceiptJournal> journal = std::make_shared<ReceiptJournal>(store, epoch, kAccount, kDevice, clock);
    std::shared_ptr<CapabilityLeaseAuthority> authority = connected();
    CapabilityLeaseTransport transport{authority, epoch.id, "0.1.0", clock,
                                       [this](const NativeOperationBinding& b) {
                                           store->withdrawPowerOperation(b, kProject, epoch, clock);
                                       }};
    NativeOperationBinding keepAwake = makeBinding("keep-awake:set", kKeepAwakeHour);
    int requests = 0;

    std::shared_ptr<CapabilityLeaseAuthority> connected() {
        auto made = store->makeAuthority(epoch, journal, clock);
        made->connect(kAccount, kDevice, epoch.id);
        return made;
    }

    std::string frame(const std::string& type, const NativeOperationBinding& b) {
        const nlohmann::json message = {
            {"type", type},
            {"sessionId", kExchangeSession},
            {"timestamp", *core::formatIso8601Millis(clock.wallMillis())},
            {"protocolVersion", "0.1.0"},
            {"sourceRole", "server"},
            {"requestId", "r" + std::to_string(++requests)},
            {"payload", {{"deviceEpoch", epoch.id}, {"binding", nlohmann::json::parse(*b.toJson())}}}};
        return message.dump();
    }

    std::string withdraw(const NativeOperationBinding& b) {
        return transport.receivePowerWithdrawal(frame("NATIVE_POWER_WITHDRAWAL", b), kExchangeSession).payload.status;
    }
    CapabilityLeaseTransport::OperationResponse query(const NativeOperationBinding& b) {
        return transport.receiveOperationQuery(frame("NATIVE_OPERATION_QUERY", b), kExchangeSession);
    }
};

TEST_F(LeaseExchangeStoreTest, WithdrawalsAreRecordedOnceAndGuardTheirIdentity) {
    EXPECT_EQ(withdraw(keepAwake), "withdrawn");
    EXPECT_EQ(withdraw(keepAwake), "withdrawn");
    EXPECT_EQ(count("SELECT count(*) AS n FROM native_power_operation_withdrawals"), 1);
    auto other = keepAwake;
    other.parametersHash = CapabilityLeaseAuthority::digest(R"({"enabled":false})");
    EXPECT_EQ(withdraw(other), "denied");
    // The connection's epoch is no longer current: the store refuses as stale.
    store->reserveConnectionEpoch();
    EXPECT_EQ(withdraw(makeBinding("keep-awake:set", kKeepAwakeHour)), "denied");
}

TEST_F(LeaseExchangeStoreTest, QueriesReadTheJournalOfTheConnection) {
    EXPECT_EQ(query(keepAwake).payload.status, "missing");
    const auto stored = makeReceipt(keepAwake, NativeOperationState::uncertain, NativeOperationEvidence::effectFailure);
    seed(stored);
    const auto found = query(keepAwake);
    EXPECT_EQ(found.payload.status, "found");
    EXPECT_EQ(found.payload.receipt, stored);
    auto other = keepAwake;
    other.holder = "holder-2";
    EXPECT_EQ(query(other).payload.status, "denied");
    store->reserveConnectionEpoch();
    EXPECT_EQ(query(keepAwake).payload.status, "unavailable");
}

}  // namespace
}  // namespace vantorel::authority
