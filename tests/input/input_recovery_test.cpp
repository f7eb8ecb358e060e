// The input recovery controller on recording hooks and virtual clocks, over a real journal in a
// temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/clock.h"
#include "input/native_input_ownership_journal.h"
#include "input/native_input_recovery.h"
#include "ownership_test_support.h"
#include "support/temp_home.h"

namespace input_recovery_tests {

namespace fs = std::filesystem;
using namespace vantorel::input;
using Journal = NativeInputOwnershipJournal;
using Phase = NativeInputRecoveryController::Phase;
using vantorel::testing::ownership::binding;
using vantorel::testing::ownership::owner;
using vantorel::testing::ownership::seed;

constexpr const char* kDevice = "dev-1";

class InputRecoveryController : public ::testing::Test {
protected:
    NativeInputRecoveryIO io() {
        NativeInputRecoveryIO io;
        io.existingJournal = [this] { return Journal::existing(dir); };
        io.otherInstances = [this] { return others; };
        io.physicalDown = [this](const NativeInputRelease& r) { return held.contains(r.identity()); };
        io.release = [this](const NativeInputRelease& r, const NativeInputOwner& o) {
            EXPECT_EQ(o, owner());
            released.push_back(r.identity());
        };
        io.withdrawLocal = [this] { ++withdrawn; };
        io.contextCurrent = [this](const std::string& device) { return device == kDevice && context; };
        io.wall = [this] { return clock.wallMillis(); };
        io.uptime = [this] { return static_cast<double>(clock.uptimeMillis()) / 1000.0; };
        io.didComplete = [this] { ++completions; };
        io.readyForCleanup = [this] { return ready; };
        return io;
    }

    // A journal as a killed run leaves it: the owner with a key and the left button held.
    void seedOwner(std::vector<std::string> desktop = {}) {
        NativeInputSnapshot s;
        s.owner = owner();
        s.pending = {NativeInputRelease::ofKey(4), NativeInputRelease::ofButton("left", {10, 20})};
        s.desktop = std::move(desktop);
        seed(dir, *encodeSnapshot(s));
    }
    // A typed desktop operation reserved and never settled.
    void seedOperation() { Journal::open(dir)->reserveOperation(binding(), "40000000-0000-4000-8000-000000000000"); }

    std::string reviewId() const { return controller.review() ? controller.review()->id : std::string(); }

    vantorel::testing::TempDir temp;
    fs::path dir = temp.path() / "authority";
    vantorel::core::ManualClock clock;
    std::vector<std::int32_t> others;
    std::set<std::string> held;
    std::vector<std::string> released;
    int withdrawn = 0;
    int completions = 0;
    bool ready = true;
    bool context = true;
    NativeInputRecoveryController controller{io()};
};

TEST_F(InputRecoveryController, NoJournalIsCompleteWithoutTellingAnyone) {
    controller.refresh(kDevice);
    EXPECT_EQ(controller.phase(), Phase::complete);
    EXPECT_FALSE(controller.recoveryOutstanding());
    EXPECT_FALSE(controller.requiresReview());
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(InputRecoveryController, AReservedOperationWaitsForTheDesktopAcknowledgement) {
    seedOperation();
    controller.refresh(kDevice);
    ASSERT_EQ(controller.phase(), Phase::review);
    const auto& review = *controller.review();
    EXPECT_EQ(review.keyCount(), 0);
    EXPECT_EQ(review.buttonCount(), 0);
    EXPECT_EQ(review.physicalHeld, 0);
    EXPECT_TRUE(controller.requiresReview());

    controller.confirm(reviewId(), true, false);
    EXPECT_EQ(controller.phase(), Phase::waitingForDesktop);
    EXPECT_TRUE(controller.hasOperation());
    EXPECT_EQ(withdrawn, 1);
    // The ticket keeps the choice it was issued with.
    controller.resume();
    EXPECT_EQ(controller.phase(), Phase::waitingForDesktop);

    controller.refresh(kDevice);
    ASSERT_EQ(controller.phase(), Phase::review);
    EXPECT_FALSE(controller.hasOperation());
    controller.confirm(reviewId(), true, true);
    EXPECT_EQ(controller.phase(), Phase::complete);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(controller.requiresReview());
    const auto after = Journal::open(dir)->snapshot();
    EXPECT_FALSE(after.hasOwner());
    ASSERT_EQ(after.desktopAcknowledged.size(), 1u);
    EXPECT_EQ(after.desktopAcknowledged[0].at, clock.wallMillis());
}

TEST_F(InputRecoveryController, AReviewLivesFiveMinutesByBothClocks) {
    const struct {
        const char* name;
        std::int64_t wall;    // ms after the review
        std::int64_t uptime;  // ms after the review
        Phase outcome;
    } cases[] = {
        {"exactly 300,000 ms and 300.0 s", 300'000, 300'000, Phase::complete},
        {"one millisecond more of wall time", 300'001, 300'000, Phase::stale},
        {"a fraction of a second more of uptime", 300'000, 300'001, Phase::stale},
        {"the wall clock set back", -1, 10, Phase::stale},
        {"uptime that went back", 10, -1, Phase::stale},
    };
    for (const auto& c : cases) {
        seedOwner();
        completions = 0;
        const std::int64_t wall = clock.wallMillis();
        const std::int64_t uptime = clock.uptimeMillis();
        controller.refresh(kDevice);
        ASSERT_EQ(controller.phase(), Phase::review) << c.name;
        clock.setWall(wall + c.wall);
        clock.setUptime(uptime + c.uptime);
        controller.confirm(reviewId(), true, false);
        EXPECT_EQ(controller.phase(), c.outcome) << c.name;
        EXPECT_FALSE(controller.hasOperation()) << c.name;
        EXPECT_EQ(completions, c.outcome == Phase::complete ? 1 : 0) << c.name;
        clock.setWall(wall + 400'000);
        clock.setUptime(uptime + 400'000);
    }
}

TEST_F(InputRecoveryController, ImplausibleClocksAreStale) {
    seedOwner();
    const struct {
        std::int64_t wall;
        std::int64_t uptime;
        Phase outcome;
    } cases[] = {{0, 5, Phase::stale}, {9'007'199'254'740'992, 5, Phase::stale}, {5, -1, Phase::stale},
                 {1, 0, Phase::review}, {9'007'199'254'740'991, 0, Phase::review}};
    for (const auto& c : cases) {
        clock.setWall(c.wall);
        clock.setUptime(c.uptime);
        controller.refresh(kDevice);
        EXPECT_EQ(controller.phase(), c.outcome) << c.wall << " " << c.uptime;
    }
    context = false;
    controller.refresh(kDevice);
    EXPECT_EQ(controller.phase(), Phase::stale);
    EXPECT_FALSE(controller.review());
}

TEST_F(InputRecoveryController, AKeyHeldByHandWaitsAndResumeFinishes) {
    seedOwner();
    held = {"key:4"};
    controller.refresh(kDevice);
    EXPECT_EQ(controller.review()->physicalHeld, 1);
    EXPECT_EQ(controller.review()->keyCount(), 1);
    EXPECT_EQ(controller.review()->buttonCount(), 1);
    controller.confirm(reviewId(), true, false);
    EXPECT_EQ(controller.phase(), Phase::waitingForKeys);
    EXPECT_TRUE(controller.hasOperation());
    // The button (recorded last) went; the key stays recorded.
    EXPECT_EQ(released, (std::vector<std::string>{"mouse:left"}));
    EXPECT_EQ(Journal::open(dir)->snapshot().pending.size(), 1u);

    held.clear();
    controller.resume();
    EXPECT_EQ(controller.phase(), Phase::complete);
    EXPECT_EQ(released, (std::vector<std::string>{"mouse:left", "key:4"}));
    EXPECT_EQ(withdrawn, 1);  // not again on resume
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(Journal::open(dir)->snapshot().hasOwner());
}

TEST_F(InputRecoveryController, ACaptureStillStoppingWaitsAndResumeFinishes) {
    seedOwner();
    ready = false;
    controller.refresh(kDevice);
    controller.confirm(reviewId(), true, false);
    EXPECT_EQ(controller.phase(), Phase::waitingForCapture);
    EXPECT_TRUE(released.empty());
    EXPECT_TRUE(controller.requiresReview());
    ready = true;
    controller.resume();
    EXPECT_EQ(controller.phase(), Phase::complete);
    EXPECT_EQ(released.size(), 2u);
}

TEST_F(InputRecoveryController, AnotherCopyBlocksTheStartAndTheRelease) {
    seedOwner();
    controller.refresh(kDevice);
    others = {77};
    controller.confirm(reviewId(), true, false);
    EXPECT_EQ(controller.phase(), Phase::waitingForInstances);
    EXPECT_FALSE(controller.hasOperation());  // no ticket was taken

    // Appearing during the release keeps the operation.
    others.clear();
    controller.refresh(kDevice);
    int calls = 0;
    held.clear();
    NativeInputRecoveryController during{[&] {
        auto hooks = io();
        hooks.otherInstances = [&calls]() -> std::vector<std::int32_t> {
            return ++calls > 3 ? std::vector<std::int32_t>{77} : std::vector<std::int32_t>{};
        };
        return hooks;
    }()};
    during.refresh(kDevice);
    during.confirm(during.review()->id, true, false);
    EXPECT_EQ(during.phase(), Phase::waitingForInstances);
    EXPECT_TRUE(during.hasOperation());

    // More than 64 copies is no waiting phase.
    others.assign(65, 5);
    controller.refresh(kDevice);
    EXPECT_EQ(controller.phase(), Phase::unavailable);
}

TEST_F(InputRecoveryController, ConfirmingOutOfTurnIsStaleAndWithoutConsentNothingHappens) {
    seedOwner();
    controller.refresh(kDevice);
    const std::string first = reviewId();
    controller.refresh(kDevice);
    EXPECT_NE(reviewId(), first);
    controller.confirm(first, true, false);
    EXPECT_EQ(controller.phase(), Phase::stale);

    controller.refresh(kDevice);
    int changes = 0;
    controller.observe([&](auto) { ++changes; });
    controller.confirm(reviewId(), false, false);
    EXPECT_EQ(controller.phase(), Phase::review);
    EXPECT_FALSE(controller.isBusy());
    EXPECT_EQ(changes, 0);

    held = {"key:4"};
    controller.confirm(reviewId(), true, false);
    ASSERT_EQ(controller.phase(), Phase::waitingForKeys);
    controller.confirm(reviewId(), true, false);  // an operation is set and the phase is not review
    EXPECT_EQ(controller.phase(), Phase::stale);
    EXPECT_TRUE(controller.hasOperation());
}

TEST_F(InputRecoveryController, ACompletionSeenByARefreshIsToldOnce) {
    seedOwner();
    controller.refresh(kDevice);
    EXPECT_TRUE(controller.recoveryOutstanding());
    // Another object finishes the recovery.
    const auto other = Journal::open(dir);
    const auto ticket = other->beginRecovery(other->snapshot(), false, [] {});
    other->recover(*ticket, 1, [] {}, [](const auto&, const auto&) {});
    controller.refresh(kDevice);
    EXPECT_EQ(controller.phase(), Phase::complete);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(controller.recoveryOutstanding());
    controller.refresh(kDevice);
    EXPECT_EQ(completions, 1);
}

TEST_F(InputRecoveryController, CancelLeavesTheJournalAndTheNeedForReview) {
    seedOwner();
    controller.refresh(kDevice);
    controller.cancel();
    EXPECT_EQ(controller.phase(), Phase::idle);
    EXPECT_TRUE(controller.requiresReview());
    EXPECT_TRUE(Journal::open(dir)->snapshot().hasOwner());

    controller.refresh(kDevice);
    controller.confirm(reviewId(), true, false);
    ASSERT_EQ(controller.phase(), Phase::complete);
    controller.cancel();
    EXPECT_EQ(controller.phase(), Phase::idle);
    EXPECT_FALSE(controller.requiresReview());
}

TEST_F(InputRecoveryController, AFailingReleaseShowsAsUnavailableAndKeepsTheEntry) {
    seedOwner();
    NativeInputRecoveryController failing{[&] {
        auto hooks = io();
        hooks.release = [](const auto&, const auto&) { fail(NativeInputError::unavailable); };
        return hooks;
    }()};
    failing.refresh(kDevice);
    failing.confirm(failing.review()->id, true, false);
    EXPECT_EQ(failing.phase(), Phase::unavailable);
    EXPECT_TRUE(failing.hasOperation());
    EXPECT_EQ(Journal::open(dir)->snapshot().pending.size(), 2u);
}

}  // namespace input_recovery_tests
