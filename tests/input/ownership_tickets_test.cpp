// The journal's operations: admitting an owner, work under an access, reserving and settling a
// typed desktop operation, and the two-step recovery, each against the file as it stands.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "input/native_input_ownership_journal.h"
#include "ownership_test_support.h"
#include "support/temp_home.h"

namespace ownership_tickets_tests {

namespace fs = std::filesystem;
using namespace vantorel::input;
using Journal = NativeInputOwnershipJournal;
using vantorel::testing::readText;
using vantorel::testing::ownership::binding;
using vantorel::testing::ownership::kOwnerJson;
using vantorel::testing::ownership::outcomeOf;
using vantorel::testing::ownership::owner;
using vantorel::testing::ownership::seed;

const std::string kRuntime = "40000000-0000-4000-8000-000000000000";

std::string uuid(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return id;
}

class InputOwnershipTickets : public ::testing::Test {
protected:
    // A journal as a killed run leaves it: the owner with these held keys and desktop commands.
    std::shared_ptr<Journal> seeded(const std::vector<NativeInputRelease>& pending,
                                    const std::vector<std::string>& desktop = {},
                                    const std::vector<NativeDesktopAcknowledgement>& acknowledged = {}) {
        NativeInputSnapshot s;
        s.owner = owner();
        s.pending = pending;
        s.desktop = desktop;
        s.desktopAcknowledged = acknowledged;
        seed(dir, *encodeSnapshot(s));
        return Journal::open(dir);
    }
    std::string fileText() const { return readText(dir / "input-ownership.json"); }

    vantorel::testing::TempDir temp;
    fs::path dir = temp.path() / "authority";
};

TEST_F(InputOwnershipTickets, AdmitRecordsOneOwnerAndRefusesAnother) {
    const auto journal = Journal::open(dir);
    NativeInputOwner broken = owner();
    broken.claim.clear();
    const std::string before = fileText();
    EXPECT_EQ(outcomeOf([&] { journal->admit(broken); }), "invalid");
    EXPECT_EQ(fileText(), before);

    journal->admit(owner());
    EXPECT_EQ(journal->snapshot().owner, owner());
    EXPECT_EQ(outcomeOf([&] { journal->admit(owner()); }), "ok");
    EXPECT_EQ(outcomeOf([&] { journal->admit(owner("AAAAAAAA-0000-4000-8000-000000000000")); }), "ownership");
    // No operation may be reserved while a human owner is recorded.
    EXPECT_EQ(outcomeOf([&] { journal->reserveOperation(binding(), kRuntime); }), "ownership");
}

TEST_F(InputOwnershipTickets, AnAccessWorksForItsOwnerOnlyInsideTheBodyAndOnItsThread) {
    const auto journal = seeded({NativeInputRelease::ofKey(4), NativeInputRelease::ofButton("left", {10, 20})},
                                {uuid(1)});
    bool ran = false;
    EXPECT_EQ(outcomeOf([&] { journal->withOwner(owner("AAAAAAAA-0000-4000-8000-000000000000"), [&](const auto&) { ran = true; }); }),
              "ownership");
    EXPECT_FALSE(ran);

    std::shared_ptr<Journal::Access> kept;
    journal->withOwner(owner(), [&](const std::shared_ptr<Journal::Access>& access) {
        kept = access;
        EXPECT_EQ(outcomeOf([&] { access->clear(); }), "ownership");  // a release is pending
        // Another thread may not use it while the body runs.
        std::string fromThread;
        std::thread([&] { fromThread = outcomeOf([&] { access->remove(NativeInputRelease::ofKey(4)); }); }).join();
        EXPECT_EQ(fromThread, "ownership");
        // Removal matches by identity: the recorded point need not be the one given.
        access->remove(NativeInputRelease::ofButton("left", {99, 99}));
        EXPECT_EQ(outcomeOf([&] { access->remove(NativeInputRelease::ofKey(5)); }), "ownership");
        access->remove(NativeInputRelease::ofKey(4));
        EXPECT_TRUE(access->state().pending.empty());
        EXPECT_EQ(outcomeOf([&] { access->clear(); }), "desktopPending");  // a desktop command is outstanding
    });
    EXPECT_FALSE(kept->active());
    EXPECT_EQ(outcomeOf([&] { kept->clear(); }), "ownership");
    EXPECT_EQ(outcomeOf([&] { kept->desktopTicket(uuid(2)); }), "ownership");
    EXPECT_TRUE(journal->snapshot().pending.empty());

    // Once nothing is outstanding, the owner lets go.
    const auto free = seeded({NativeInputRelease::ofKey(7)});
    free->withOwner(owner(), [](const auto& access) {
        access->remove(NativeInputRelease::ofKey(7));
        access->clear();
    });
    EXPECT_FALSE(free->snapshot().owner);
}

TEST_F(InputOwnershipTickets, AnOperationIsReservedHeldAndSettledOnce) {
    const auto journal = Journal::open(dir);
    EXPECT_EQ(outcomeOf([&] { journal->reserveOperation(binding("keep-awake:set"), kRuntime); }), "invalid");
    EXPECT_EQ(outcomeOf([&] { journal->reserveOperation(binding("bogus"), kRuntime); }), "invalidBinding");
    EXPECT_EQ(outcomeOf([&] { journal->reserveOperation(binding(), "not-a-uuid"); }), "invalid");

    const auto ticket = journal->reserveOperation(binding(), kRuntime);
    EXPECT_EQ(outcomeOf([&] { journal->reserveOperation(binding("screen:lock"), kRuntime); }), "ownership");
    EXPECT_EQ(outcomeOf([&] { journal->admit(owner()); }), "ownership");
    // The effect runs while both locks are held: nobody else gets in.
    const auto other = Journal::open(dir);
    const int answer = ticket->withHeld([&] {
        EXPECT_EQ(outcomeOf([&] { other->snapshot(); }), "busy");
        return 42;
    });
    EXPECT_EQ(answer, 42);
    EXPECT_TRUE(ticket->settle());
    EXPECT_FALSE(ticket->settle());
    EXPECT_FALSE(journal->snapshot().hasOwner());
    EXPECT_EQ(outcomeOf([&] { ticket->withHeld([] {}); }), "ownership");
}

TEST_F(InputOwnershipTickets, AnOperationSettledDuringARecoveryIsClearedWithoutAcknowledgement) {
    const auto journal = Journal::open(dir);
    const auto ticket = journal->reserveOperation(binding(), kRuntime);
    const auto recovery = journal->beginRecovery(journal->snapshot(), false, [] {});
    EXPECT_EQ(outcomeOf([&] { ticket->withHeld([] {}); }), "ownership");
    EXPECT_TRUE(ticket->settle());
    const auto during = journal->snapshot();
    EXPECT_TRUE(during.operation);
    EXPECT_FALSE(during.operationPending);
    journal->recover(*recovery, std::nullopt, [] {}, [](const auto&, const auto&) {});
    const auto after = journal->snapshot();
    EXPECT_FALSE(after.hasOwner());
    EXPECT_TRUE(after.desktopAcknowledged.empty());
    EXPECT_FALSE(ticket->settle());
}

TEST_F(InputOwnershipTickets, ARecoveryMustMatchTheFileAndItsOwnJournalObject) {
    const auto journal = seeded({NativeInputRelease::ofKey(1), NativeInputRelease::ofKey(2)});
    const auto expected = journal->snapshot();
    EXPECT_EQ(outcomeOf([&] { Journal::open(temp.path() / "free")->beginRecovery(NativeInputSnapshot{}, false, [] {}); }),
              "ownership");
    // A key released meanwhile: the review no longer matches.
    journal->withOwner(owner(), [](const auto& access) { access->remove(NativeInputRelease::ofKey(2)); });
    EXPECT_EQ(outcomeOf([&] { journal->beginRecovery(expected, false, [] {}); }), "ownership");

    const auto ticket = journal->beginRecovery(journal->snapshot(), false, [] {});
    const auto second = Journal::open(dir);
    EXPECT_EQ(outcomeOf([&] { second->recover(*ticket, 1, [] {}, [](const auto&, const auto&) {}); }), "ownership");
    // A check that throws stops the start; its error passes through.
    EXPECT_EQ(outcomeOf([&] {
                  journal->beginRecovery(journal->snapshot(), false, [] { fail(NativeInputError::busy); });
              }),
              "busy");
}

TEST_F(InputOwnershipTickets, RecoverReleasesLastFirstSavesEachStepAndResumesWithTheSameTicket) {
    const auto journal =
        seeded({NativeInputRelease::ofKey(1), NativeInputRelease::ofKey(2), NativeInputRelease::ofKey(3)});
    const auto ticket = journal->beginRecovery(journal->snapshot(), false, [] {});
    std::vector<int> released;
    int checks = 0;
    const auto release = [&](const NativeInputRelease& r, const NativeInputOwner& o) {
        EXPECT_EQ(o, owner());
        if (*r.key == 2 && released.size() == 1) throw NativeInputFailure(NativeInputError::unavailable);
        released.push_back(*r.key);
    };
    EXPECT_EQ(outcomeOf([&] { journal->recover(*ticket, 1, [&] { ++checks; }, release); }), "unavailable");
    EXPECT_EQ(released, (std::vector<int>{3}));
    EXPECT_EQ(checks, 3);  // once before, then before each release
    EXPECT_EQ(journal->snapshot().pending,
              (std::vector<NativeInputRelease>{NativeInputRelease::ofKey(1), NativeInputRelease::ofKey(2)}));
    EXPECT_EQ(ticket->expected(), journal->snapshot());

    released.push_back(0);  // lets key 2 go through on the retry
    journal->recover(*ticket, 1, [] {}, release);
    EXPECT_EQ(released, (std::vector<int>{3, 0, 2, 1}));
    const auto after = journal->snapshot();
    EXPECT_FALSE(after.hasOwner());
    EXPECT_FALSE(after.recovery);
    EXPECT_EQ(ticket->expected(), after);
}

TEST_F(InputOwnershipTickets, DesktopWorkNeedsTheAcknowledgementAndItsTime) {
    const auto journal = seeded({NativeInputRelease::ofKey(4)}, {uuid(1), uuid(2)});
    const auto refused = journal->beginRecovery(journal->snapshot(), false, [] {});
    int releases = 0;
    const auto count = [&](const auto&, const auto&) { ++releases; };
    EXPECT_EQ(outcomeOf([&] { journal->recover(*refused, 1'780'000'000'000, [] {}, count); }), "desktopPending");
    EXPECT_EQ(releases, 1);  // held input is released first
    auto s = journal->snapshot();
    EXPECT_TRUE(s.owner);
    EXPECT_EQ(s.desktop.size(), 2u);
    EXPECT_TRUE(s.pending.empty());

    const auto agreed = journal->beginRecovery(s, true, [] {});
    EXPECT_EQ(outcomeOf([&] { journal->recover(*agreed, std::nullopt, [] {}, count); }), "invalid");
    EXPECT_EQ(outcomeOf([&] { journal->recover(*agreed, 0, [] {}, count); }), "invalid");
    journal->recover(*agreed, 1'780'000'000'000, [] {}, count);
    s = journal->snapshot();
    EXPECT_FALSE(s.hasOwner());
    ASSERT_EQ(s.desktopAcknowledged.size(), 2u);
    EXPECT_EQ(s.desktopAcknowledged[0], (NativeDesktopAcknowledgement{uuid(1), owner().runtime, 1'780'000'000'000}));
}

TEST_F(InputOwnershipTickets, ACompletedRecoveryKeepsTheLatestSixtyFourAcknowledgements) {
    std::vector<NativeDesktopAcknowledgement> earlier;
    for (int i = 0; i < 60; ++i) earlier.push_back({uuid(100 + i), kRuntime, 1000 + i});
    std::vector<std::string> desktop;
    for (int i = 0; i < 10; ++i) desktop.push_back(uuid(500 + i));
    const auto journal = seeded({}, desktop, earlier);
    const auto ticket = journal->beginRecovery(journal->snapshot(), true, [] {});
    journal->recover(*ticket, 5000, [] {}, [](const auto&, const auto&) {});
    const auto s = journal->snapshot();
    ASSERT_EQ(s.desktopAcknowledged.size(), 64u);
    EXPECT_EQ(s.desktopAcknowledged.front().id, uuid(106));  // the six oldest went
    EXPECT_EQ(s.desktopAcknowledged.back(), (NativeDesktopAcknowledgement{uuid(509), owner().runtime, 5000}));
    EXPECT_TRUE(s.desktop.empty());
    EXPECT_FALSE(s.owner || s.operation || s.recovery);
}

TEST_F(InputOwnershipTickets, ARecoveryCutShortIsTakenUpByANewTicketAndTheOldOneGoesStale) {
    const auto journal = seeded({NativeInputRelease::ofKey(4)});
    const auto first = journal->beginRecovery(journal->snapshot(), false, [] {});
    EXPECT_EQ(outcomeOf([&] { journal->withOwner(owner(), [](const auto&) {}); }), "ownership");
    EXPECT_EQ(outcomeOf([&] { journal->admit(owner()); }), "ownership");
    // The process stopped here; the next one starts again from what the file says.
    const auto reopened = Journal::open(dir);
    const auto second = reopened->beginRecovery(reopened->snapshot(), false, [] {});
    EXPECT_NE(second->expected().recovery, first->expected().recovery);
    EXPECT_EQ(outcomeOf([&] { journal->recover(*first, 1, [] {}, [](const auto&, const auto&) {}); }), "ownership");
    reopened->recover(*second, 1, [] {}, [](const auto&, const auto&) {});
    EXPECT_FALSE(reopened->snapshot().hasOwner());
}

}  // namespace ownership_tickets_tests
