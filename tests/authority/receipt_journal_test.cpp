// The receipt journal on a real store: transitions, interrupted receipts of earlier connections,
// stored-row checks and the accepted-continuation check inside the durable fence.
#include <gtest/gtest.h>

#include "authority/receipt_journal.h"
#include "authority_store_fixture.h"

namespace vantorel::authority {
namespace {

using namespace fixtures;
using S = NativeOperationState;
using E = NativeOperationEvidence;
using OE = NativeOperationError;

constexpr const char* kRef = "5F0C3B1E-2D4A-4E6B-8C9D-0A1B2C3D4E5F";
constexpr int64_t kMaxCounter = 9'007'199'254'740'991;

class ReceiptJournalTest : public AuthorityStoreTest {
public:
    NativeOperationBinding binding = makeBinding("jobs:submit", R"({"delayMinutes":5,"hint":"tea"})");

    ReceiptJournal journalFor(const ConnectionEpoch& e) { return ReceiptJournal(store, e, kAccount, kDevice, clock); }

    std::string storedValue(const std::string& operationId) {
        return db().queryOne("SELECT value FROM native_operation_receipts WHERE operation_id = ?", {operationId})
            ->text("value");
    }
};

TEST_F(ReceiptJournalTest, FinishFollowsTheTransitionTable) {
    struct Case {
        const char* name;
        S from;
        E fromEvidence;
        S to;
        E evidence;
        bool withReference;
        bool allowed;
    } cases[] = {
        {"executing to accepted", S::executing, E::reserved, S::accepted, E::synchronousReturn, true, true},
        {"executing to succeeded", S::executing, E::reserved, S::succeeded, E::nativeCallback, true, true},
        {"executing to notStarted", S::executing, E::reserved, S::notStarted, E::authorityDenied, false, true},
        {"notStarted with a reference", S::executing, E::reserved, S::notStarted, E::authorityDenied, true, false},
        {"notStarted for a failure", S::executing, E::reserved, S::notStarted, E::effectFailure, false, false},
        {"executing to uncertain", S::executing, E::reserved, S::uncertain, E::effectFailure, false, true},
        {"evidence still reserved", S::executing, E::reserved, S::accepted, E::reserved, true, false},
        {"accepted to succeeded", S::accepted, E::synchronousReturn, S::succeeded, E::nativeCallback, true, true},
        {"accepted to uncertain", S::accepted, E::synchronousReturn, S::uncertain, E::effectFailure, false, true},
        {"accepted to notStarted", S::accepted, E::synchronousReturn, S::notStarted, E::authorityDenied, false, false},
        {"uncertain to succeeded by callback", S::uncertain, E::effectFailure, S::succeeded, E::nativeCallback, true,
         true},
        {"uncertain to succeeded by return", S::uncertain, E::effectFailure, S::succeeded, E::synchronousReturn, true,
         false},
        {"succeeded is final", S::succeeded, E::synchronousReturn, S::uncertain, E::effectFailure, false, false},
        {"notStarted is final", S::notStarted, E::authorityDenied, S::succeeded, E::nativeCallback, true, false},
    };
    auto journal = journalFor(epoch);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = makeBinding("jobs:submit", R"({"delayMinutes":5,"hint":"tea"})");
        const bool storedRef = c.from == S::accepted || c.from == S::succeeded;
        seed(makeReceipt(b, c.from, c.fromEvidence, storedRef ? std::optional<std::string>(kRef) : std::nullopt));
        const std::optional<std::string> ref = c.withReference ? std::optional<std::string>(kRef) : std::nullopt;
        std::optional<NativeOperationReceipt> result;
        const auto error = errorOf<OE>([&] { result = journal.finish(b, kExecution, c.to, c.evidence, ref); });
        if (c.allowed) {
            ASSERT_EQ(error, std::nullopt);
            EXPECT_EQ(result->state, c.to);
            EXPECT_EQ(result->version, 2);
            EXPECT_EQ(*T::receipt(*store, b.operationId, epoch, clock.wallMillis()), *result);
        } else {
            EXPECT_EQ(error, OE::invalidTransition);
            EXPECT_EQ(T::receipt(*store, b.operationId, epoch, clock.wallMillis())->version, 1);
        }
    }
}

TEST_F(ReceiptJournalTest, TheSameOutcomeAgainChangesNothing) {
    seed(makeReceipt(binding, S::accepted, E::synchronousReturn, std::string(kRef)));
    auto journal = journalFor(epoch);
    // Another evidence, a lower-case reference: still the stored outcome.
    const auto again = journal.finish(binding, kExecution, S::accepted, E::nativeCallback,
                                      std::string("5f0c3b1e-2d4a-4e6b-8c9d-0a1b2c3d4e5f"));
    EXPECT_EQ(again->version, 1);
    EXPECT_EQ(again->evidence, E::synchronousReturn);
}

TEST_F(ReceiptJournalTest, FinishWritesUpperCaseReferencesAndNeverMovesTimeBack) {
    auto r = makeReceipt(binding);
    r.updatedAt = clock.wallMillis() + 5'000;
    seed(r);
    const auto done = journalFor(epoch).finish(binding, kExecution, S::succeeded, E::nativeCallback,
                                               std::string("5f0c3b1e-2d4a-4e6b-8c9d-0a1b2c3d4e5f"));
    EXPECT_EQ(done->reference, std::string(kRef));
    EXPECT_EQ(done->updatedAt, clock.wallMillis() + 5'000);
    EXPECT_EQ(done->createdAt, r.createdAt);
    EXPECT_EQ(done->executionId, r.executionId);
}

TEST_F(ReceiptJournalTest, FinishRefusesOtherIdentitiesAndExecutions) {
    seed(makeReceipt(binding));
    auto journal = journalFor(epoch);
    auto other = binding;
    other.holder = "holder-2";
    EXPECT_EQ(errorOf<OE>([&] { journal.finish(other, kExecution, S::uncertain, E::effectFailure, {}); }),
              OE::identityConflict);
    const auto missing = makeBinding("jobs:submit", "{}");
    EXPECT_EQ(errorOf<OE>([&] { journal.finish(missing, kExecution, S::uncertain, E::effectFailure, {}); }),
              OE::identityConflict);
    EXPECT_EQ(errorOf<OE>([&] {
                  journal.finish(binding, "11111111-2222-4333-8444-555555555555", S::uncertain, E::effectFailure, {});
              }),
              OE::staleAttempt);
    auto foreign = binding;
    foreign.accountId = "acct-2";
    EXPECT_EQ(errorOf<OE>([&] { journal.finish(foreign, kExecution, S::uncertain, E::effectFailure, {}); }),
              OE::invalidBinding);
}

// Sequence 3 accepted it; under sequence 4 nothing can finish it any more.
TEST_F(ReceiptJournalTest, AcceptedUnderAnEarlierEpochReadsBackInterrupted) {
    store->reserveConnectionEpoch();
    epoch = store->reserveConnectionEpoch();
    ASSERT_EQ(epoch.sequence, 3);
    seed(makeReceipt(binding, S::accepted, E::synchronousReturn, std::string(kRef)));
    const ConnectionEpoch third = epoch;
    const ConnectionEpoch fourth = store->reserveConnectionEpoch();
    ASSERT_EQ(fourth.sequence, 4);

    clock.advance(7'000);
    auto journal = journalFor(fourth);
    const auto read = journal.lookup(binding.operationId);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->state, S::uncertain);
    EXPECT_EQ(read->evidence, E::interrupted);
    EXPECT_EQ(read->version, 2);
    EXPECT_EQ(read->deviceEpoch, third.id);
    EXPECT_EQ(read->reference, std::string(kRef));
    EXPECT_EQ(read->updatedAt, clock.wallMillis());
    // Stored so: the next read changes nothing more.
    EXPECT_EQ(journal.lookup(binding.operationId), read);
    EXPECT_EQ(errorOf<OE>([&] { journal.finish(binding, kExecution, S::succeeded, E::nativeCallback, kRef); }),
              OE::staleAttempt);
}

TEST_F(ReceiptJournalTest, AFailedFinishRollsTheInterruptedRewriteBack) {
    seed(makeReceipt(binding));
    const std::string before = storedValue(binding.operationId);
    const ConnectionEpoch next = store->reserveConnectionEpoch();
    EXPECT_EQ(errorOf<OE>([&] {
                  journalFor(next).finish(binding, kExecution, S::uncertain, E::effectFailure, {});
              }),
              OE::staleAttempt);
    EXPECT_EQ(storedValue(binding.operationId), before);
}

TEST_F(ReceiptJournalTest, FinishedReceiptsOfEarlierEpochsStayAsTheyAre) {
    seed(makeReceipt(binding, S::succeeded, E::synchronousReturn, std::string(kRef)));
    const ConnectionEpoch next = store->reserveConnectionEpoch();
    EXPECT_EQ(journalFor(next).lookup(binding.operationId), makeReceipt(binding, S::succeeded, E::synchronousReturn, kRef));
}

TEST_F(ReceiptJournalTest, AnOldEpochsJournalIsStale) {
    seed(makeReceipt(binding));
    auto journal = journalFor(epoch);
    store->reserveConnectionEpoch();
    EXPECT_EQ(leaseError([&] { journal.lookup(binding.operationId); }), CapabilityLeaseError::staleGeneration);
    EXPECT_EQ(leaseError([&] { journal.finish(binding, kExecution, S::uncertain, E::effectFailure, {}); }),
              CapabilityLeaseError::staleGeneration);
}

TEST_F(ReceiptJournalTest, LookupTakesEitherCaseAndRefusesWhatIsNoIdentifier) {
    seed(makeReceipt(binding));
    auto journal = journalFor(epoch);
    std::string upper = binding.operationId;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(journal.lookup(upper), makeReceipt(binding));
    EXPECT_EQ(journal.lookup(core::uuidLower()), std::nullopt);
    EXPECT_EQ(errorOf<OE>([&] { journal.lookup("not-a-uuid"); }), OE::invalidBinding);
}

// The stored text may carry whitespace: the limit is on the stored bytes.
TEST_F(ReceiptJournalTest, StoredReceiptsUpTo4096BytesAreRead) {
    seed(makeReceipt(binding));
    const std::string value = storedValue(binding.operationId);
    auto journal = journalFor(epoch);
    for (const size_t size : {size_t{4096}, size_t{4097}}) {
        SCOPED_TRACE(size);
        ASSERT_LT(value.size(), size);
        const std::string padded = value.substr(0, value.size() - 1) + std::string(size - value.size(), ' ') + "}";
        ASSERT_EQ(padded.size(), size);
        db().execute("UPDATE native_operation_receipts SET value = ? WHERE operation_id = ?",
                     {padded, binding.operationId});
        const auto error = errorOf<OE>([&] { journal.lookup(binding.operationId); });
        EXPECT_EQ(error, size == 4096 ? std::nullopt : std::optional<OE>(OE::invalidRecord));
    }
}

TEST_F(ReceiptJournalTest, RowsThatDisagreeWithThemselvesAreInvalid) {
    struct Case {
        const char* name;
        std::function<void(ReceiptJournalTest&)> alter;
    } cases[] = {
        {"binding digest", [](ReceiptJournalTest& t) {
             t.db().execute("UPDATE native_operation_receipts SET binding_digest = ?",
                            {CapabilityLeaseAuthority::digest("other")});
         }},
        {"not JSON", [](ReceiptJournalTest& t) { t.db().execute("UPDATE native_operation_receipts SET value = 'x'"); }},
        {"other operation", [](ReceiptJournalTest& t) {
             auto other = t.binding;
             other.operationId = core::uuidLower();
             const auto text = t.makeReceipt(other).toJson();
             t.db().execute("UPDATE native_operation_receipts SET value = ?", {*text});
         }},
        {"updated before created", [](ReceiptJournalTest& t) {
             auto r = t.makeReceipt(t.binding);
             r.updatedAt = r.createdAt - 1;
             t.db().execute("UPDATE native_operation_receipts SET value = ?", {*r.toJson()});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(makeReceipt(binding));
        c.alter(*this);
        auto journal = journalFor(epoch);
        EXPECT_EQ(errorOf<OE>([&] { journal.lookup(binding.operationId); }), OE::invalidRecord);
        EXPECT_EQ(errorOf<OE>([&] { journal.finish(binding, kExecution, S::uncertain, E::effectFailure, {}); }),
                  OE::invalidRecord);
    }
}

TEST_F(ReceiptJournalTest, AVersionAtItsLimitIsReadButNeverChanged) {
    auto r = makeReceipt(binding);
    r.version = kMaxCounter;
    seed(r);
    auto journal = journalFor(epoch);
    EXPECT_EQ(journal.lookup(binding.operationId)->version, kMaxCounter);
    EXPECT_EQ(errorOf<OE>([&] { journal.finish(binding, kExecution, S::uncertain, E::effectFailure, {}); }),
              OE::invalidTransition);
}

TEST_F(ReceiptJournalTest, AcceptedContinuationHoldsOnlyInsideTheConnectionsFence) {
    const auto change = makeBinding("keep-awake:change", R"({"command":"stop"})", "human");
    auto journal = journalFor(epoch);
    const auto mark = liveMark("power");
    seed(makeReceipt(change, S::accepted, E::synchronousReturn, std::string(kRef)));

    EXPECT_EQ(errorOf<OE>([&] { journal.requireAcceptedContinuation(change, kExecution); }),
              OE::storageUnavailable);
    T::withFence(*store, mark, epoch, [&] { journal.requireAcceptedContinuation(change, kExecution); });

    std::optional<OE> otherExecution;
    std::optional<OE> otherAction;
    T::withFence(*store, mark, epoch, [&] {
        otherExecution = errorOf<OE>(
            [&] { journal.requireAcceptedContinuation(change, "11111111-2222-4333-8444-555555555555"); });
        const auto set = makeBinding("keep-awake:set", "{}", "agent", change.operationId);
        otherAction = errorOf<OE>([&] { journal.requireAcceptedContinuation(set, kExecution); });
    });
    EXPECT_EQ(otherExecution, OE::staleAttempt);
    EXPECT_EQ(otherAction, OE::storageUnavailable);

    seed(makeReceipt(change, S::succeeded, E::synchronousReturn, std::string(kRef)));
    std::optional<OE> finished;
    T::withFence(*store, mark, epoch,
                 [&] { finished = errorOf<OE>([&] { journal.requireAcceptedContinuation(change, kExecution); }); });
    EXPECT_EQ(finished, OE::staleAttempt);
}

}  // namespace
}  // namespace vantorel::authority
