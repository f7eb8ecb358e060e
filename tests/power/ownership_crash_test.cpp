// A process killed with SIGKILL between a transition's journal write and its effect leaves a
// journal that the next opening loads by every rule, with nothing lost, and whose owner the next
// process can take away and recover.
#include <gtest/gtest.h>

#include "support/kill_probe.h"
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "authority/native_power_reservation.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "platform/child_process.h"
#include "power/ownership/native_power_ownership_journal.h"
#include "storage/sqlite_database.h"
#include "support/temp_home.h"
#include "support/built_program.h"

namespace ownership_crash_tests {

using namespace vantorel;
using power::NativePowerOwnerRecord;
using power::NativePowerOwnershipJournal;

// Runs the probe until it reports its journal write, then kills it.
void killAfterWrite(const std::string& folder, const std::string& scenario) {
    const auto probe = vantorel::testing::killAfterLine(vantorel::testing::builtProgram(VT_OWNERSHIP_CRASH_PROBE), {folder, scenario}, "ready");
    ASSERT_EQ(probe.said, "ready\n");
    EXPECT_EQ(probe.exitCode, 128 + SIGKILL);
}

int64_t rowsOf(NativePowerOwnershipJournal& journal, const char* table) {
    return journal.database().queryOne(std::string("SELECT count(*) AS n FROM ") + table)->integer("n");
}

TEST(OwnershipCrashTest, aClaimThatRevokedTheCloudOwnerSurvivesTheKillWithNothingLost) {
    vantorel::testing::TempDir temp;
    const std::string folder = (temp.path() / "authority").string();
    killAfterWrite(folder, "revoke");

    auto journal = NativePowerOwnershipJournal::open(folder);
    const auto head = journal->snapshot();
    EXPECT_EQ(head.generation, 2);
    ASSERT_TRUE(head.owner);
    EXPECT_EQ(head.owner->kind, NativePowerOwnerRecord::Kind::native);
    EXPECT_EQ(head.owner->state, NativePowerOwnerRecord::State::revoked);
    ASSERT_TRUE(head.humanRequest);
    EXPECT_EQ(head.humanRequest->createdAt, 1'780'000'001'000);
    EXPECT_EQ(rowsOf(*journal, "power_owners"), 1);
    EXPECT_EQ(rowsOf(*journal, "power_human_requests"), 1);

    // The dead process's lock is gone; recovery takes over and frees the head.
    auto reservation = authority::NativePowerReservation::make(folder, "device-A");
    auto ticket = journal->beginRecovery(head, core::uuidUpper(), "device-A", 1'780'000'002'000, 3602.5);
    journal->finishRecovery(*ticket, *reservation, [] { return true; });
    EXPECT_EQ(journal->snapshot(), (power::NativePowerOwnershipSnapshot{4, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(OwnershipCrashTest, aKillInsideAFencedEffectLeavesTheOwnerAsCommittedForRecoveryToRevoke) {
    vantorel::testing::TempDir temp;
    const std::string folder = (temp.path() / "authority").string();
    killAfterWrite(folder, "fenced");

    // The scope's transaction never committed: the head is the acquired owner, as written before.
    auto journal = NativePowerOwnershipJournal::open(folder);
    const auto head = journal->snapshot();
    EXPECT_EQ(head.generation, 1);
    ASSERT_TRUE(head.owner);
    EXPECT_EQ(head.owner->state, NativePowerOwnerRecord::State::active);
    auto ticket = journal->beginRecovery(head, core::uuidUpper(), "device-A", 1'780'000'002'000, 3602.5);
    const auto revoked = journal->snapshot();
    EXPECT_EQ(revoked.owner->state, NativePowerOwnerRecord::State::revoked);
    EXPECT_EQ(revoked.generation, 2);
    EXPECT_EQ(NativePowerOwnershipJournal::open(folder)->snapshot(), revoked);
}

}  // namespace ownership_crash_tests
