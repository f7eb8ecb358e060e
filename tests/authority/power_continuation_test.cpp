// Power intents in the authority store: reading them against their receipts, the continuation
// check and fence, outcomes moving the intent and the head, cancellations and withdrawals.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <thread>

#include "authority/capability_lease_power_continuation.h"
#include "authority/native_power_reservation.h"
#include "authority_store_fixture.h"

namespace vantorel::authority {
namespace {

using namespace fixtures;
using PE = NativePowerIntentError;
using OE = NativeOperationError;
using State = NativePowerIntentRecord::State;
using Purpose = NativePowerContinuationPurpose;
using Continuation = CapabilityLeasePersistence::PowerContinuation;

constexpr const char* kHour = R"({"enabled":true,"durationMinutes":60,"dimWhenIdle":true})";
constexpr const char* kHourNoDim = R"({"enabled":true,"durationMinutes":60})";

class PowerStoreTest : public AuthorityStoreTest {
public:
    std::shared_ptr<NativePowerReservation> reservation = NativePowerReservation::make(folder, kDevice);
    CapabilityLeasePersistence::WatermarkMap mark = liveMark("power");

    double uptimeSeconds() const { return static_cast<double>(clock.uptimeMillis()) / 1000.0; }

    NativePowerIntentRecord makeIntent(int64_t generation, State state, const std::string& parameters = kHour,
                                       std::optional<std::string> previous = std::nullopt) const {
        NativePowerIntentRecord r;
        r.id = core::uuidUpper();
        r.binding = makeBinding("keep-awake:set", parameters);
        r.executionId = kExecution;
        r.attempt = 1;
        r.deviceEpoch = epoch.id;
        r.claimId = "claim-1";
        r.sourceLeaseGeneration = 1;
        r.sourceClaimRevision = 1;
        r.runtimeInstance = core::uuidUpper();
        r.generation = generation;
        r.previousEffectiveId = std::move(previous);
        r.createdAt = clock.wallMillis();
        r.createdUptime = uptimeSeconds();
        r.parametersJson = parameters;
        r.settings = NativePowerSettings::decode(parameters);
        r.deadlineUptime = r.createdUptime + 3'600.0;
        r.expiresAt = r.createdAt + 3'600'000;
        r.state = state;
        return r;
    }

    // The receipt that goes with the intent's state.
    NativeOperationReceipt receiptFor(const NativePowerIntentRecord& r) const {
        using S = NativeOperationState;
        using E = NativeOperationEvidence;
        switch (r.state) {
            case State::applied: return makeReceipt(r.binding, S::succeeded, E::synchronousReturn, r.id);
            case State::starting: return makeReceipt(r.binding, S::accepted, E::synchronousReturn, r.id);
            case State::notStarted: return makeReceipt(r.binding, S::notStarted, E::authorityDenied);
            case State::uncertain: return makeReceipt(r.binding, S::uncertain, E::effectFailure);
            case State::prepared: break;
        }
        return makeReceipt(r.binding);
    }

    void insertIntent(const NativePowerIntentRecord& r, const std::string& value) {
        db().execute(
            "INSERT INTO native_power_intents (id, resource, scope, operation_id, execution_id, generation, value) "
            "VALUES (?, 'power', ?, ?, ?, ?, ?)",
            {r.id, store->scope(), r.binding.operationId, r.executionId, r.generation, value});
    }

    // The intent, its receipt, and the head naming it as latest (and effective unless told).
    void seedIntent(const NativePowerIntentRecord& r, bool effective = true) {
        seed(receiptFor(r));
        insertIntent(r, *r.toJson());
        db().execute(
            "INSERT INTO native_power_heads (resource, generation, latest_id, effective_id) VALUES ('power', ?, ?, ?) "
            "ON CONFLICT (resource) DO UPDATE SET generation = excluded.generation, latest_id = excluded.latest_id, "
            "effective_id = CASE WHEN ? THEN excluded.effective_id ELSE native_power_heads.effective_id END",
            {r.generation, r.id, r.id, effective});
    }

    std::unique_ptr<Continuation> continuation(const NativePowerIntentRecord& r, Purpose purpose = Purpose::assertions,
                                               std::shared_ptr<NativePowerEffectOwnership> ownership = nullptr) {
        return std::make_unique<Continuation>(
            store, epoch, r, purpose, [this] { return clock.wallMillis(); }, [this] { return uptimeSeconds(); },
            std::move(ownership));
    }

    // The remaining seconds a step sees, or the error case it threw.
    std::optional<double> remainingIn(Continuation& c) {
        return c.withFence(*reservation, [](NativePowerContinuationFence& fence) { return fence.validate(); });
    }

    std::vector<std::string> cancellations() {
        std::vector<std::string> reasons;
        for (const auto& row : db().query("SELECT intent_id, reason FROM native_power_cancellations")) {
            reasons.push_back(row.text("reason"));
        }
        return reasons;
    }

    std::optional<std::string> effectiveId() {
        return db().queryOne("SELECT effective_id FROM native_power_heads")->optionalText("effective_id");
    }
};

// A fixture of its own for each row of a case table: a new folder, store and lock.
struct FreshPowerStore : PowerStoreTest {
    void TestBody() override {}
};

// ---- Reading ----

TEST_F(PowerStoreTest, AnEmptyFileHoldsNoIntentAndNothingContinues) {
    EXPECT_EQ(T::storedPowerIntent(*store, std::nullopt), std::nullopt);
    EXPECT_EQ(T::scopedPowerIntent(*store, true), std::nullopt);
    auto c = continuation(makeIntent(1, State::applied));
    EXPECT_EQ(errorOf<PE>([&] { c->checkInitialCompletion(*reservation); }), PE::stale);
    EXPECT_EQ(errorOf<PE>([&] { remainingIn(*c); }), PE::stale);
}

TEST_F(PowerStoreTest, InconsistentStorageIsRefused) {
    struct Case {
        const char* name;
        std::function<void(PowerStoreTest&, const NativePowerIntentRecord&)> alter;
    } cases[] = {
        {"head generation differs", [](PowerStoreTest& t, const auto&) {
             t.db().execute("UPDATE native_power_heads SET generation = 9");
         }},
        {"intents without a head", [](PowerStoreTest& t, const auto&) {
             t.db().execute("PRAGMA foreign_keys = OFF");
             t.db().execute("DELETE FROM native_power_heads");
         }},
        {"receipt of another execution", [](PowerStoreTest& t, const NativePowerIntentRecord& r) {
             auto other = t.receiptFor(r);
             other.executionId = "11111111-2222-4333-8444-555555555555";
             t.seed(other);
         }},
        {"wrong binding digest", [](PowerStoreTest& t, const auto&) {
             t.db().execute("UPDATE native_operation_receipts SET binding_digest = ?",
                            {CapabilityLeaseAuthority::digest("x")});
         }},
        {"generation column differs", [](PowerStoreTest& t, const auto&) {
             t.db().execute("PRAGMA foreign_keys = OFF");
             t.db().execute("UPDATE native_power_intents SET generation = 2");
             t.db().execute("UPDATE native_power_heads SET generation = 2");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db().execute("PRAGMA foreign_keys = OFF");
        db().execute("DELETE FROM native_power_heads");
        db().execute("DELETE FROM native_power_intents");
        db().execute("PRAGMA foreign_keys = ON");
        const auto r = makeIntent(1, State::applied);
        seedIntent(r);
        c.alter(*this, r);
        EXPECT_EQ(errorOf<PE>([&] { T::storedPowerIntent(*store, std::nullopt); }), PE::storage);
        auto cont = continuation(r);
        EXPECT_EQ(errorOf<PE>([&] { remainingIn(*cont); }), PE::storage);
        db().execute("PRAGMA foreign_keys = ON");
    }
}

TEST_F(PowerStoreTest, StoredValuesUpTo8192BytesAreRead) {
    const auto r = makeIntent(1, State::applied);
    seed(receiptFor(r));
    const std::string value = *r.toJson();
    for (const size_t size : {size_t{8192}, size_t{8193}}) {
        SCOPED_TRACE(size);
        const std::string padded = value.substr(0, value.size() - 1) + std::string(size - value.size(), ' ') + "}";
        db().execute("DELETE FROM native_power_intents");
        insertIntent(r, padded);
        const auto error = errorOf<PE>([&] { T::storedPowerIntent(*store, r.id); });
        EXPECT_EQ(error, size == 8192 ? std::nullopt : std::optional<PE>(PE::storage));
    }
}

// ---- The continuation check ----

TEST_F(PowerStoreTest, AStartingIntentPassesOnlyTheFirstCompletion) {
    const auto r = makeIntent(1, State::starting);
    seedIntent(r);
    auto c = continuation(r);
    EXPECT_EQ(errorOf<PE>([&] { c->checkInitialCompletion(*reservation); }), std::nullopt);
    EXPECT_EQ(errorOf<PE>([&] { remainingIn(*c); }), PE::stale);
    EXPECT_TRUE(c->isActive());
}

TEST_F(PowerStoreTest, RemainingTimeIsTheEarlierOfBothDeadlines) {
    const auto r = makeIntent(1, State::applied);
    seedIntent(r);
    auto c = continuation(r);
    EXPECT_DOUBLE_EQ(*remainingIn(*c), 3'600.0);
    // Wall 1 ms before its end, uptime 10 s before its end.
    clock.setWall(*r.expiresAt - 1);
    clock.setUptime(clock.uptimeMillis() + 3'590'000);
    EXPECT_DOUBLE_EQ(*remainingIn(*c), 0.001);
}

TEST_F(PowerStoreTest, LeavingTheWindowCancelsTheIntentForGood) {
    struct Case {
        const char* name;
        std::function<void(PowerStoreTest&, const NativePowerIntentRecord&)> move;
        const char* reason;
    } cases[] = {
        {"wall at expiry", [](auto& t, const auto& r) { t.clock.setWall(*r.expiresAt); }, "expired"},
        {"uptime at the deadline",
         [](auto& t, const auto&) { t.clock.setUptime(t.clock.uptimeMillis() + 3'600'000); }, "expired"},
        {"wall set back", [](auto& t, const auto& r) { t.clock.setWall(r.createdAt - 1); }, "clockInvalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshPowerStore t;
        const auto r = t.makeIntent(1, State::applied);
        t.seedIntent(r);
        auto cont = t.continuation(r);
        const int64_t wall = t.clock.wallMillis();
        const int64_t uptime = t.clock.uptimeMillis();
        c.move(t, r);
        // The first completion fails, yet the cancellation it wrote stays.
        EXPECT_EQ(errorOf<PE>([&] { cont->checkInitialCompletion(*t.reservation); }), PE::stale);
        EXPECT_FALSE(cont->isActive());
        EXPECT_EQ(t.cancellations(), std::vector<std::string>{c.reason});
        // Every later check of the intent fails, whatever object asks.
        t.clock.setWall(wall);
        t.clock.setUptime(uptime);
        EXPECT_EQ(errorOf<PE>([&] { t.remainingIn(*t.continuation(r)); }), PE::stale);
    }
}

TEST_F(PowerStoreTest, WhatStopsAnAppliedIntent) {
    struct Case {
        const char* name;
        std::function<void(PowerStoreTest&, const NativePowerIntentRecord&)> arrange;
        std::optional<PE> error;
    } cases[] = {
        {"nothing", [](auto&, const auto&) {}, std::nullopt},
        {"holder withdrawn at its generation",
         [](PowerStoreTest& t, const auto&) {
             t.db().execute("INSERT INTO native_power_withdrawals (scope, holder, generation) VALUES (?, 'holder-1', 3)",
                            {t.store->scope()});
         },
         PE::stale},
        {"holder withdrawn below its generation",
         [](PowerStoreTest& t, const auto&) {
             t.db().execute("INSERT INTO native_power_withdrawals (scope, holder, generation) VALUES (?, 'holder-1', 2)",
                            {t.store->scope()});
         },
         std::nullopt},
        {"cancelled", [](PowerStoreTest& t, const NativePowerIntentRecord& r) {
             t.store->cancelPowerIntent(r.id, NativePowerCancellationReason::ownerStopped, t.epoch);
         },
         PE::stale},
        {"operation withdrawn", [](PowerStoreTest& t, const NativePowerIntentRecord& r) {
             t.store->withdrawPowerOperation(r.binding, kProject, t.epoch, t.clock);
         },
         PE::stale},
        {"watermark moved to another claim", [](PowerStoreTest& t, const auto&) {
             t.db().execute("UPDATE capability_watermarks SET generation = 2, claim_id = 'claim-2'");
         },
         PE::stale},
        {"watermark revoked but unchanged", [](PowerStoreTest& t, const auto&) {
             t.db().execute("UPDATE capability_watermarks SET revoked = 1");
         },
         std::nullopt},
        {"no longer effective", [](PowerStoreTest& t, const auto&) {
             t.db().execute("UPDATE native_power_heads SET effective_id = NULL");
         },
         PE::stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshPowerStore t;
        const auto r = t.makeIntent(3, State::applied);
        t.seedIntent(r);
        c.arrange(t, r);
        auto cont = t.continuation(r);
        EXPECT_EQ(errorOf<PE>([&] { t.remainingIn(*cont); }), c.error);
    }
}

TEST_F(PowerStoreTest, ANewEpochStopsTheIntent) {
    const auto r = makeIntent(1, State::applied);
    seedIntent(r);
    auto c = continuation(r);
    store->reserveConnectionEpoch();
    EXPECT_EQ(leaseError([&] { remainingIn(*c); }), CapabilityLeaseError::staleGeneration);
}

// A replacement that never started has moved the watermark on to its own lease.
TEST_F(PowerStoreTest, AReplacementThatNeverStartedKeepsTheRunningIntent) {
    const auto running = makeIntent(1, State::applied);
    seedIntent(running);
    auto replacement = makeIntent(2, State::notStarted, kHour, running.id);
    replacement.claimId = "claim-2";
    replacement.sourceLeaseGeneration = 2;
    seedIntent(replacement, /*effective=*/false);
    auto c = continuation(running);
    EXPECT_EQ(errorOf<PE>([&] { remainingIn(*c); }), PE::stale);
    db().execute("UPDATE capability_watermarks SET generation = 2, claim_id = 'claim-2'");
    EXPECT_EQ(errorOf<PE>([&] { remainingIn(*c); }), std::nullopt);
}

TEST_F(PowerStoreTest, DimmingNeedsTheIntentToAskForIt) {
    const auto r = makeIntent(1, State::applied, kHourNoDim);
    seedIntent(r);
    auto c = continuation(r, Purpose::dimming);
    EXPECT_EQ(errorOf<PE>([&] { remainingIn(*c); }), PE::invalid);
    EXPECT_TRUE(c->isActive());
    EXPECT_EQ(errorOf<PE>([&] { remainingIn(*continuation(r)); }), std::nullopt);
}

// ---- The fence ----

TEST_F(PowerStoreTest, AFailureAfterTheEffectBeganIsUncertainAndCancelsOnce) {
    const auto r = makeIntent(1, State::applied);
    seedIntent(r);
    auto c = continuation(r);
    EXPECT_THROW(c->withFence(*reservation, [](NativePowerContinuationFence&) { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_TRUE(c->isActive());
    EXPECT_TRUE(cancellations().empty());

    EXPECT_EQ(errorOf<OE>([&] {
                  c->withFence(*reservation, [](NativePowerContinuationFence& fence) {
                      fence.began();
                      throw std::runtime_error("half done");
                  });
              }),
              OE::outcomeUncertain);
    EXPECT_FALSE(c->isActive());
    EXPECT_EQ(cancellations(), std::vector<std::string>{"effectUncertain"});
    EXPECT_EQ(errorOf<PE>([&] { remainingIn(*c); }), PE::stale);
}

TEST_F(PowerStoreTest, TheFenceCarriesTheIntentAndWorksOnItsThreadOnly) {
    const auto r = makeIntent(1, State::applied, kHour);
    seedIntent(r);
    auto c = continuation(r, Purpose::dimming);
    const double remaining = c->withFence(*reservation, [&](NativePowerContinuationFence& fence) {
        EXPECT_EQ(fence.record, r);
        EXPECT_EQ(fence.purpose, Purpose::dimming);
        EXPECT_TRUE(fence.isActive());
        // Another thread may not use it.
        std::optional<PE> elsewhere;
        std::thread([&] { elsewhere = errorOf<PE>([&] { fence.validate(); }); }).join();
        EXPECT_EQ(elsewhere, PE::stale);
        return fence.validate();
    });
    EXPECT_DOUBLE_EQ(remaining, 3'600.0);
}

// Records what the ownership is asked; each call can be refused.
struct RecordingOwnership : NativePowerEffectOwnership {
    std::vector<std::string> calls;
    bool current = true;
    void withObservation(NativePowerReservation&, const std::function<void()>& body) override {
        calls.push_back("observe");
        body();
    }
    void withEffectScope(NativePowerReservation&, const std::function<void()>& body) override {
        calls.push_back("scope");
        body();
    }
    void requireCurrent(NativePowerReservation&) override {
        calls.push_back("current");
        if (!current) throw NativePowerIntentFailure(PE::stale);
    }
};

TEST_F(PowerStoreTest, ABoundOwnerIsObservedAndItsScopeHoldsTheStep) {
    const auto r = makeIntent(1, State::applied);
    seedIntent(r);
    auto owner = std::make_shared<RecordingOwnership>();
    auto c = continuation(r, Purpose::assertions, owner);
    c->checkInitialCompletion(*reservation);
    remainingIn(*c);
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"observe", "scope", "current"}));
    owner->current = false;
    EXPECT_EQ(errorOf<PE>([&] { remainingIn(*c); }), PE::stale);
    EXPECT_TRUE(cancellations().empty());
}

TEST_F(PowerStoreTest, ALockThatIsNoLongerProvenRefusesBeforeAnything) {
    const auto r = makeIntent(1, State::applied);
    seedIntent(r);
    auto c = continuation(r);
    reservation->release();
    bool ran = false;
    EXPECT_EQ(errorOf<PE>([&] { c->withFence(*reservation, [&](auto&) { ran = true; }); }), PE::stale);
    EXPECT_FALSE(ran);
}

// ---- Outcomes ----

TEST_F(PowerStoreTest, AnOutcomeMovesTheIntentAndTheEffectivePointer) {
    const auto first = makeIntent(1, State::applied);
    seedIntent(first);
    const auto skipped = makeIntent(2, State::notStarted, kHour, first.id);
    seedIntent(skipped);
    const auto failing = makeIntent(3, State::prepared, kHour, skipped.id);
    seedIntent(failing);
    ASSERT_EQ(effectiveId(), failing.id);

    T::updatePowerIntentOutcome(*store, makeReceipt(failing.binding, NativeOperationState::notStarted,
                                                   NativeOperationEvidence::authorityDenied));
    EXPECT_EQ(T::storedPowerIntent(*store, failing.id)->second.state, State::notStarted);
    // Back past the one that never started, to the one that did.
    EXPECT_EQ(effectiveId(), first.id);
}

TEST_F(PowerStoreTest, NoPredecessorLeavesNoEffectiveIntent) {
    const auto only = makeIntent(1, State::prepared);
    seedIntent(only);
    T::updatePowerIntentOutcome(*store, makeReceipt(only.binding, NativeOperationState::notStarted,
                                                    NativeOperationEvidence::authorityDenied));
    EXPECT_EQ(effectiveId(), std::nullopt);
}

TEST_F(PowerStoreTest, OutcomesThatDoNotConcernTheIntent) {
    const auto r = makeIntent(1, State::prepared);
    seedIntent(r);
    const auto before = db().queryOne("SELECT value FROM native_power_intents")->text("value");
    // Another action with the same operation and execution never touches the intent tables.
    auto other = r.binding;
    other.action = "jobs:cancel";
    T::updatePowerIntentOutcome(*store, makeReceipt(other, NativeOperationState::notStarted,
                                                    NativeOperationEvidence::authorityDenied));
    T::updatePowerIntentOutcome(*store, makeReceipt(r.binding));
    EXPECT_EQ(db().queryOne("SELECT value FROM native_power_intents")->text("value"), before);
    // Success must name the intent.
    EXPECT_EQ(errorOf<PE>([&] {
                  T::updatePowerIntentOutcome(*store, makeReceipt(r.binding, NativeOperationState::succeeded,
                                                                  NativeOperationEvidence::synchronousReturn,
                                                                  core::uuidUpper()));
              }),
              PE::invalid);
    T::updatePowerIntentOutcome(*store, makeReceipt(r.binding, NativeOperationState::accepted,
                                                    NativeOperationEvidence::synchronousReturn, r.id));
    EXPECT_EQ(T::storedPowerIntent(*store, r.id)->second.state, State::starting);
}

// ---- Cancellations ----

TEST_F(PowerStoreTest, TheFirstCancellationReasonStays) {
    const auto r = makeIntent(1, State::applied);
    seedIntent(r);
    store->cancelPowerIntent(r.id, NativePowerCancellationReason::ownerStopped, epoch);
    store->cancelPowerIntent(r.id, NativePowerCancellationReason::expired, epoch);
    EXPECT_EQ(cancellations(), std::vector<std::string>{"ownerStopped"});
    EXPECT_EQ(errorOf<PE>([&] {
                  store->cancelPowerIntent(core::uuidUpper(), NativePowerCancellationReason::expired, epoch);
              }),
              PE::stale);
    EXPECT_EQ(cancellations().size(), 1u);
    const auto old = epoch;
    store->reserveConnectionEpoch();
    EXPECT_EQ(leaseError([&] { store->cancelPowerIntent(r.id, NativePowerCancellationReason::expired, old); }),
              CapabilityLeaseError::staleGeneration);
}

// ---- Withdrawals ----

class PowerWithdrawalTest : public PowerStoreTest {
public:
    NativeOperationBinding keepAwake = makeBinding("keep-awake:set", kHour);

    int64_t withdrawals() { return count("SELECT count(*) AS n FROM native_power_operation_withdrawals"); }
    void withdraw(const NativeOperationBinding& b) { store->withdrawPowerOperation(b, kProject, epoch, clock); }
};

TEST_F(PowerWithdrawalTest, TwiceLeavesOneRowAndAnotherBindingConflicts) {
    withdraw(keepAwake);
    withdraw(keepAwake);
    EXPECT_EQ(withdrawals(), 1);
    auto other = keepAwake;
    other.parametersHash = CapabilityLeaseAuthority::digest(kHourNoDim);
    EXPECT_EQ(errorOf<OE>([&] { withdraw(other); }), OE::identityConflict);
    EXPECT_EQ(withdrawals(), 1);
}

TEST_F(PowerWithdrawalTest, RefusalsBeforeAndInsideTheTransaction) {
    auto change = makeBinding("keep-awake:change", R"({"command":"stop"})", "human");
    EXPECT_EQ(errorOf<OE>([&] { withdraw(change); }), OE::identityConflict);
    auto foreign = keepAwake;
    foreign.accountId = "acct-2";
    EXPECT_EQ(errorOf<OE>([&] { withdraw(foreign); }), OE::identityConflict);
    auto malformed = keepAwake;
    malformed.operationId = "not-a-uuid";
    EXPECT_EQ(errorOf<OE>([&] { withdraw(malformed); }), OE::invalidBinding);
    // A receipt of another binding under the same operation.
    auto receipted = keepAwake;
    receipted.holder = "holder-2";
    seed(makeReceipt(receipted));
    EXPECT_EQ(errorOf<OE>([&] { withdraw(keepAwake); }), OE::identityConflict);

    const auto old = epoch;
    epoch = store->reserveConnectionEpoch();
    EXPECT_EQ(leaseError([&] { store->withdrawPowerOperation(makeBinding("keep-awake:set", kHour), kProject, old, clock); }),
              CapabilityLeaseError::staleGeneration);
    EXPECT_EQ(withdrawals(), 0);
}

TEST_F(PowerWithdrawalTest, AFullTableRefusesNewRowsButRecognisesRepeats) {
    withdraw(keepAwake);
    db().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
        "INSERT INTO native_power_operation_withdrawals (scope, operation_id, binding_digest, value) "
        "SELECT 'other-scope', 'op-' || i, 'd', 'v' FROM n");
    ASSERT_EQ(withdrawals(), 100'000);
    EXPECT_EQ(errorOf<PE>([&] { withdraw(makeBinding("keep-awake:set", kHour)); }), PE::capacity);
    EXPECT_NO_THROW(withdraw(keepAwake));
}

TEST_F(PowerWithdrawalTest, AWithdrawalBeforeTheOperationStopsItsIntentLater) {
    const auto r = makeIntent(1, State::applied);
    withdraw(r.binding);
    seedIntent(r);
    EXPECT_EQ(errorOf<PE>([&] { remainingIn(*continuation(r)); }), PE::stale);
}

TEST_F(PowerWithdrawalTest, AStoredWithdrawalOfAnotherIdentityBlocksEveryLookup) {
    const auto r = makeIntent(1, State::applied);
    seedIntent(r);
    withdraw(r.binding);
    db().execute("UPDATE native_power_operation_withdrawals SET binding_digest = 'x'");
    EXPECT_EQ(errorOf<OE>([&] { withdraw(r.binding); }), OE::identityConflict);
    EXPECT_EQ(errorOf<OE>([&] { remainingIn(*continuation(r)); }), OE::identityConflict);
}

}  // namespace
}  // namespace vantorel::authority
