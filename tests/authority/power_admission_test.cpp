// Admitting a cloud keep-awake intent into the authority store, and the fence operations that
// continuing steps use, on real stores in temporary folders.
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <thread>
#include <vector>

#include "authority/capability_lease_power_continuation.h"
#include "authority/native_power_reservation.h"
#include "authority/receipt_journal.h"
#include "authority_store_fixture.h"

namespace vantorel::authority {
namespace {

using namespace fixtures;
using PE = NativePowerIntentError;
using State = NativePowerIntentRecord::State;
using Continuation = CapabilityLeasePersistence::PowerContinuation;

constexpr const char* kAdmitHour = R"({"enabled":true,"durationMinutes":60,"dimWhenIdle":true})";
constexpr const char* kAdmitToken = "admission-token";

class PowerAdmissionTest : public AuthorityStoreTest {
public:
    std::shared_ptr<NativePowerReservation> reservation = NativePowerReservation::make(folder, kDevice);
    std::shared_ptr<ReceiptJournal> journal = std::make_shared<ReceiptJournal>(store, epoch, kAccount, kDevice, clock);
    std::shared_ptr<CapabilityLeaseAuthority> authority;

    double uptimeSeconds() const { return static_cast<double>(clock.uptimeMillis()) / 1000.0; }

    // The lease of the control plane that moves the device's power watermark to claim-9.
    void installPowerLease(const NativeOperationBinding& binding) {
        authority = store->makeAuthority(epoch, journal, clock);
        authority->connect(kAccount, kDevice, epoch.id);
        CapabilityLeaseInstall in;
        in.claimId = "claim-9";
        in.accountId = kAccount;
        in.deviceId = kDevice;
        in.deviceEpoch = epoch.id;
        in.authorizationRevision = "auth-1";
        in.holder = "holder-1";
        in.actor = "agent";
        in.revision = 3;
        in.tokenHash = CapabilityLeaseAuthority::digest(kAdmitToken);
        in.actions = {"keep-awake:set"};
        in.operationId = binding.operationId;
        in.parametersHash = binding.parametersHash;
        in.leases = {{res("power"), "claim-9", 4, clock.wallMillis() + 30'000}};
        authority->install(in);
    }

    // What the controller hands the store: its own fields, none of the lease's.
    NativePowerIntentRecord draft(const NativeOperationBinding& binding, const std::string& parameters = kAdmitHour) {
        NativePowerIntentRecord r;
        r.id = core::uuidLower();
        r.binding = binding;
        r.executionId = kExecution;
        r.attempt = 1;
        r.deviceEpoch = epoch.id;
        r.runtimeInstance = core::uuidUpper();
        r.createdAt = clock.wallMillis();
        r.createdUptime = uptimeSeconds();
        r.parametersJson = parameters;
        r.settings = NativePowerSettings::decode(parameters);
        r.deadlineUptime = r.createdUptime + 3'600.0;
        r.expiresAt = r.createdAt + 3'600'000;
        return r;
    }

    // An operation executing under this connection, with the lease installed for it.
    NativeOperationBinding executing(const std::string& parameters = kAdmitHour) {
        auto binding = makeBinding("keep-awake:set", parameters);
        seed(makeReceipt(binding));
        return binding;
    }

    std::optional<NativeOperationReceipt> stored(const NativeOperationBinding& binding) {
        return T::receipt(*store, binding.operationId, epoch, clock.wallMillis());
    }
};

// A fixture of its own for each row of a case table.
struct FreshAdmission : PowerAdmissionTest {
    void TestBody() override {}
};

TEST_F(PowerAdmissionTest, OneTransactionStoresTheIntentTheHeadAndTheAcceptedReceipt) {
    const auto binding = executing();
    installPowerLease(binding);
    const auto draftRecord = draft(binding);

    const auto admitted = admitPowerIntent(*store, draftRecord, epoch);
    EXPECT_EQ(admitted.id, core::canonicalUuidOr(draftRecord.id));
    EXPECT_EQ(admitted.state, State::starting);
    EXPECT_EQ(admitted.claimId, "claim-9");
    EXPECT_EQ(admitted.sourceLeaseGeneration, 4);
    EXPECT_EQ(admitted.sourceClaimRevision, 3);
    EXPECT_EQ(admitted.generation, 1);
    EXPECT_EQ(admitted.previousEffectiveId, std::nullopt);

    const auto head = db().queryOne("SELECT generation, latest_id, effective_id FROM native_power_heads");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->integer("generation"), 1);
    EXPECT_EQ(head->text("latest_id"), admitted.id);
    EXPECT_EQ(head->optionalText("effective_id"), admitted.id);
    const auto receipt = stored(binding);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->state, NativeOperationState::accepted);
    EXPECT_EQ(receipt->evidence, NativeOperationEvidence::synchronousReturn);
    EXPECT_EQ(receipt->reference, admitted.id);
    EXPECT_EQ(receipt->version, 2);

    // What the continuation reads is exactly what was admitted.
    Continuation c(
        store, epoch, admitted, NativePowerContinuationPurpose::assertions, [this] { return clock.wallMillis(); },
        [this] { return uptimeSeconds(); });
    EXPECT_NO_THROW(c.checkInitialCompletion(*reservation));
    // The journal's own accepted outcome with the same reference is already recorded.
    EXPECT_NO_THROW(journal->finish(binding, kExecution, NativeOperationState::accepted,
                                    NativeOperationEvidence::synchronousReturn, admitted.id));
    journal->finish(binding, kExecution, NativeOperationState::succeeded, NativeOperationEvidence::nativeCallback,
                    admitted.id);
    EXPECT_EQ(T::storedPowerIntent(*store, admitted.id)->second.state, State::applied);
    EXPECT_GT(c.withFence(*reservation, [](NativePowerContinuationFence& f) { return f.validate(); }), 3'599.0);
}

TEST_F(PowerAdmissionTest, ALaterIntentFollowsTheHead) {
    const auto first = executing();
    installPowerLease(first);
    const auto one = admitPowerIntent(*store, draft(first), epoch);
    auto second = makeBinding("keep-awake:set", kAdmitHour);
    auto receipt = makeReceipt(second);
    receipt.executionId = "0B9E8D7C-6F5A-4B3C-9D2E-1F0A9B8C7D6E";
    seed(receipt);
    auto next = draft(second);
    next.executionId = receipt.executionId;
    const auto two = admitPowerIntent(*store, next, epoch);
    EXPECT_EQ(two.generation, 2);
    EXPECT_EQ(two.previousEffectiveId, one.id);
    EXPECT_EQ(db().queryOne("SELECT effective_id FROM native_power_heads")->optionalText("effective_id"), two.id);
}

TEST_F(PowerAdmissionTest, RefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(PowerAdmissionTest&, NativeOperationBinding&, NativePowerIntentRecord&)> arrange;
        std::optional<PE> expected;  // none: the lease's staleGeneration
    } cases[] = {
        {"no power lease", [](auto& t, auto&, auto&) { t.db().execute("DELETE FROM capability_watermarks"); },
         PE::stale},
        {"the claim was revoked",
         [](auto& t, auto&, auto&) { t.db().execute("UPDATE capability_watermarks SET revoked = 1"); }, PE::stale},
        {"a claim other than the lease's", [](auto&, auto&, auto& r) { r.claimId = "claim-1"; }, PE::stale},
        {"no receipt", [](auto& t, auto&, auto&) { t.db().execute("DELETE FROM native_operation_receipts"); },
         PE::stale},
        {"receipt already accepted",
         [](auto& t, auto& b, auto& r) {
             t.seed(t.makeReceipt(b, NativeOperationState::accepted, NativeOperationEvidence::synchronousReturn,
                                  core::canonicalUuidOr(r.id)));
         },
         PE::stale},
        {"another execution", [](auto&, auto&, auto& r) { r.executionId = "0B9E8D7C-6F5A-4B3C-9D2E-1F0A9B8C7D6E"; },
         PE::stale},
        {"another attempt", [](auto&, auto&, auto& r) { r.attempt = 2; }, PE::stale},
        {"the operation was withdrawn",
         [](auto& t, auto& b, auto&) { t.store->withdrawPowerOperation(b, kProject, t.epoch, t.clock); }, PE::stale},
        {"not a prepared record", [](auto&, auto&, auto& r) { r.state = State::starting; }, PE::invalid},
        {"parameters that are not the bound ones",
         [](auto&, auto&, auto& r) {
             r.parametersJson = R"({"enabled":true,"durationMinutes":30})";
             r.settings = NativePowerSettings::decode(r.parametersJson);
             r.deadlineUptime = r.createdUptime + 1'800.0;
             r.expiresAt = r.createdAt + 1'800'000;
         },
         PE::invalid},
        {"another connection's record", [](auto&, auto&, auto& r) { r.deviceEpoch = "1:X"; }, PE::invalid},
        {"an old epoch", [](auto& t, auto&, auto&) { t.store->reserveConnectionEpoch(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshAdmission t;
        auto binding = t.executing();
        t.installPowerLease(binding);
        auto record = t.draft(binding);
        c.arrange(t, binding, record);
        const auto receiptBefore = t.db().queryOne("SELECT value FROM native_operation_receipts");
        bool leaseRefused = false;
        try {
            const auto error = errorOf<PE>([&] { admitPowerIntent(*t.store, record, t.epoch); });
            EXPECT_EQ(error, c.expected);
        } catch (const CapabilityLeaseFailure& failure) {
            leaseRefused = failure.error() == CapabilityLeaseError::staleGeneration;
        }
        EXPECT_EQ(leaseRefused, !c.expected.has_value());
        EXPECT_EQ(t.count("SELECT count(*) AS n FROM native_power_intents"), 0);
        EXPECT_EQ(t.count("SELECT count(*) AS n FROM native_power_heads"), 0);
        const auto receiptAfter = t.db().queryOne("SELECT value FROM native_operation_receipts");
        EXPECT_EQ(receiptBefore.has_value(), receiptAfter.has_value());
        if (receiptBefore && receiptAfter) {
            EXPECT_EQ(receiptBefore->text("value"), receiptAfter->text("value"));
        }
    }
}

TEST_F(PowerAdmissionTest, TheIntentKeepsTheExecutionAsItsReceiptSpellsIt) {
    const std::string lower = "7d9f1c2b-3a4e-4f5d-9b6c-8e7f6a5b4c3d";
    auto binding = makeBinding("keep-awake:set", kAdmitHour);
    auto receipt = makeReceipt(binding);
    receipt.executionId = lower;
    seed(receipt);
    installPowerLease(binding);
    auto record = draft(binding);
    record.executionId = core::canonicalUuidOr(lower);
    const auto admitted = admitPowerIntent(*store, record, epoch);
    EXPECT_EQ(admitted.executionId, lower);
    // The operation's outcome finds and moves the intent.
    journal->finish(binding, lower, NativeOperationState::succeeded, NativeOperationEvidence::nativeCallback,
                    admitted.id);
    EXPECT_EQ(T::storedPowerIntent(*store, admitted.id)->second.state, State::applied);
}

TEST_F(PowerAdmissionTest, TheSameOperationIsAdmittedOnce) {
    const auto binding = executing();
    installPowerLease(binding);
    const auto record = draft(binding);
    admitPowerIntent(*store, record, epoch);
    auto again = record;
    again.id = core::uuidUpper();
    EXPECT_EQ(errorOf<PE>([&] { admitPowerIntent(*store, again, epoch); }), PE::stale);
    EXPECT_EQ(count("SELECT count(*) AS n FROM native_power_intents"), 1);
}

// ---- The fence's operations ----

class PowerFenceOperationsTest : public PowerAdmissionTest {
public:
    NativePowerIntentRecord admitted;

    void SetUp() override {
        const auto binding = executing();
        installPowerLease(binding);
        admitted = admitPowerIntent(*store, draft(binding), epoch);
        journal->finish(binding, kExecution, NativeOperationState::succeeded, NativeOperationEvidence::nativeCallback,
                        admitted.id);
        admitted.state = State::applied;
    }

    std::unique_ptr<Continuation> continuation(NativePowerContinuationPurpose purpose) {
        return std::make_unique<Continuation>(
            store, epoch, admitted, purpose, [this] { return clock.wallMillis(); }, [this] { return uptimeSeconds(); });
    }
};

TEST_F(PowerFenceOperationsTest, EachOperationServesItsOwnPurposeAndIntentOnly) {
    const std::string other = core::uuidUpper();
    struct Case {
        const char* name;
        NativePowerContinuationPurpose purpose;
        std::function<void(const NativePowerContinuationFence&, const std::string& id)> use;
        std::optional<PE> expected;
    } cases[] = {
        {"settings of its intent", NativePowerContinuationPurpose::assertions,
         [](const auto& f, const auto& id) { EXPECT_TRUE(f.assertionSettings(id).dimWhenIdle); }, std::nullopt},
        {"settings in lower case", NativePowerContinuationPurpose::assertions,
         [](const auto& f, const auto& id) {
             std::string lower = id;
             for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             f.assertionSettings(lower);
         },
         std::nullopt},
        {"settings of another intent", NativePowerContinuationPurpose::assertions,
         [&](const auto& f, const auto&) { f.assertionSettings(other); }, PE::stale},
        {"dimming on an assertions fence", NativePowerContinuationPurpose::assertions,
         [](const auto& f, const auto&) { f.requireDimming(); }, PE::stale},
        {"dimming on a dimming fence", NativePowerContinuationPurpose::dimming,
         [](const auto& f, const auto&) { f.requireDimming(); }, std::nullopt},
        {"settings on a dimming fence", NativePowerContinuationPurpose::dimming,
         [](const auto& f, const auto& id) { f.assertionSettings(id); }, PE::stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cont = continuation(c.purpose);
        std::optional<PE> error;
        cont->withFence(*reservation,
                        [&](NativePowerContinuationFence& f) { error = errorOf<PE>([&] { c.use(f, admitted.id); }); });
        EXPECT_EQ(error, c.expected);
        EXPECT_TRUE(cont->isActive());
    }
}

TEST_F(PowerFenceOperationsTest, AStepChecksAroundTheCallersCheckAndMarksTheStartBeforeItsBody) {
    auto cont = continuation(NativePowerContinuationPurpose::assertions);
    std::vector<std::string> order;
    const double seconds = cont->withFence(*reservation, [&](NativePowerContinuationFence& f) {
        return f.step([&] { order.push_back("checking"); },
                      [&](double left) {
                          order.push_back("body");
                          return left;
                      });
    });
    EXPECT_EQ(order, (std::vector<std::string>{"checking", "body"}));
    EXPECT_NEAR(seconds, 3'600.0, 0.001);

    // A check that refuses: nothing began, the continuation goes on, no cancellation.
    bool ran = false;
    EXPECT_EQ(errorOf<PE>([&] {
                  cont->withFence(*reservation, [&](NativePowerContinuationFence& f) {
                      f.step([] { throw NativePowerIntentFailure(PE::busy); }, [&](double) { ran = true; });
                  });
              }),
              PE::busy);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(cont->isActive());
    EXPECT_EQ(count("SELECT count(*) AS n FROM native_power_cancellations"), 0);

    // A body that fails after the start: uncertain, cancelled once.
    EXPECT_EQ(errorOf<NativeOperationError>([&] {
                  cont->withFence(*reservation, [&](NativePowerContinuationFence& f) {
                      f.step({}, [](double) { throw std::runtime_error("refused"); });
                  });
              }),
              NativeOperationError::outcomeUncertain);
    EXPECT_FALSE(cont->isActive());
    EXPECT_EQ(db().queryOne("SELECT reason FROM native_power_cancellations")->text("reason"), "effectUncertain");
}

TEST_F(PowerFenceOperationsTest, AFenceUsedOnAnotherThreadIsStale) {
    auto cont = continuation(NativePowerContinuationPurpose::dimming);
    std::optional<PE> elsewhere;
    bool ranElsewhere = false;
    cont->withFence(*reservation, [&](NativePowerContinuationFence& f) {
        std::thread([&] { elsewhere = errorOf<PE>([&] { f.step({}, [&](double) { ranElsewhere = true; }); }); }).join();
    });
    EXPECT_EQ(elsewhere, PE::stale);
    EXPECT_FALSE(ranElsewhere);
    EXPECT_TRUE(cont->isActive());
}

}  // namespace
}  // namespace vantorel::authority
