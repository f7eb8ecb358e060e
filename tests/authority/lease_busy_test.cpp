// Another process holding the write lock of "leases.sqlite".
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "authority/authority_errors.h"
#include "authority/capability_lease_persistence.h"
#include "core/unique_fd.h"
#include "support/temp_home.h"

namespace vantorel::authority {
namespace {

TEST(LeaseStoreBusy, WriteFailsWithBusyAfterTheTimeout) {
    testing::TempDir temp;
    auto store = CapabilityLeasePersistence::open(temp.path() / "authority", "proj", "acct", "dev");
    const std::string file = (temp.path() / "authority" / "leases.sqlite").string();

    int lockedEnds[2];
    int releaseEnds[2];
    ASSERT_EQ(::pipe(lockedEnds), 0);
    ASSERT_EQ(::pipe(releaseEnds), 0);
    core::UniqueFd lockedRead(lockedEnds[0]), lockedWrite(lockedEnds[1]);
    core::UniqueFd releaseRead(releaseEnds[0]), releaseWrite(releaseEnds[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        lockedRead.reset();
        releaseWrite.reset();
        sqlite3* db = nullptr;
        int status = 1;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
            status = 0;
            char c = 'L';
            if (::write(lockedWrite.get(), &c, 1) != 1) status = 2;
            // Holds the lock until the parent closes its end.
            while (::read(releaseRead.get(), &c, 1) > 0) {
            }
        }
        ::_exit(status);
    }
    lockedWrite.reset();
    releaseRead.reset();
    char c = 0;
    ASSERT_EQ(::read(lockedRead.get(), &c, 1), 1) << "child could not take the write lock";

    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    try {
        store->reserveConnectionEpoch();
    } catch (const storage::DatabaseError& e) {
        code = e.resultCode();
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(code, SQLITE_BUSY);
    EXPECT_GE(waited.count(), 2'900);
    EXPECT_LT(waited.count(), 6'000);

    releaseWrite.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Once the other process let go, the store writes again.
    EXPECT_EQ(store->reserveConnectionEpoch().sequence, 1);
}

}  // namespace
}  // namespace vantorel::authority
