// The lease-bound input driver and the desktop commands' reconciliation, each against a real
// input ownership journal in a temporary folder, with a recording sink.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "input/native_human_desktop.h"
#include "input/native_human_input_driver.h"
#include "input/native_input_ownership_journal.h"
#include "input/native_input_sink.h"
#include "ownership_test_support.h"
#include "support/temp_home.h"

namespace human_input_driver_tests {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::input;
using Journal = NativeInputOwnershipJournal;
using vantorel::testing::readText;
using vantorel::testing::ownership::outcomeOf;
using vantorel::testing::ownership::seed;

const std::string kRuntime = "9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E";
// Desktop command ids (UUIDs, as the journal keeps them).
const std::string kDesk1 = "D0000000-0000-4000-8000-000000000001";
const std::string kDesk2 = "D0000000-0000-4000-8000-000000000002";

NativeHumanInputReference reference(std::string controller = "11111111-2222-4333-8444-555555555555") {
    return {"1:epoch", std::move(controller), "66666666-7777-4888-9999-aaaaaaaaaaaa", "claim-1", 1, "holder-1",
            "dev-1", std::string(43, 'h')};
}

const NativeInputRelease kA = NativeInputRelease::ofKey(0);
const NativeInputRelease kB = NativeInputRelease::ofKey(11);
const NativeInputRelease kC = NativeInputRelease::ofButton("left", NativeInputPoint{10, 20});

class HumanInputDriverTest : public ::testing::Test {
protected:
    NativeHumanInputDriver::Sink sink() {
        NativeHumanInputDriver::Sink s;
        s.check = [this] {
            if (!canPost) throw NativeInputFailure(NativeInputError::unavailable);
        };
        s.physicalDown = [this](const NativeInputRelease& r) { return r.identity() == heldByHand; };
        s.post = [this](const NativeInputEffect& effect, const NativeInputOwner& owner) {
            const auto& cleanup = std::get<NativeInputEffect::Cleanup>(effect.value);
            posted.push_back(cleanup.release.identity());
            postedFor.push_back(owner);
        };
        return s;
    }
    std::unique_ptr<NativeHumanInputDriver> driver(const std::shared_ptr<Journal>& journal) {
        return std::make_unique<NativeHumanInputDriver>(
            journal, sink(), [this](const NativeInputOwner&) { return mayClear; }, kRuntime);
    }
    // A journal as an earlier bind and presses left it.
    std::shared_ptr<Journal> seeded(const std::vector<NativeInputRelease>& pending,
                                    const std::vector<std::string>& desktop = {}) {
        NativeInputSnapshot s;
        s.owner = NativeInputOwner{kRuntime, reference().controllerId, reference().peerId, "claim-1", "1:epoch",
                                   "holder-1", "dev-1"};
        s.pending = pending;
        s.desktop = desktop;
        seed(dir, *encodeSnapshot(s));
        return Journal::open(dir);
    }
    std::string fileText() const { return readText(dir / "input-ownership.json"); }
    ino_t fileInode() const {
        struct stat st {};
        ::stat((dir / "input-ownership.json").c_str(), &st);
        return st.st_ino;
    }

    vantorel::testing::TempDir temp;
    fs::path dir = temp.path() / "authority";
    bool canPost = true;
    bool mayClear = true;
    std::string heldByHand;
    std::vector<std::string> posted;
    std::vector<NativeInputOwner> postedFor;
};

TEST_F(HumanInputDriverTest, ARepeatedBindOrOneOfAnotherRevisionTouchesNothing) {
    const auto journal = Journal::open(dir);
    auto d = driver(journal);
    d->bind(reference());
    ASSERT_TRUE(d->owner());
    EXPECT_EQ(journal->snapshot().owner, d->owner());
    const auto text = fileText();
    const auto inode = fileInode();
    d->bind(reference());
    auto revised = reference();
    revised.revision = 9;
    revised.channelTokenHash = std::string(43, 'x');
    d->bind(revised);
    EXPECT_EQ(fileInode(), inode) << "no save";
    EXPECT_EQ(fileText(), text);

    // Another peer's withdrawal is refused; nothing bound: no effect.
    auto otherPeer = reference();
    otherPeer.peerId = "77777777-7777-4888-9999-aaaaaaaaaaaa";
    EXPECT_EQ(outcomeOf([&] { d->withdraw(otherPeer); }), "ownership");
    d->withdraw(reference());
    EXPECT_FALSE(d->owner());
    EXPECT_FALSE(journal->snapshot().owner);
    EXPECT_EQ(outcomeOf([&] { d->withdraw(reference()); }), "ok");

    // A bind of another controller withdraws the first owner before admitting the new one.
    d->bind(reference());
    d->bind(reference("22222222-2222-4333-8444-555555555555"));
    EXPECT_EQ(journal->snapshot().owner->controller, "22222222-2222-4333-8444-555555555555");
}

TEST_F(HumanInputDriverTest, ReleasesNewestFirstAndStopsAtAKeyHeldByHand) {
    const auto journal = seeded({kA, kB, kC});
    auto d = driver(journal);
    d->bind(reference());  // the owner the journal records already
    heldByHand = kB.identity();
    EXPECT_EQ(outcomeOf([&] { d->withdraw(reference()); }), "physicalKeyHeld");
    EXPECT_EQ(posted, std::vector<std::string>{kC.identity()});
    EXPECT_EQ(postedFor.at(0), *d->owner());
    EXPECT_EQ(journal->snapshot().pending, (std::vector<NativeInputRelease>{kA, kB}));
    EXPECT_TRUE(d->withdrawing());
    EXPECT_TRUE(journal->snapshot().owner);

    // Once the key is let go the next withdrawal finishes: B, then A, then the owner goes.
    heldByHand.clear();
    d->disconnect();
    EXPECT_EQ(posted, (std::vector<std::string>{kC.identity(), kB.identity(), kA.identity()}));
    EXPECT_FALSE(d->owner());
    EXPECT_FALSE(d->withdrawing());
    const auto after = journal->snapshot();
    EXPECT_TRUE(after.pending.empty());
    EXPECT_FALSE(after.owner);
}

TEST_F(HumanInputDriverTest, ASinkThatCannotPostOrAWithdrawalNotYetAllowedKeepsTheOwner) {
    const auto journal = seeded({kA});
    auto d = driver(journal);
    d->bind(reference());
    canPost = false;
    EXPECT_EQ(outcomeOf([&] { d->disconnect(); }), "unavailable");
    EXPECT_EQ(journal->snapshot().pending.size(), 1u);
    canPost = true;
    mayClear = false;
    EXPECT_EQ(outcomeOf([&] { d->disconnect(); }), "unavailable");
    EXPECT_TRUE(journal->snapshot().pending.empty()) << "released all the same";
    EXPECT_TRUE(journal->snapshot().owner);
    EXPECT_TRUE(d->withdrawing());
    // A bind of anyone retries the withdrawal first.
    EXPECT_EQ(outcomeOf([&] { d->bind(reference("22222222-2222-4333-8444-555555555555")); }), "unavailable");
    mayClear = true;
    d->bind(reference("22222222-2222-4333-8444-555555555555"));
    EXPECT_EQ(d->owner()->controller, "22222222-2222-4333-8444-555555555555");
}

TEST_F(HumanInputDriverTest, LocalRecoveryIsAcknowledgedOnlyOnAnEmptyJournal) {
    const auto journal = seeded({}, {kDesk1});
    auto d = driver(journal);
    d->bind(reference());
    EXPECT_EQ(outcomeOf([&] { d->acknowledgeLocalRecovery(); }), "ownership");
    EXPECT_TRUE(d->owner());
    seed(dir, *encodeSnapshot(NativeInputSnapshot{}));
    d->acknowledgeLocalRecovery();
    EXPECT_FALSE(d->owner());
    EXPECT_FALSE(d->withdrawing());
}

// ---- the desktop commands' reconciliation ----

TEST_F(HumanInputDriverTest, ReconciliationSettlesEntriesWhoseTicketTheJournalNoLongerLists) {
    NativeHumanDesktopController controller({});
    controller.reconcileAfterRecovery();  // nothing to settle
    EXPECT_EQ(controller.entryCount(), 0u);

    const auto journal = seeded({}, {kDesk1, kDesk2});
    const NativeInputOwner owner = *journal->snapshot().owner;
    int settled1 = 0, settled2 = 0, cancelled1 = 0, untracked = 0;
    NativeHumanPeerContext context{reference(), "attempt-1"};
    controller.addEntryForTesting(context, "focusWindow", "r-1", [&] { ++settled1; },
                                  Journal::DesktopTicket{kDesk1, journal, owner}, [&] { ++cancelled1; });
    auto otherOwner = owner;
    otherOwner.holder = "holder-2";
    controller.addEntryForTesting(context, "openApp", "r-2", [&] { ++settled2; },
                                  Journal::DesktopTicket{kDesk2, journal, otherOwner}, nullptr);
    controller.addEntryForTesting(context, "focusApp", "r-3", [&] { ++untracked; }, std::nullopt, nullptr);

    // The first is listed for its owner: it stays; the second's owner differs in one field: settled.
    controller.reconcileAfterRecovery();
    EXPECT_EQ(settled1, 0);
    EXPECT_EQ(settled2, 1);
    EXPECT_EQ(untracked, 0);
    EXPECT_EQ(controller.entryCount(), 2u);

    // A journal held by another holder leaves the entry for a later run.
    NativeInputSnapshot without = journal->snapshot();
    without.desktop = {kDesk2};
    seed(dir, *encodeSnapshot(without));
    const auto holder = Journal::open(dir);
    holder->withOwner(owner, [&](const auto&) { controller.reconcileAfterRecovery(); });
    EXPECT_EQ(settled1, 0);
    controller.reconcileAfterRecovery();
    EXPECT_EQ(settled1, 1);
    EXPECT_EQ(cancelled1, 1);
    controller.reconcileAfterRecovery();
    EXPECT_EQ(settled1, 1) << "settled once";
    EXPECT_EQ(controller.entryCount(), 1u) << "an entry without a ticket is never settled here";
}

}  // namespace human_input_driver_tests
