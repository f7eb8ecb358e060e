// The keep-awake session with the real human owner on a real ownership journal: assertion names
// carry the journal's owner, every effect runs inside its fence, lid-closed mode binds the owner
// into the switch's journal record, and the owner is released once nothing is held.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "authority/native_power_reservation.h"
#include "core/log.h"
#include "core/uuid.h"
#include "keepawake_test_support.h"
#include "power/keepawake/keepawake_human_owner.h"
#include "power/keepawake/keep_awake_session.h"
#include "power/ownership/native_human_power_owner.h"
#include "power/ownership/native_power_ownership_journal.h"

namespace keepawake_owner_tests {

using vantorel::authority::NativePowerReservation;
using vantorel::power::NativeHumanPowerOwner;
using vantorel::power::NativePowerOwnershipJournal;
using vantorel::power::keepawake::KeepAwakeHumanOwner;
using vantorel::power::keepawake::KeepAwakeSession;
using vantorel::testing::keepawake::FakeKeepAwakeSystem;
using vantorel::testing::keepawake::FakeSleepSwitchProvider;
using vantorel::testing::keepawake::runToEnd;
using Duration = KeepAwakeSession::SessionDuration;

class KeepAwakeRealOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        NativeHumanPowerOwner::Dependencies deps;
        const auto dir = folder_;
        deps.journalFactory = [dir] { return NativePowerOwnershipJournal::open(dir); };
        deps.reserveFactory = [dir](const std::string& id) { return NativePowerReservation::make(dir, id); };
        const auto* clock = &sys_.scheduler.clock();
        deps.wall = [clock] { return clock->wallMillis(); };
        deps.uptime = [clock] { return static_cast<double>(clock->uptimeMillis()) / 1000.0; };
        // The folder as the composition root finds it.
        NativePowerReservation::make(folder_, kDevice)->release();
        owner_ = std::make_shared<NativeHumanPowerOwner>(std::move(deps));
        service_ = std::make_unique<KeepAwakeSession>(sys_.io(), sleepSwitch_, KeepAwakeHumanOwner::of(owner_));
        service_->configure(kDevice);
    }

    // A human action that owns the resource, as the application state begins one.
    std::string acquire() {
        const std::string token = vantorel::core::uuidUpper();
        owner_->beginAction(token, false, nullptr, std::nullopt);
        EXPECT_TRUE(owner_->tryAcquire(token));
        service_->humanActionContext = [this, token] { return owner_->isCurrentAction(token); };
        return token;
    }
    void settle() {
        for (int i = 0; i < 300; ++i) sys_.scheduler.advance(std::chrono::milliseconds(10));
    }
    NativePowerOwnershipJournal& journal() {
        if (!journal_) journal_ = NativePowerOwnershipJournal::open(folder_);
        return *journal_;
    }

    const std::string kDevice = "device-R";
    FakeKeepAwakeSystem sys_;
    std::filesystem::path folder_ = sys_.temp.path() / "authority";
    std::shared_ptr<FakeSleepSwitchProvider> sleepSwitch_ =
        std::make_shared<FakeSleepSwitchProvider>(sys_.scheduler, folder_);
    std::shared_ptr<NativeHumanPowerOwner> owner_;
    std::unique_ptr<KeepAwakeSession> service_;
    std::unique_ptr<NativePowerOwnershipJournal> journal_;
};

TEST_F(KeepAwakeRealOwnerTest, WithoutAClaimNothingStarts) {
    service_->startSession(Duration::minutes10, false, false);
    EXPECT_EQ(service_->lastPowerError(), "POWER_OWNERSHIP_REQUIRED");
    EXPECT_TRUE(service_->powerRecoveryRequired());
    EXPECT_TRUE(sys_.created.empty());
}

TEST_F(KeepAwakeRealOwnerTest, SessionOfTheJournalsOwnerFromStartToRelease) {
    const auto token = acquire();
    service_->startSession(Duration::minutes10, true, false);
    ASSERT_TRUE(service_->isActive()) << service_->lastPowerError().value_or("");
    const auto resourceOwner = owner_->resourceOwner();
    ASSERT_TRUE(resourceOwner);
    ASSERT_EQ(sys_.created.size(), 2u);
    const std::string prefix =
        "Vantorel:power:" + resourceOwner->id + ":" + std::to_string(resourceOwner->generation) + ":";
    EXPECT_TRUE(sys_.created[0].name.starts_with(prefix)) << sys_.created[0].name;
    EXPECT_TRUE(sys_.created[0].name.ends_with(":IdleSleep"));
    EXPECT_NEAR(sys_.created[0].timeout, 600, 1);

    // The lid-closed switch is made for the same owner.
    settle();
    EXPECT_TRUE(service_->sessionClamshellEffective());
    ASSERT_TRUE(service_->pmsetSession());
    EXPECT_EQ(service_->pmsetSession()->physicalOwner(), resourceOwner);

    EXPECT_TRUE(service_->finishHumanPowerChange(token, false));
    EXPECT_TRUE(owner_->hasPendingOwnership());  // still holding effects

    EXPECT_EQ(runToEnd(sys_.scheduler, service_->stopOwnedPowerForTermination()), true);
    EXPECT_FALSE(owner_->hasPendingOwnership());
    EXPECT_FALSE(journal().snapshot().owner);
    EXPECT_EQ(sys_.registry->liveCount(), 0u);
    EXPECT_EQ(sleepSwitch_->backend->setting, false);
}

TEST_F(KeepAwakeRealOwnerTest, WithdrawnActionEndsTheSessionAtTheNextAssertionChange) {
    const auto token = acquire();
    service_->startSession(Duration::hour1, false, false);
    ASSERT_TRUE(service_->isActive());
    // Another action replaced this one: the next effect is refused.
    owner_->beginAction(vantorel::core::uuidUpper(), false, nullptr, std::nullopt);
    service_->updateSession(false, true);
    EXPECT_EQ(service_->lastPowerError(), "POWER_START_FAILED");
    EXPECT_FALSE(service_->isActive());
    (void)token;
}

// A running session holds through its owner checks until something takes the claim's place; then
// the next check ends it and one log line says what took it (the panel shows no error of its own).
TEST_F(KeepAwakeRealOwnerTest, TheOwnerCheckNamesWhatTookTheClaim) {
    struct Row {
        const char* what;
        std::function<void()> take;
        const char* reason;
    };
    // Another copy of the agent over the same folder: its own runtime, the same journal.
    const auto otherCopy = [this] {
        NativeHumanPowerOwner::Dependencies deps;
        const auto dir = folder_;
        deps.journalFactory = [dir] { return NativePowerOwnershipJournal::open(dir); };
        deps.reserveFactory = [dir](const std::string& id) { return NativePowerReservation::make(dir, id); };
        deps.wall = [] { return std::int64_t{1'700'000'000'000}; };
        deps.uptime = [] { return 100.0; };
        auto other = std::make_unique<NativeHumanPowerOwner>(std::move(deps));
        other->configure(kDevice);
        return other;
    };
    const Row rows[] = {
        // What the other copy's "Stay Awake" does first.
        {"another copy asks for the resource",
         [&] { otherCopy()->beginAction(vantorel::core::uuidUpper(), false, nullptr, std::nullopt); },
         "another copy of the agent claimed the power resource"},
        // Its request then ended without taking the resource (it found this copy's owner there).
        {"another copy asked and gave up",
         [&] {
             const auto other = otherCopy();
             const std::string token = vantorel::core::uuidUpper();
             other->beginAction(token, false, nullptr, std::nullopt);
             other->cancelAction(token);
         },
         "another claim on the power resource revoked it"},
        {"this agent is configured for another device",
         [this] { owner_->configure("device-S"); }, "this agent withdrew its claim"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A folder of its own for each row.
        service_.reset();
        journal_.reset();
        folder_ = sys_.temp.path() / ("authority-" + std::to_string(++n));
        sleepSwitch_ = std::make_shared<FakeSleepSwitchProvider>(sys_.scheduler, folder_);
        SetUp();
        vantorel::core::LogCapture log;
        const auto token = acquire();
        service_->startSession(Duration::hour1, false, false);
        ASSERT_TRUE(service_->isActive()) << service_->lastPowerError().value_or("");
        ASSERT_TRUE(service_->finishHumanPowerChange(token, false));
        // Longer than the 12-17 s after a sign-in in which sessions were seen to end.
        sys_.advance(20);
        EXPECT_TRUE(service_->isActive());
        EXPECT_EQ(log.count("Ending the session"), 0u);

        row.take();
        sys_.advance(1);
        EXPECT_FALSE(service_->isActive());
        EXPECT_FALSE(service_->lastPowerError());
        EXPECT_EQ(log.count("[Caffeine] Ending the session"), 1u);
        EXPECT_EQ(log.count(std::string("[Caffeine] Ending the session: the local owner's claim on the power "
                                        "resource no longer holds (") + row.reason + "; stale)"),
                  1u)
            << ::testing::PrintToString(log.lines());
        service_.reset();
    }
}

}  // namespace keepawake_owner_tests
