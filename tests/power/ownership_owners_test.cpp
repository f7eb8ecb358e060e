// The two owners effects are made for: a cloud intent's owner session and the local user's human
// owner, on a real journal in a private folder with virtual time, handing the resource over.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "authority/native_human_power_command_authority.h"
#include "core/clock.h"
#include "core/uuid.h"
#include "ownership_test_support.h"
#include "power/ownership/native_human_power_owner.h"
#include "power/ownership/native_power_owner_session.h"
#include "storage/native_errors.h"

namespace ownership_owner_tests {

using namespace vantorel::power;
using namespace vantorel::power::ownership_testing;
using Error = NativePowerOwnershipError;
using vantorel::authority::NativeCommandEffectFence;
using vantorel::authority::NativePowerReservation;
using vantorel::core::uuidUpper;

// The command side of a reviewed command: counts fences and steps, refuses once withdrawn.
class CountingCommandFence final : public NativeCommandEffectFence {
public:
    void close() override { closed = true; }
    void require() override { ++open().checks; }
    void step(const std::function<void()>& body) override {
        ++open().steps;
        body();
    }
    CountingCommandFence& open() {
        if (closed) throw vantorel::storage::NativeDispatchFailure(vantorel::storage::NativeDispatchError::invalidCommand);
        return *this;
    }
    bool closed = false;
    int checks = 0;
    int steps = 0;
};

class CountingPermission final : public vantorel::authority::NativePowerCommandPermission {
public:
    void invalidate() override { active = false; }
    void withFence(const std::function<void(NativeCommandEffectFence&)>& step) override {
        if (!active) throw std::runtime_error("withdrawn");
        ++fences;
        CountingCommandFence fence;
        step(fence);
        fence.close();
        steps += fence.steps;
        checks += fence.checks;
    }
    bool active = true;
    int fences = 0;
    int steps = 0;
    int checks = 0;
};

class OwnersTest : public ::testing::Test, public OwnershipFolder {
public:
    std::unique_ptr<NativeHumanPowerOwner> makeHuman() {
        NativeHumanPowerOwner::Dependencies deps;
        const auto dir = folder();
        deps.journalFactory = [dir] { return NativePowerOwnershipJournal::open(dir); };
        deps.reserveFactory = [dir](const std::string& id) { return NativePowerReservation::make(dir, id); };
        deps.wall = [this] { return clock_.wallMillis(); };
        deps.uptime = [this] { return double(clock_.uptimeMillis()) / 1000.0; };
        auto owner = std::make_unique<NativeHumanPowerOwner>(std::move(deps));
        owner->configure(kDevice);
        return owner;
    }

    // A cloud owner session as the controller makes it: with the intent's own reservation.
    std::unique_ptr<NativePowerOwnerSession> makeSession(const std::string& intentId, const std::string& runtime) {
        return NativePowerOwnerSession::make(intentId, runtime, kDevice, reservation(), clock_);
    }

    vantorel::core::ManualClock clock_;
};

vantorel::authority::NativePowerIntentRecord intentFor(const std::string& id, const std::string& runtime,
                                                       const std::string& device) {
    vantorel::authority::NativePowerIntentRecord intent;
    intent.id = id;
    intent.runtimeInstance = runtime;
    intent.binding.deviceId = device;
    return intent;
}

// ---- Native owner session ----

TEST_F(OwnersTest, theSessionBelongsToItsIntentAndIsAcquiredOnce) {
    const std::string intent = uuidUpper();
    const std::string runtime = uuidUpper();
    auto session = makeSession(intent, runtime);
    EXPECT_EQ(session->preparation().record().createdAt, clock_.wallMillis());
    session->requireIntent(intentFor(intent, runtime, kDevice));
    EXPECT_EQ(ownershipErrorOf([&] { session->requireIntent(intentFor(intent, runtime, "device-B")); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { session->requireIntent(intentFor(uuidUpper(), runtime, kDevice)); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { session->requireIntent(intentFor(intent, uuidUpper(), kDevice)); }), Error::stale);

    EXPECT_FALSE(session->resourceOwner());
    session->checkInitialOwnership(reservation());
    session->acquireInitial(reservation());
    const auto owner = session->resourceOwner();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->kind, vantorel::authority::NativePowerResourceOwner::Kind::native);
    EXPECT_EQ(owner->intentId, intent);
    EXPECT_EQ(owner->generation, 1);
    EXPECT_EQ(ownershipErrorOf([&] { session->acquireInitial(reservation()); }), Error::stale);
    EXPECT_TRUE(session->hasPendingOwnership());
    session->checkInitialOwnership(reservation());  // with a handle: requireCurrent
}

TEST_F(OwnersTest, checkInitialOwnershipFailsAfterAnyJournalWriteSinceThePreparation) {
    auto session = makeSession(uuidUpper(), uuidUpper());
    requestHuman();
    EXPECT_EQ(ownershipErrorOf([&] { session->checkInitialOwnership(reservation()); }), Error::stale);
}

TEST_F(OwnersTest, scopesDoNotNestAndRequireCurrentInsideAScopeWritesNothing) {
    auto session = makeSession(uuidUpper(), uuidUpper());
    session->acquireInitial(reservation());
    int effects = 0;
    session->withEffectScope(reservation(), [&] {
        ++effects;
        EXPECT_EQ(ownershipErrorOf([&] { session->withObservation(reservation(), [] {}); }), Error::stale);
        EXPECT_EQ(ownershipErrorOf([&] { session->withEffectScope(reservation(), [] {}); }), Error::stale);
        session->requireCurrent(reservation());
    });
    EXPECT_EQ(effects, 1);
    EXPECT_EQ(journal().snapshot().generation, 1);
    EXPECT_EQ(session->observation(reservation(), [] { return 3; }), 3);
    session->requireCurrent(reservation());
}

TEST_F(OwnersTest, anInvalidatedSessionMakesNoEffectButStillReleases) {
    auto session = makeSession(uuidUpper(), uuidUpper());
    session->releaseAfterCleanup(reservation());  // nothing acquired: nothing happens
    session->acquireInitial(reservation());
    session->invalidate();
    EXPECT_EQ(ownershipErrorOf([&] { session->withEffectScope(reservation(), [] { FAIL(); }); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { session->requireCurrent(reservation()); }), Error::stale);
    session->releaseAfterCleanup(reservation());
    EXPECT_FALSE(session->hasPendingOwnership());
    EXPECT_FALSE(journal().snapshot().owner);
}

TEST_F(OwnersTest, aFailedReleaseKeepsTheHandleAndAnAlreadyReleasedOwnerIsOnlyDropped) {
    auto session = makeSession(uuidUpper(), uuidUpper());
    session->acquireInitial(reservation());
    vantorel::testing::TempDir other;
    auto foreign = NativePowerReservation::make(other.path() / "authority", kDevice);
    EXPECT_EQ(ownershipErrorOf([&] { session->releaseAfterCleanup(*foreign); }), Error::storage);
    EXPECT_TRUE(session->hasPendingOwnership());

    // Released by an earlier attempt whose result was lost: the second call only drops it.
    auto handleRecord = session->preparation().record();
    session->journal().database().execute(
        "UPDATE power_owners SET state='released',value=json_set(value,'$.state','released')");
    session->journal().database().execute("UPDATE power_owner_head SET generation=2,owner_id=NULL");
    session->releaseAfterCleanup(reservation());
    EXPECT_FALSE(session->hasPendingOwnership());
    EXPECT_EQ(journal().snapshot().generation, 2);
    EXPECT_EQ(ownerState(handleRecord.id), "released");
}

TEST_F(OwnersTest, anEffectThatFailsInsideTheScopeRevokesTheSessionOwner) {
    auto session = makeSession(uuidUpper(), uuidUpper());
    session->acquireInitial(reservation());
    EXPECT_EQ(ownershipErrorOf([&] { session->withEffectScope(reservation(), [] { throw std::runtime_error("x"); }); }),
              Error::outcomeUncertain);
    const auto head = journal().snapshot();
    EXPECT_EQ(head.owner->state, NativePowerOwnerRecord::State::revoked);
    EXPECT_EQ(head.generation, 1);
    session->releaseAfterCleanup(reservation());
    EXPECT_FALSE(journal().snapshot().owner);
}

// ---- Human owner ----

TEST_F(OwnersTest, theHumanClaimWaitsForTheCloudOwnerAndIsPromotedAfterTheHandOver) {
    auto session = makeSession(uuidUpper(), uuidUpper());
    session->acquireInitial(reservation());
    auto human = makeHuman();
    const std::string token = uuidUpper();
    human->beginAction(token, false, nullptr, std::nullopt);
    EXPECT_TRUE(human->hasPendingAction());
    EXPECT_FALSE(human->tryAcquire(token));  // the cloud owner still holds the resource
    EXPECT_EQ(journal().snapshot().humanRequest->state, NativeHumanPowerRequest::State::pending);

    // The cloud side sees the revocation, undoes its effects and releases.
    EXPECT_EQ(ownershipErrorOf([&] { session->requireCurrent(reservation()); }), Error::stale);
    session->releaseAfterCleanup(reservation());
    EXPECT_FALSE(human->tryAcquire(token));  // the intent's reservation still holds the lock
    dropReservation();
    EXPECT_TRUE(human->tryAcquire(token));
    EXPECT_TRUE(human->hasPendingOwnership());
    EXPECT_EQ(human->resourceOwner()->kind, vantorel::authority::NativePowerResourceOwner::Kind::human);
    EXPECT_EQ(journal().snapshot().owner->kind, NativePowerOwnerRecord::Kind::human);
    EXPECT_EQ(ownershipErrorOf([&] { human->tryAcquire(uuidUpper()); }), Error::stale);

    int effects = 0;
    auto lock = human->reserve();
    human->withEffectScope(*lock, [&] {
        ++effects;
        human->requireCurrent(*lock);
        human->releaseAfterCleanup(*lock);  // inside a running scope: nothing happens
        EXPECT_TRUE(human->hasPendingOwnership());
    });
    EXPECT_EQ(effects, 1);
    human->finishAction(token);
    EXPECT_FALSE(human->hasPendingAction());
    EXPECT_TRUE(human->hasPendingOwnership());  // the keep-awake session goes on under it
    human->releaseAfterCleanup(*lock);
    EXPECT_FALSE(human->hasPendingOwnership());
    EXPECT_FALSE(journal().snapshot().owner);
}

TEST_F(OwnersTest, theReviewVersionIsStableUntilTheEffectContextChanges) {
    auto human = makeHuman();
    const std::string idle = human->reviewVersion(false);
    EXPECT_EQ(idle.size(), 64u);
    EXPECT_EQ(idle.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(human->reviewVersion(false), idle);
    EXPECT_EQ(ownershipErrorOf([&] { human->reviewVersion(true); }), Error::stale);

    const std::string token = uuidUpper();
    human->beginAction(token, false, nullptr, std::nullopt);
    EXPECT_EQ(ownershipErrorOf([&] { human->reviewVersion(false); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { human->reviewVersion(true); }), Error::stale);
    EXPECT_TRUE(human->tryAcquire(token));
    human->finishAction(token);
    const std::string held = human->reviewVersion(true);
    EXPECT_NE(held, idle);
    EXPECT_EQ(human->reviewVersion(true), held);
    EXPECT_EQ(ownershipErrorOf([&] { human->reviewVersion(false); }), Error::stale);

    // A finished action renews the effect revision, and with it the version.
    const std::string next = uuidUpper();
    human->beginAction(next, false, nullptr, std::nullopt);
    human->finishAction(next);
    EXPECT_NE(human->reviewVersion(true), held);
}

TEST_F(OwnersTest, aNewDeviceIdInvalidatesTheHandleAndRenewsTheRevision) {
    auto human = makeHuman();
    const std::string token = uuidUpper();
    human->beginAction(token, false, nullptr, std::nullopt);
    ASSERT_TRUE(human->tryAcquire(token));
    human->finishAction(token);
    const std::string revision = human->effectRevision();
    human->configure(kDevice);
    EXPECT_EQ(human->effectRevision(), revision);
    human->configure("device-B");
    EXPECT_NE(human->effectRevision(), revision);
    auto lock = human->reserve();  // still the held owner's device
    EXPECT_EQ(ownershipErrorOf([&] { human->withEffectScope(*lock, [] { FAIL(); }); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { human->observeCurrent(); }), Error::stale);
    EXPECT_FALSE(human->commandObservation().localOwnerCurrent);
    human->releaseAfterCleanup(*lock);
    EXPECT_FALSE(journal().snapshot().owner);
}

TEST_F(OwnersTest, aRevokedHandleIsAdoptedForCleanupOnlyWhenTheActionStops) {
    auto human = makeHuman();
    const std::string token = uuidUpper();
    human->beginAction(token, false, nullptr, std::nullopt);
    ASSERT_TRUE(human->tryAcquire(token));
    human->finishAction(token);
    requestHuman();  // another claim revokes the human owner

    EXPECT_EQ(ownershipErrorOf([&] { human->beginAction(uuidUpper(), false, nullptr, std::nullopt); }), Error::stale);
    const std::string stop = uuidUpper();
    human->beginAction(stop, true, nullptr, std::nullopt);
    EXPECT_TRUE(human->cleanupOnly());
    EXPECT_TRUE(human->tryAcquire(stop));
    auto lock = human->reserve();
    EXPECT_EQ(ownershipErrorOf([&] { human->withEffectScope(*lock, [] { FAIL(); }); }), Error::stale);
    human->finishAction(stop);
    human->releaseAfterCleanup(*lock);
    EXPECT_FALSE(human->hasPendingOwnership());
}

// The owner an earlier run left at the head (it died holding it), human or cloud, is released only
// by recovery. Once no other copy of the agent runs, that run has ended: a stop goes on without it
// in cleanup-only mode and anything else is refused at once. While another copy runs, or with no
// way to tell, it is waited for like any live owner; so is this run's own cloud owner, and any
// cloud owner while this run's cloud runtime is not told.
TEST_F(OwnersTest, anOwnerLeftByAnEndedRunIsLeftForRecoveryAndHoldsUpOnlyWhatWouldActUnderIt) {
    // Whose a cloud owner is, as this process's human owner knows it.
    enum class Cloud { no, endedRun, thisRun, untold };
    struct Case {
        const char* name;
        Cloud cloud;
        std::optional<bool> noOtherCopy;  // none: not asked
        bool cleanup;
        std::optional<bool> acquired;     // none: busy at once
    };
    const Case cases[] = {
        {"stop, no other copy", Cloud::no, true, true, true},
        {"set, no other copy", Cloud::no, true, false, std::nullopt},
        {"stop, another copy runs", Cloud::no, false, true, false},
        {"set, another copy runs", Cloud::no, false, false, false},
        {"stop, copies not looked for", Cloud::no, std::nullopt, true, false},
        {"stop, a cloud owner of an ended run", Cloud::endedRun, true, true, true},
        {"set, a cloud owner of an ended run", Cloud::endedRun, true, false, std::nullopt},
        {"stop, a cloud owner while another copy runs", Cloud::endedRun, false, true, false},
        {"stop, this run's cloud owner", Cloud::thisRun, true, true, false},
        {"stop, a cloud owner, this run's cloud runtime untold", Cloud::untold, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnershipFolder earlier;
        const std::string cloudRuntime = uuidUpper();
        if (c.cloud != Cloud::no) {
            auto session = NativePowerOwnerSession::make(uuidUpper(), uuidUpper(), kDevice, earlier.reservation(),
                                                         clock_);
            session->acquireInitial(earlier.reservation());
            earlier.dropReservation();
        } else {
            const auto request = earlier.requestHuman();
            earlier.journal().acquireHuman(*request, earlier.reservation());
            earlier.dropReservation();
        }
        const auto left = earlier.journal().snapshot().owner;
        ASSERT_TRUE(left);

        NativeHumanPowerOwner::Dependencies deps;
        const auto dir = earlier.folder();
        deps.journalFactory = [dir] { return NativePowerOwnershipJournal::open(dir); };
        deps.reserveFactory = [dir](const std::string& id) { return NativePowerReservation::make(dir, id); };
        deps.wall = [this] { return clock_.wallMillis(); };
        deps.uptime = [this] { return double(clock_.uptimeMillis()) / 1000.0; };
        if (c.noOtherCopy) deps.noOtherCopyRuns = [answer = *c.noOtherCopy] { return answer; };
        NativeHumanPowerOwner human(std::move(deps));
        human.configure(kDevice);
        if (c.cloud == Cloud::thisRun) human.setCloudRuntime(left->runtime);
        if (c.cloud == Cloud::endedRun || c.cloud == Cloud::no) human.setCloudRuntime(cloudRuntime);
        const std::string token = uuidUpper();
        human.beginAction(token, c.cleanup, nullptr, std::nullopt);
        if (c.acquired) {
            EXPECT_EQ(human.tryAcquire(token), *c.acquired);
        } else {
            EXPECT_EQ(ownershipErrorOf([&] { human.tryAcquire(token); }), Error::busy);
        }
        EXPECT_EQ(human.cleanupOnly(), c.acquired.value_or(false));
        EXPECT_FALSE(human.hasPendingOwnership());
        auto lock = human.reserve();
        EXPECT_EQ(ownershipErrorOf([&] { human.withEffectScope(*lock, [] { FAIL(); }); }), Error::stale);
        lock->release();
        human.finishAction(token);

        // The owner stays at the head for recovery, only no longer active.
        const auto head = earlier.journal().snapshot();
        ASSERT_TRUE(head.owner);
        EXPECT_EQ(head.owner->id, left->id);
        EXPECT_FALSE(head.humanRequest);
    }
}

TEST_F(OwnersTest, beginActionAgainstAnOutdatedSnapshotWritesNothing) {
    auto human = makeHuman();
    const auto reviewed = journal().snapshot();
    acquireNative();
    EXPECT_EQ(ownershipErrorOf([&] { human->beginAction(uuidUpper(), false, nullptr, reviewed); }), Error::stale);
    EXPECT_FALSE(journal().snapshot().humanRequest);
    EXPECT_FALSE(human->hasPendingAction());
}

TEST_F(OwnersTest, anUnconfiguredOwnerNeitherReservesNorActs) {
    NativeHumanPowerOwner::Dependencies deps;
    deps.reserveFactory = [](const std::string&) -> std::shared_ptr<NativePowerReservation> { return nullptr; };
    NativeHumanPowerOwner unconfigured(std::move(deps));
    EXPECT_EQ(ownershipErrorOf([&] { unconfigured.reserve(); }), Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { unconfigured.beginAction(uuidUpper(), false, nullptr, std::nullopt); }),
              Error::stale);
    EXPECT_EQ(ownershipErrorOf([&] { unconfigured.reviewVersion(false); }), Error::stale);
    EXPECT_FALSE(unconfigured.hasPendingAction());
}

TEST_F(OwnersTest, cancelAndFinishOfAnotherTokenDoNothingAndCancelWithdrawsTheRequest) {
    auto human = makeHuman();
    const std::string token = uuidUpper();
    human->beginAction(token, false, nullptr, std::nullopt);
    const auto observed = human->commandObservation();
    EXPECT_EQ(observed.localAction, token);
    EXPECT_FALSE(observed.localOwnerId);
    EXPECT_EQ(observed.snapshot.humanRequest->state, NativeHumanPowerRequest::State::pending);

    human->cancelAction(uuidUpper());
    human->finishAction(uuidUpper());
    EXPECT_TRUE(human->isCurrentAction(token));
    EXPECT_EQ(human->effectRevision(), observed.effectRevision);

    human->cancelAction(token);
    EXPECT_FALSE(human->hasPendingAction());
    EXPECT_NE(human->effectRevision(), observed.effectRevision);
    EXPECT_FALSE(journal().snapshot().humanRequest);
    // A request already superseded elsewhere does not fail the cancellation.
    const std::string again = uuidUpper();
    human->beginAction(again, false, nullptr, std::nullopt);
    requestHuman();
    human->cancelAction(again);
    EXPECT_FALSE(human->hasPendingAction());
}

TEST_F(OwnersTest, aCommandAuthorityFencesTheAcquisitionAndTheEffectAndIsWithdrawnOnCancel) {
    auto human = makeHuman();
    auto permission = std::make_shared<CountingPermission>();
    const std::string token = uuidUpper();
    human->beginAction(token, false, permission, std::nullopt);
    EXPECT_TRUE(human->tryAcquire(token));
    EXPECT_EQ(permission->fences, 1);
    EXPECT_EQ(permission->steps, 1);

    auto lock = human->reserve();
    human->withEffectScope(*lock, [&] { human->requireCurrent(*lock); });
    EXPECT_EQ(permission->fences, 2);
    EXPECT_EQ(permission->steps, 2);
    EXPECT_EQ(permission->checks, 2);  // the running command fence before and after the ownership check

    human->cancelAction(token);
    EXPECT_FALSE(permission->active);
    EXPECT_FALSE(human->hasPendingAction());
    human->releaseAfterCleanup(*lock);

    // A withdrawn permission stops an action that still runs under it.
    auto second = std::make_shared<CountingPermission>();
    const std::string next = uuidUpper();
    human->beginAction(next, false, second, std::nullopt);
    second->active = false;
    EXPECT_THROW(human->tryAcquire(next), std::runtime_error);
    EXPECT_TRUE(human->hasPendingAction());
}

}  // namespace ownership_owner_tests
