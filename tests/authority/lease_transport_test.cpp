// The lease transport: the shared envelope checks with the replay cache, the exact-shape check,
// and the five exchanges with their answers (a connected authority over an in-memory durable side).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "authority/capability_lease_authority.h"
#include "authority/capability_lease_transport.h"
#include "authority/native_power_intent_error.h"
#include "core/clock.h"
#include "core/iso8601.h"
#include "core/record.h"
#include "lease_test_support.h"
#include "storage/native_errors.h"

namespace vantorel::authority {
namespace {

using nlohmann::json;
using fixtures::kAccount;
using fixtures::kDevice;
using fixtures::res;
using TE = TransportError;

constexpr const char* kTransportEpoch = "4:0F6A1D55-4B6E-4C3B-9A8D-2F1E0C9B8A7D";
constexpr const char* kSession = "sess-1";
constexpr const char* kBearer = "bearer-token-1";

std::optional<TE> transportError(const std::function<void()>& f) {
    try {
        f();
    } catch (const TransportFailure& e) {
        return e.error();
    }
    return std::nullopt;
}

// Answers lookups from a script.
struct ScriptedJournal : LookupOnlyJournal {
    std::function<std::optional<NativeOperationReceipt>(const std::string&)> answer = [](const std::string&) {
        return std::optional<NativeOperationReceipt>();
    };
    int asked = 0;
    std::optional<NativeOperationReceipt> lookup(const std::string& operationId) override {
        ++asked;
        return answer(operationId);
    }
};

class LeaseTransportTest : public ::testing::Test {
public:
    core::ManualClock clock;
    std::function<void(const CapabilityLeaseAuthority::WatermarkMap&)> persistHook;
    std::function<void(const std::string&)> invalidateHook;
    std::shared_ptr<ScriptedJournal> journal = std::make_shared<ScriptedJournal>();
    std::shared_ptr<CapabilityLeaseAuthority> authority = makeAuthority();
    std::vector<NativeOperationBinding> withdrawn;
    std::function<void(const NativeOperationBinding&)> withdrawHook;
    std::unique_ptr<CapabilityLeaseTransport> transport = makeTransport(true);

    NativeOperationBinding binding{"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",
                                   kAccount,
                                   kDevice,
                                   "agent",
                                   "holder-1",
                                   "keep-awake:set",
                                   CapabilityLeaseAuthority::digest(R"({"enabled":false})")};

    std::shared_ptr<CapabilityLeaseAuthority> makeAuthority() {
        CapabilityLeaseAuthority::Callbacks callbacks{
            [this](const auto& map) {
                if (persistHook) persistHook(map);
            },
            [this](const std::string& claim) {
                if (invalidateHook) invalidateHook(claim);
            },
            [](const auto&, const std::function<void()>& body) { body(); }};
        auto made = std::make_shared<CapabilityLeaseAuthority>(clock, std::string(kTransportEpoch),
                                                               std::move(callbacks),
                                                               CapabilityLeaseAuthority::WatermarkMap{}, journal);
        made->connect(kAccount, kDevice, kTransportEpoch);
        return made;
    }

    std::unique_ptr<CapabilityLeaseTransport> makeTransport(bool withWithdrawal) {
        CapabilityLeaseTransport::WithdrawPower withdraw;
        if (withWithdrawal) {
            withdraw = [this](const NativeOperationBinding& b) {
                if (withdrawHook) withdrawHook(b);
                withdrawn.push_back(b);
            };
        }
        return std::make_unique<CapabilityLeaseTransport>(authority, kTransportEpoch, "0.1.0", clock,
                                                          std::move(withdraw));
    }

    std::string stamp(int64_t offset = 0) const { return *core::formatIso8601Millis(clock.wallMillis() + offset); }

    json envelope(const std::string& type, json payload, const std::string& requestId = "req-1") const {
        return json{{"type", type},           {"sessionId", kSession},   {"timestamp", stamp()},
                    {"protocolVersion", "0.1.0"}, {"sourceRole", "server"}, {"requestId", requestId},
                    {"payload", std::move(payload)}};
    }

    json bindingJson() const { return json::parse(*binding.toJson()); }
    json queryPayload(const std::string& epoch = kTransportEpoch) const {
        return json{{"deviceEpoch", epoch}, {"binding", bindingJson()}};
    }
    json revokePayload(const std::string& claim = "claim-1") const {
        return json{{"claimId", claim}, {"deviceEpoch", kTransportEpoch}};
    }
    json executePayload(const std::string& epoch = kTransportEpoch) const {
        return json{{"deviceEpoch", epoch},
                    {"binding", bindingJson()},
                    {"command",
                     {{"claimId", "claim-1"},
                      {"revision", 1},
                      {"token", kBearer},
                      {"holder", "holder-1"},
                      {"action", "keep-awake:set"},
                      {"operationId", binding.operationId},
                      {"parametersJson", R"({"enabled":false})"}}}};
    }

    CapabilityLeaseInstall leaseInstall(int64_t ahead = 30'000) const {
        CapabilityLeaseInstall in;
        in.claimId = "claim-1";
        in.accountId = kAccount;
        in.deviceId = kDevice;
        in.deviceEpoch = kTransportEpoch;
        in.authorizationRevision = "auth-1";
        in.holder = "holder-1";
        in.actor = "human";
        in.revision = 1;
        in.tokenHash = CapabilityLeaseAuthority::digest(kBearer);
        in.actions = {"keep-awake:set"};
        in.leases = {{res("power"), "claim-1", 1, clock.wallMillis() + ahead}};
        return in;
    }

    CapabilityLeaseTransport::Reply lease(const json& message) { return transport->receive(message.dump(), kSession); }
    CapabilityLeaseTransport::OperationResponse query(const json& message) {
        return transport->receiveOperationQuery(message.dump(), kSession);
    }
};

// ---- Envelope checks ----

TEST_F(LeaseTransportTest, EnvelopeChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(json&, std::string& session)> change;
        std::optional<TE> error;
    } cases[] = {
        {"as built", [](json&, std::string&) {}, std::nullopt},
        {"no session held", [](json&, std::string& s) { s.clear(); }, TE::invalidEnvelope},
        {"no request id", [](json& m, std::string&) { m.erase("requestId"); }, TE::invalidEnvelope},
        {"a number as timestamp", [](json& m, std::string&) { m["timestamp"] = 1; }, TE::invalidEnvelope},
        {"a type of another entry point", [](json& m, std::string&) { m["type"] = "NATIVE_OPERATION_QUERY"; },
         TE::invalidEnvelope},
        {"another session", [](json& m, std::string&) { m["sessionId"] = "sess-2"; }, TE::invalidEnvelope},
        {"another protocol version", [](json& m, std::string&) { m["protocolVersion"] = "0.2.0"; },
         TE::invalidEnvelope},
        {"empty request id", [](json& m, std::string&) { m["requestId"] = ""; }, TE::invalidEnvelope},
        {"request id of 128 bytes in two-byte characters",
         [](json& m, std::string&) {
             std::string id;
             for (int i = 0; i < 64; ++i) id += "\xC3\xA9";
             m["requestId"] = id;
         },
         std::nullopt},
        {"request id of 129 bytes", [](json& m, std::string&) { m["requestId"] = std::string(129, 'r'); },
         TE::invalidEnvelope},
        {"role Server", [](json& m, std::string&) { m["sourceRole"] = "Server"; }, TE::invalidSource},
        {"role agent", [](json& m, std::string&) { m["sourceRole"] = "agent"; }, TE::invalidSource},
        {"role browser", [](json& m, std::string&) { m["sourceRole"] = "browser"; }, TE::invalidSource},
        {"not a date", [](json& m, std::string&) { m["timestamp"] = "yesterday"; }, TE::stale},
        {"whole seconds", [](json& m, std::string&) { m["timestamp"] = "2026-05-28T20:26:40Z"; }, std::nullopt},
        {"with an offset", [](json& m, std::string&) { m["timestamp"] = "2026-05-28T22:26:40.000+02:00"; },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport = makeTransport(true);
        json message = envelope("CAPABILITY_LEASE_REVOKE", revokePayload());
        std::string session = kSession;
        c.change(message, session);
        const std::string text = message.dump();
        EXPECT_EQ(transportError([&] { transport->receive(text, session); }), c.error);
        // A refused message leaves nothing behind: the corrected one may reuse its request id.
        if (c.error) {
            EXPECT_EQ(transport->replayEntries(), 0u);
        }
    }
}

TEST_F(LeaseTransportTest, SizeLimitIsCheckedBeforeParsing) {
    const std::string base = envelope("CAPABILITY_LEASE_REVOKE", revokePayload()).dump();
    const std::string atLimit = base + std::string(65'536 - base.size(), ' ');
    EXPECT_EQ(transportError([&] { transport->receive(atLimit, kSession); }), std::nullopt);
    // Not even JSON: refused for its size alone.
    const std::string over(65'537, '{');
    EXPECT_EQ(transportError([&] { transport->receive(over, kSession); }), TE::invalidEnvelope);
}

TEST_F(LeaseTransportTest, FreshnessWindowIsSixtySecondsEitherWay) {
    const int64_t window = 60'000;
    for (const int64_t offset : {-window, window, -window - 1, window + 1}) {
        SCOPED_TRACE(offset);
        auto message = envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "req-" + std::to_string(offset));
        message["timestamp"] = stamp(offset);
        const bool fresh = offset == window || offset == -window;
        EXPECT_EQ(transportError([&] { lease(message); }), fresh ? std::nullopt : std::optional<TE>(TE::stale));
    }
}

TEST_F(LeaseTransportTest, RequestIdsAreRememberedAcrossTypesUntilTheyExpire) {
    lease(envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "req-1"));
    EXPECT_EQ(transportError([&] { query(envelope("NATIVE_OPERATION_QUERY", queryPayload(), "req-1")); }), TE::replay);
    // The first frame is still fresh at exactly 60 s: its id is still remembered then.
    const std::string first = envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "req-1").dump();
    clock.advance(60'000);
    EXPECT_EQ(transportError([&] { transport->receive(first, kSession); }), TE::replay);
    clock.advance(1);
    EXPECT_EQ(transportError([&] { transport->receive(first, kSession); }), TE::stale);
    EXPECT_EQ(transportError([&] { lease(envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "req-1")); }),
              std::nullopt);
}

// A frame stamped ahead stays fresh until its stamp plus the window: it is remembered as long.
TEST_F(LeaseTransportTest, AFrameStampedAheadCannotBeAcceptedTwice) {
    auto message = envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "ahead");
    message["timestamp"] = stamp(60'000);
    const std::string text = message.dump();
    EXPECT_EQ(transportError([&] { transport->receive(text, kSession); }), std::nullopt);
    clock.advance(60'000);
    EXPECT_EQ(transportError([&] { transport->receive(text, kSession); }), TE::replay);
    // The stamp's last fresh instant: still remembered.
    clock.advance(60'000);
    EXPECT_EQ(transportError([&] { transport->receive(text, kSession); }), TE::replay);
    clock.advance(1);
    EXPECT_EQ(transportError([&] { transport->receive(text, kSession); }), TE::stale);
}

TEST_F(LeaseTransportTest, ReplayCacheHoldsAtMost1024Entries) {
    for (int i = 0; i < 1'023; ++i) lease(envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "r" + std::to_string(i)));
    EXPECT_EQ(transportError([&] { lease(envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "last")); }),
              std::nullopt);
    EXPECT_EQ(transportError([&] { lease(envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "one-more")); }),
              TE::capacity);
    clock.advance(60'001);
    EXPECT_EQ(transportError([&] { lease(envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "one-more")); }),
              std::nullopt);
    EXPECT_EQ(transport->replayEntries(), 1u);
}

TEST_F(LeaseTransportTest, ExactShapeForQueriesButNotForLeases) {
    auto extraTop = envelope("NATIVE_OPERATION_QUERY", queryPayload());
    extraTop["extra"] = 1;
    EXPECT_EQ(transportError([&] { query(extraTop); }), TE::invalidEnvelope);
    auto extraPayload = envelope("NATIVE_OPERATION_QUERY", queryPayload(), "req-2");
    extraPayload["payload"]["note"] = "x";
    EXPECT_EQ(transportError([&] { query(extraPayload); }), TE::invalidEnvelope);
    auto eighthKey = envelope("NATIVE_OPERATION_QUERY", queryPayload(), "req-3");
    eighthKey["payload"]["binding"]["extra"] = "x";
    EXPECT_EQ(transportError([&] { query(eighthKey); }), TE::invalidEnvelope);
    EXPECT_EQ(journal->asked, 0);

    auto leaseExtra = envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "req-4");
    leaseExtra["extra"] = 1;
    leaseExtra["payload"]["note"] = "x";
    EXPECT_TRUE(lease(leaseExtra).payload.success);
}

// ---- Lease install and revoke ----

TEST_F(LeaseTransportTest, InstallIsAnsweredWithTheInstalledRecord) {
    const auto in = leaseInstall();
    const auto reply = lease(envelope("CAPABILITY_LEASE_INSTALL", json::parse(*in.toJson()), "req-9"));
    EXPECT_EQ(reply.requestId, "req-9");
    EXPECT_TRUE(reply.payload.success);
    EXPECT_EQ(reply.payload.installed, in);
    const json written = json::parse(*core::encodeRecord(reply.payload));
    EXPECT_EQ(written["kind"], "install");
    EXPECT_FALSE(written.contains("errorCode"));
    EXPECT_EQ(written["installed"]["claimId"], "claim-1");
}

TEST_F(LeaseTransportTest, AnInstallForAnotherEpochNeverReachesTheAuthority) {
    auto in = leaseInstall();
    in.deviceEpoch = "3:OTHER";
    const auto reply = lease(envelope("CAPABILITY_LEASE_INSTALL", json::parse(*in.toJson())));
    EXPECT_FALSE(reply.payload.success);
    EXPECT_EQ(reply.payload.errorCode, "INVALID_AUTHORITY");
    EXPECT_EQ(reply.payload.deviceEpoch, kTransportEpoch);
    EXPECT_TRUE(authority->watermarks().empty());
}

TEST_F(LeaseTransportTest, AuthorityFailuresBecomeAcknowledgmentCodes) {
    struct Case {
        const char* name;
        std::function<void(LeaseTransportTest&, CapabilityLeaseInstall&)> arrange;
        const char* code;
    } cases[] = {
        {"expired lease", [](auto&, auto& in) { in.leases[0].expires = in.leases[0].expires - 30'000; },
         "STALE_AUTHORITY"},
        {"store refuses as stale",
         [](auto& t, auto&) { t.persistHook = [](const auto&) { throw CapabilityLeaseFailure(CapabilityLeaseError::staleGeneration); }; },
         "STALE_AUTHORITY"},
        {"store fails", [](auto& t, auto&) { t.persistHook = [](const auto&) { throw std::runtime_error("disk"); }; },
         "AUTHORITY_STORAGE_UNAVAILABLE"},
        {"not connected", [](auto& t, auto&) { t.authority->disconnect(); }, "NOT_CONNECTED"},
        {"malformed claim", [](auto&, auto& in) { in.tokenHash = "short"; }, "INVALID_AUTHORITY"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        persistHook = nullptr;
        authority = makeAuthority();
        transport = makeTransport(true);
        auto in = leaseInstall();
        c.arrange(*this, in);
        const auto reply =
            lease(envelope("CAPABILITY_LEASE_INSTALL", json::parse(*in.toJson()), "r" + std::to_string(n++)));
        EXPECT_FALSE(reply.payload.success);
        EXPECT_EQ(reply.payload.errorCode, std::string(c.code));
        EXPECT_EQ(reply.payload.installed, std::nullopt);
    }
}

TEST_F(LeaseTransportTest, RevokeAnswersAndClaimIdLimits) {
    std::vector<std::string> revoked;
    invalidateHook = [&](const std::string& claim) { revoked.push_back(claim); };
    const auto reply = lease(envelope("CAPABILITY_LEASE_REVOKE", revokePayload(std::string(128, 'c')), "a"));
    EXPECT_TRUE(reply.payload.success);
    EXPECT_EQ(revoked, std::vector<std::string>{std::string(128, 'c')});
    const json written = json::parse(*core::encodeRecord(reply.payload));
    EXPECT_EQ(written, (json{{"kind", "revoke"},
                             {"success", true},
                             {"claimId", std::string(128, 'c')},
                             {"deviceEpoch", kTransportEpoch}}));

    EXPECT_EQ(transportError([&] { lease(envelope("CAPABILITY_LEASE_REVOKE", revokePayload(std::string(129, 'c')), "b")); }),
              TE::invalidEnvelope);
    auto numeric = envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "c");
    numeric["payload"]["claimId"] = 7;
    EXPECT_EQ(transportError([&] { lease(numeric); }), TE::invalidEnvelope);
    EXPECT_EQ(revoked.size(), 1u);

    invalidateHook = [](const std::string&) { throw CapabilityLeaseFailure(CapabilityLeaseError::forbidden); };
    EXPECT_EQ(lease(envelope("CAPABILITY_LEASE_REVOKE", revokePayload(), "d")).payload.errorCode, "DENIED");
}

// ---- Operation query ----

TEST_F(LeaseTransportTest, QueryAnswers) {
    NativeOperationReceipt stored;
    stored.binding = binding;
    stored.executionId = "7D9F1C2B-3A4E-4F5D-9B6C-8E7F6A5B4C3D";
    stored.deviceEpoch = kTransportEpoch;
    stored.attempt = 1;
    stored.version = 1;
    stored.createdAt = 1'000;
    stored.updatedAt = 1'000;
    struct Case {
        const char* name;
        std::function<std::optional<NativeOperationReceipt>(const std::string&)> answer;
        std::string epoch;
        const char* status;
        bool receipt;
    } cases[] = {
        {"found", [&](const std::string&) { return std::optional(stored); }, kTransportEpoch, "found", true},
        {"missing", [](const std::string&) { return std::optional<NativeOperationReceipt>(); }, kTransportEpoch,
         "missing", false},
        {"older epoch", [&](const std::string&) { return std::optional(stored); }, "3:OLD", "denied", false},
        {"store unreadable",
         [](const std::string&) -> std::optional<NativeOperationReceipt> { throw std::runtime_error("disk"); },
         kTransportEpoch, "unavailable", false},
        {"another binding's receipt",
         [&](const std::string&) {
             auto other = stored;
             other.binding.holder = "holder-2";
             return std::optional(other);
         },
         kTransportEpoch, "denied", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal->answer = c.answer;
        const int askedBefore = journal->asked;
        const auto response = query(envelope("NATIVE_OPERATION_QUERY", queryPayload(c.epoch), "q" + std::to_string(n++)));
        EXPECT_EQ(response.payload.status, c.status);
        EXPECT_EQ(response.payload.receipt.has_value(), c.receipt);
        EXPECT_EQ(response.payload.deviceEpoch, kTransportEpoch);
        EXPECT_EQ(response.payload.binding, binding);
        if (c.epoch != kTransportEpoch) {
            EXPECT_EQ(journal->asked, askedBefore);
        }
        const json written = json::parse(*core::encodeRecord(response.payload));
        ASSERT_TRUE(written.contains("receipt"));
        EXPECT_EQ(written["receipt"].is_null(), !c.receipt);
    }
}

TEST_F(LeaseTransportTest, AQueryWithAMalformedBindingIsNotAnswered) {
    auto message = envelope("NATIVE_OPERATION_QUERY", queryPayload());
    message["payload"]["binding"]["operationId"] = "0B5E4C2A-8F1D-4C3E-9A7B-123456789ABC";
    try {
        query(message);
        ADD_FAILURE() << "answered";
    } catch (const NativeOperationFailure& e) {
        EXPECT_EQ(e.error(), NativeOperationError::invalidBinding);
    }
}

// ---- Operation execute ----

TEST_F(LeaseTransportTest, ExecuteIsAlwaysRefused) {
    const auto own = transport->receiveOperationExecute(envelope("NATIVE_OPERATION_EXECUTE", executePayload()).dump(),
                                                        kSession);
    EXPECT_EQ(own.requestId, "req-1");
    EXPECT_EQ(own.payload.status, "denied");
    EXPECT_EQ(own.payload.receipt, std::nullopt);
    EXPECT_EQ(own.payload.binding, binding);
    const json written = json::parse(*core::encodeRecord(own.payload));
    EXPECT_TRUE(written["receipt"].is_null());

    int stepped = 0;
    const auto other = transport->receiveOperationExecute(
        envelope("NATIVE_OPERATION_EXECUTE", executePayload("3:OLD"), "req-2").dump(), kSession,
        [&](const NativeOperationBinding&) { ++stepped; });
    EXPECT_EQ(other.payload.status, "denied");
    EXPECT_EQ(stepped, 0);

    const auto storeDown = transport->receiveOperationExecute(
        envelope("NATIVE_OPERATION_EXECUTE", executePayload(), "req-3").dump(), kSession,
        [](const NativeOperationBinding&) { throw NativeOperationFailure(NativeOperationError::storageUnavailable); });
    EXPECT_EQ(storeDown.payload.status, "unavailable");
}

TEST_F(LeaseTransportTest, AnExecuteCommandOfAnotherShapeIsNotAnswered) {
    auto missing = envelope("NATIVE_OPERATION_EXECUTE", executePayload());
    missing["payload"]["command"].erase("parametersJson");
    EXPECT_EQ(transportError([&] { transport->receiveOperationExecute(missing.dump(), kSession); }),
              TE::invalidEnvelope);
    auto extra = envelope("NATIVE_OPERATION_EXECUTE", executePayload(), "req-2");
    extra["payload"]["command"]["note"] = "x";
    EXPECT_EQ(transportError([&] { transport->receiveOperationExecute(extra.dump(), kSession); }),
              TE::invalidEnvelope);
    auto wrongType = envelope("NATIVE_OPERATION_EXECUTE", executePayload(), "req-3");
    wrongType["payload"]["command"]["revision"] = "1";
    EXPECT_EQ(transportError([&] { transport->receiveOperationExecute(wrongType.dump(), kSession); }),
              TE::invalidEnvelope);
}

// ---- Power withdrawal ----

TEST_F(LeaseTransportTest, WithdrawalAnswers) {
    struct Case {
        const char* name;
        std::function<void(const NativeOperationBinding&)> hook;
        bool installed;
        std::string epoch;
        const char* status;
    } cases[] = {
        {"withdrawn", {}, true, kTransportEpoch, "withdrawn"},
        {"older epoch", {}, true, "3:OLD", "denied"},
        {"no withdrawal operation", {}, false, kTransportEpoch, "unavailable"},
        {"another binding under the id",
         [](const auto&) { throw NativeOperationFailure(NativeOperationError::identityConflict); }, true,
         kTransportEpoch, "denied"},
        {"epoch no longer current",
         [](const auto&) { throw CapabilityLeaseFailure(CapabilityLeaseError::staleGeneration); }, true,
         kTransportEpoch, "denied"},
        {"store cannot be written",
         [](const auto&) { throw NativePowerIntentFailure(NativePowerIntentError::storage); }, true, kTransportEpoch,
         "unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        withdrawn.clear();
        withdrawHook = c.hook;
        transport = makeTransport(c.installed);
        const auto response = transport->receivePowerWithdrawal(
            envelope("NATIVE_POWER_WITHDRAWAL", queryPayload(c.epoch)).dump(), kSession);
        EXPECT_EQ(response.payload.status, c.status);
        EXPECT_EQ(response.payload.binding, binding);
        EXPECT_EQ(response.payload.deviceEpoch, kTransportEpoch);
        EXPECT_EQ(withdrawn.size(), std::string(c.status) == "withdrawn" ? 1u : 0u);
    }
}

TEST_F(LeaseTransportTest, OnlyKeepAwakeSetCanBeWithdrawn) {
    binding.action = "keep-awake:change";
    binding.actor = "human";
    EXPECT_EQ(transportError([&] {
                  transport->receivePowerWithdrawal(envelope("NATIVE_POWER_WITHDRAWAL", queryPayload()).dump(),
                                                    kSession);
              }),
              TE::invalidEnvelope);
    EXPECT_TRUE(withdrawn.empty());
}

}  // namespace
}  // namespace vantorel::authority
