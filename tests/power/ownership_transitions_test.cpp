// Ownership transitions and recovery tickets against the rows and the head generation: the
// hand-over from a cloud owner to the local user, refusals of stale objects, the fenced scope and
// its uncertain outcome, the claim without room, and recovery's begin, fence, finish and cancel.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "core/uuid.h"
#include "ownership_test_support.h"
#include "storage/sqlite_database.h"

namespace ownership_transition_tests {

using namespace vantorel::power;
using namespace vantorel::power::ownership_testing;
using Error = NativePowerOwnershipError;
using vantorel::core::uuidUpper;

class OwnershipTransitionTest : public ::testing::Test, public OwnershipFolder {
public:
    NativePowerOwnershipSnapshot head() { return journal().snapshot(); }
};

TEST_F(OwnershipTransitionTest, handOverFromACloudOwnerToTheLocalUserMovesRowsAndGeneration) {
    struct Expect {
        int64_t generation;
        const char* owner;    // state of the named owner row, "" when none
        const char* request;  // state of the named request row, "" when none
    };
    const auto check = [&](const char* step, const Expect& e) {
        SCOPED_TRACE(step);
        const auto h = head();
        EXPECT_EQ(h.generation, e.generation);
        EXPECT_EQ(h.owner ? std::string(toString(h.owner->state)) : "", e.owner);
        EXPECT_EQ(h.humanRequest ? std::string(toString(h.humanRequest->state)) : "", e.request);
        EXPECT_FALSE(h.recoveryNonce);
    };

    const auto native = acquireNative();
    check("acquireNative", {1, "active", ""});
    EXPECT_EQ(native->record().generation, 1);

    const auto claim = requestHuman();
    check("requestHuman revokes", {2, "revoked", "pending"});
    EXPECT_EQ(claim->request().generation, 2);
    EXPECT_EQ(ownershipErrorOf([&] { journal().checkOwnerObservation(*native); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { journal().acquireHuman(*claim, reservation()); }), Error::busy);
    check("busy changed nothing", {2, "revoked", "pending"});

    EXPECT_FALSE(journal().wasReleased(*native, reservation()));
    journal().release(*native, reservation());
    EXPECT_TRUE(native->invalid());
    check("release", {3, "", "pending"});
    EXPECT_EQ(ownerState(native->record().id), "released");
    EXPECT_TRUE(journal().wasReleased(*native, reservation()));
    EXPECT_EQ(ownershipErrorOf([&] { journal().release(*native, reservation()); }), Error::stale);

    const auto human = journal().acquireHuman(*claim, reservation());
    check("acquireHuman", {4, "active", ""});
    EXPECT_EQ(human->record().kind, NativePowerOwnerRecord::Kind::human);
    EXPECT_EQ(human->record().createdAt, claim->request().createdAt);
    EXPECT_EQ(requestState(claim->request().id), "acquired");
    EXPECT_EQ(ownershipErrorOf([&] { journal().cancelHuman(*claim); }), Error::stale);

    journal().release(*human, reservation());
    check("human release", {5, "", ""});
    EXPECT_EQ(rows(), 3);
}

TEST_F(OwnershipTransitionTest, preparationsAreSingleUseAndOnlyTheFirstOfTwoWins) {
    auto first = journal().prepareNative(uuidUpper(), uuidUpper(), kDevice, kNow, kUptime);
    auto second = journal().prepareNative(uuidUpper(), uuidUpper(), kDevice, kNow, kUptime);
    journal().acquireNative(*first, reservation());
    EXPECT_EQ(ownershipErrorOf([&] { journal().acquireNative(*second, reservation()); }), Error::stale);
    EXPECT_TRUE(second->consumed());
    EXPECT_EQ(ownershipErrorOf([&] { journal().acquireNative(*first, reservation()); }), Error::stale);

    // A failed first attempt consumes the preparation as well.
    OwnershipFolder other;
    auto failing = other.journal().prepareNative(uuidUpper(), uuidUpper(), kDevice, kNow, kUptime);
    other.requestHuman();
    EXPECT_EQ(ownershipErrorOf([&] { other.journal().acquireNative(*failing, other.reservation()); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { other.journal().acquireNative(*failing, other.reservation()); }), Error::stale);
}

TEST_F(OwnershipTransitionTest, prepareNativeNeedsAFreeHeadBelowTheLargestGeneration) {
    const auto busyOn = [&](const char* name, OwnershipFolder& f) {
        EXPECT_EQ(ownershipErrorOf([&] { f.journal().prepareNative(uuidUpper(), uuidUpper(), kDevice, kNow, kUptime); }),
                  Error::busy)
            << name;
    };
    OwnershipFolder revoked;
    const auto handle = revoked.acquireNative();
    revoked.journal().cancelHuman(*revoked.requestHuman());
    ASSERT_EQ(revoked.journal().snapshot().owner->state, NativePowerOwnerRecord::State::revoked);
    busyOn("revoked owner", revoked);
    OwnershipFolder pending;
    pending.requestHuman();
    busyOn("pending request", pending);
    OwnershipFolder nonce;
    nonce.fillTo(NativePowerOwnershipJournal::kMaxRows);
    nonce.journal().beginRecovery(nonce.journal().snapshot(), uuidUpper(), kDevice, kNow, kUptime);
    busyOn("recovery nonce", nonce);

    journal().database().execute("UPDATE power_owner_head SET generation=9007199254740991");
    EXPECT_EQ(ownershipErrorOf([&] { journal().prepareNative(uuidUpper(), uuidUpper(), kDevice, kNow, kUptime); }),
              Error::capacity);
}

TEST_F(OwnershipTransitionTest, objectsOfAnotherInstanceAreStale) {
    auto another = openAnother();
    auto preparation = journal().prepareNative(uuidUpper(), uuidUpper(), kDevice, kNow, kUptime);
    EXPECT_EQ(ownershipErrorOf([&] { another->acquireNative(*preparation, reservation()); }), Error::stale);
    const auto handle = journal().acquireNative(*preparation, reservation());
    EXPECT_EQ(ownershipErrorOf([&] { another->checkOwnerObservation(*handle); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { another->release(*handle, reservation()); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { another->withFence(*handle, reservation(), [](auto&) {}); }), Error::stale);
    const auto claim = requestHuman();
    EXPECT_EQ(ownershipErrorOf([&] { another->cancelHuman(*claim); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { another->acquireHuman(*claim, reservation()); }), Error::stale);
}

TEST_F(OwnershipTransitionTest, callsOffTheMainThreadAreStale) {
    auto preparation = journal().prepareNative(uuidUpper(), uuidUpper(), kDevice, kNow, kUptime);
    const auto offMain = [](const std::function<void()>& call) {
        std::optional<Error> error;
        std::thread([&] { error = ownershipErrorOf(call); }).join();
        return error;
    };
    EXPECT_EQ(offMain([&] { journal().acquireNative(*preparation, reservation()); }), Error::stale);
    EXPECT_FALSE(preparation->consumed());
    const auto handle = journal().acquireNative(*preparation, reservation());
    EXPECT_EQ(offMain([&] { journal().withFence(*handle, reservation(), [](auto&) {}); }), Error::stale);
    EXPECT_EQ(offMain([&] { journal().release(*handle, reservation()); }), Error::stale);
    EXPECT_EQ(offMain([&] { journal().beginRecovery(head(), uuidUpper(), kDevice, kNow, kUptime); }), Error::stale);
    // A fence is used only on the thread that opened its scope.
    journal().withFence(*handle, reservation(), [&](NativePowerOwnershipFence& fence) {
        EXPECT_EQ(offMain([&] { fence.step({}, [] {}); }), Error::stale);
        EXPECT_FALSE(fence.attempted());
    });
    EXPECT_EQ(head().generation, 1);
}

TEST_F(OwnershipTransitionTest, requestHumanRefusesAnOutdatedExpectationAndSupersedesAnEarlierClaim) {
    acquireNative();
    auto expected = head();
    expected.owner->createdUptime += 0.5;
    EXPECT_EQ(ownershipErrorOf([&] { requestHuman(expected); }), Error::stale);
    EXPECT_EQ(head().generation, 1);
    EXPECT_EQ(head().owner->state, NativePowerOwnerRecord::State::active);

    const auto older = requestHuman(head());
    const auto newer = requestHuman();
    EXPECT_EQ(requestState(older->request().id), "superseded");
    EXPECT_EQ(head().humanRequest, newer->request());
    EXPECT_EQ(head().generation, 3);
    EXPECT_EQ(ownershipErrorOf([&] { journal().acquireHuman(*older, reservation()); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { journal().cancelHuman(*older); }), Error::stale);

    journal().cancelHuman(*newer);
    EXPECT_EQ(requestState(newer->request().id), "cancelled");
    EXPECT_EQ(head().generation, 4);
    EXPECT_EQ(head().owner->state, NativePowerOwnerRecord::State::revoked);  // still named until it releases
    EXPECT_FALSE(head().humanRequest);
}

TEST_F(OwnershipTransitionTest, aClaimWithoutRoomCommitsTheRevocationThenAnswersCapacity) {
    const auto native = acquireNative();
    const auto older = requestHuman();
    fillTo(NativePowerOwnershipJournal::kMaxRows);
    const int64_t before = head().generation;
    EXPECT_EQ(ownershipErrorOf([&] { requestHuman(); }), Error::capacity);
    const auto after = head();
    EXPECT_EQ(after.generation, before + 1);
    EXPECT_EQ(after.owner->state, NativePowerOwnerRecord::State::revoked);
    EXPECT_EQ(ownerState(native->record().id), "revoked");
    EXPECT_EQ(requestState(older->request().id), "superseded");
    EXPECT_FALSE(after.humanRequest);
    EXPECT_EQ(rows(), NativePowerOwnershipJournal::kMaxRows);
}

// The local user's claim takes the resource from a cloud owner still active, even when the journal
// has no room left for the claim itself.
TEST_F(OwnershipTransitionTest, aClaimWithoutRoomRevokesAnActiveCloudOwnerBeforeAnsweringCapacity) {
    const auto native = acquireNative();
    fillTo(NativePowerOwnershipJournal::kMaxRows);
    ASSERT_EQ(head().owner->state, NativePowerOwnerRecord::State::active);
    const int64_t before = head().generation;
    EXPECT_EQ(ownershipErrorOf([&] { requestHuman(); }), Error::capacity);
    const auto after = head();
    EXPECT_EQ(after.generation, before + 1);
    ASSERT_TRUE(after.owner);
    EXPECT_EQ(after.owner->state, NativePowerOwnerRecord::State::revoked);
    EXPECT_EQ(ownerState(native->record().id), "revoked");
    EXPECT_FALSE(after.humanRequest);
    EXPECT_EQ(rows(), NativePowerOwnershipJournal::kMaxRows);
}

TEST_F(OwnershipTransitionTest, aFenceThatFailsBeforeItsStepChangesNothingAndAfterItIsUncertain) {
    const auto handle = acquireNative();
    EXPECT_EQ(journal().withFence(*handle, reservation(), [](NativePowerOwnershipFence& fence) {
        return fence.step({}, [] { return 7; });
    }),
              7);

    // Before the step: the body's own error, the handle still valid.
    EXPECT_THROW(journal().withFence(*handle, reservation(), [](auto&) { throw std::runtime_error("before"); }),
                 std::runtime_error);
    EXPECT_FALSE(handle->invalid());
    // A refused check of the caller comes before the attempt as well.
    EXPECT_THROW(journal().withFence(*handle, reservation(),
                                     [](NativePowerOwnershipFence& fence) {
                                         fence.step([] { throw std::logic_error("no"); }, [] {});
                                     }),
                 std::logic_error);
    EXPECT_FALSE(handle->invalid());

    const int64_t generation = head().generation;
    EXPECT_EQ(ownershipErrorOf([&] {
                  journal().withFence(*handle, reservation(), [](NativePowerOwnershipFence& fence) {
                      fence.step({}, [] { throw std::runtime_error("effect failed"); });
                  });
              }),
              Error::outcomeUncertain);
    EXPECT_TRUE(handle->invalid());
    EXPECT_EQ(head().generation, generation);
    EXPECT_EQ(head().owner->state, NativePowerOwnerRecord::State::revoked);
    // The revoked owner can still be released.
    journal().release(*handle, reservation());
    EXPECT_EQ(head().generation, generation + 1);
}

TEST_F(OwnershipTransitionTest, aFenceKeptBeyondItsScopeIsStale) {
    const auto handle = acquireNative();
    std::shared_ptr<NativePowerOwnershipFence> kept;
    journal().withFence(*handle, reservation(), [&](NativePowerOwnershipFence& fence) {
        kept = fence.shared_from_this();
        EXPECT_TRUE(fence.isOpen());
    });
    EXPECT_FALSE(kept->isOpen());
    EXPECT_EQ(ownershipErrorOf([&] { kept->step({}, [] {}); }), Error::stale);
    EXPECT_FALSE(kept->attempted());
    EXPECT_FALSE(handle->invalid());
}

TEST_F(OwnershipTransitionTest, aHandleInvalidatedDuringTheEffectMakesTheScopeUncertain) {
    const auto handle = acquireNative();
    EXPECT_EQ(ownershipErrorOf([&] {
                  journal().withFence(*handle, reservation(), [&](NativePowerOwnershipFence& fence) {
                      fence.step({}, [&] { handle->invalidate(); });
                  });
              }),
              Error::outcomeUncertain);
    EXPECT_EQ(head().owner->state, NativePowerOwnerRecord::State::revoked);
    EXPECT_EQ(head().generation, 1);
}

// ---- Recovery tickets ----

TEST_F(OwnershipTransitionTest, beginRecoveryRevokesTheOwnerAgainstTheReviewedSnapshotOnly) {
    const auto reviewedEarly = head();
    const auto native = acquireNative();
    EXPECT_EQ(ownershipErrorOf([&] { journal().beginRecovery(reviewedEarly, uuidUpper(), kDevice, kNow, kUptime); }),
              Error::stale);
    EXPECT_EQ(head().generation, 1);

    const auto ticket = journal().beginRecovery(head(), uuidUpper(), kDevice, kNow, kUptime);
    ASSERT_TRUE(ticket->preparation());
    EXPECT_FALSE(ticket->recoveryNonce());
    EXPECT_EQ(ticket->owner()->state, NativePowerOwnerRecord::State::active);
    const auto h = head();
    EXPECT_EQ(h.generation, 2);
    EXPECT_EQ(h.owner->state, NativePowerOwnerRecord::State::revoked);
    EXPECT_EQ(h.humanRequest, ticket->preparation()->request());
    EXPECT_EQ(ownershipErrorOf([&] { journal().checkOwnerObservation(*native); }), Error::stale);

    // Strict ticket check fails once the revoked owner released; the lenient one passes.
    EXPECT_EQ(journal().withRecoveryFence(*ticket, reservation(), false,
                                          [](NativePowerOwnershipFence& f) { return f.step({}, [] { return 1; }); }),
              1);
    // A failed recovery step rolls back and passes its error on unchanged; the ticket stays usable.
    const auto before = head();
    EXPECT_THROW(journal().withRecoveryFence(*ticket, reservation(), false,
                                             [](NativePowerOwnershipFence& f) {
                                                 f.step({}, [] { throw std::runtime_error("restore failed"); });
                                             }),
                 std::runtime_error);
    EXPECT_EQ(head(), before);
    journal().release(*native, reservation());
    EXPECT_EQ(ownershipErrorOf([&] { journal().withRecoveryFence(*ticket, reservation(), false, [](auto&) {}); }),
              Error::stale);
    journal().withRecoveryFence(*ticket, reservation(), true, [](auto&) {});

    EXPECT_EQ(ownershipErrorOf([&] { openAnother()->cancelRecovery(*ticket); }), Error::stale);
}

TEST_F(OwnershipTransitionTest, finishRecoveryNeedsConfirmationAndThenFreesTheHead) {
    const auto native = acquireNative();
    const auto ticket = journal().beginRecovery(head(), uuidUpper(), kDevice, kNow, kUptime);
    const auto before = head();
    EXPECT_EQ(ownershipErrorOf([&] { journal().finishRecovery(*ticket, reservation(), [] { return false; }); }),
              Error::busy);
    EXPECT_EQ(head(), before);
    EXPECT_FALSE(ticket->finished());

    journal().finishRecovery(*ticket, reservation(), [] { return true; });
    EXPECT_TRUE(ticket->finished());
    EXPECT_EQ(head(), (NativePowerOwnershipSnapshot{before.generation + 1, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(ownerState(native->record().id), "released");
    EXPECT_EQ(requestState(ticket->preparation()->request().id), "cancelled");
    EXPECT_EQ(ownershipErrorOf([&] { journal().cancelRecovery(*ticket); }), Error::stale);
    acquireNative();  // the head is free again
}

TEST_F(OwnershipTransitionTest, cancelRecoveryLeavesTheRevokedOwnerToReleaseItself) {
    const auto native = acquireNative();
    const auto ticket = journal().beginRecovery(head(), uuidUpper(), kDevice, kNow, kUptime);
    journal().cancelRecovery(*ticket);
    const auto h = head();
    EXPECT_EQ(h.generation, 3);
    EXPECT_EQ(h.owner->state, NativePowerOwnerRecord::State::revoked);
    EXPECT_FALSE(h.humanRequest);
    EXPECT_EQ(requestState(ticket->preparation()->request().id), "cancelled");
    EXPECT_EQ(ownershipErrorOf([&] { journal().cancelRecovery(*ticket); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { journal().prepareNative(uuidUpper(), uuidUpper(), kDevice, kNow, kUptime); }),
              Error::busy);
}

TEST_F(OwnershipTransitionTest, aNewHumanClaimEndsTheRecovery) {
    acquireNative();
    const auto ticket = journal().beginRecovery(head(), uuidUpper(), kDevice, kNow, kUptime);
    const auto claim = requestHuman();
    EXPECT_EQ(requestState(ticket->preparation()->request().id), "superseded");
    EXPECT_EQ(ownershipErrorOf([&] { journal().withRecoveryFence(*ticket, reservation(), true, [](auto&) {}); }),
              Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { journal().finishRecovery(*ticket, reservation(), [] { return true; }); }),
              Error::stale);
    EXPECT_EQ(head().humanRequest, claim->request());
}

TEST_F(OwnershipTransitionTest, aRecoveryWithoutRoomHoldsTheHeadWithANonce) {
    const auto native = acquireNative();
    fillTo(NativePowerOwnershipJournal::kMaxRows);
    const auto before = head();
    const auto ticket = journal().beginRecovery(before, uuidUpper(), kDevice, kNow, kUptime);
    EXPECT_FALSE(ticket->preparation());
    ASSERT_TRUE(ticket->recoveryNonce());
    const auto h = openAnother()->snapshot();  // a fresh load accepts the state
    EXPECT_EQ(h.recoveryNonce, ticket->recoveryNonce());
    EXPECT_EQ(h.generation, before.generation + 1);
    EXPECT_EQ(h.owner->state, NativePowerOwnerRecord::State::revoked);
    EXPECT_FALSE(h.humanRequest);
    EXPECT_EQ(ownershipErrorOf([&] { journal().checkOwnerObservation(*native); }), Error::stale);

    journal().finishRecovery(*ticket, reservation(), [] { return true; });
    EXPECT_EQ(head(), (NativePowerOwnershipSnapshot{before.generation + 2, std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace ownership_transition_tests
