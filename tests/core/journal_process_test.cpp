// The journal lock and atomic replacement across real processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/journal.h"
#include "support/temp_home.h"

using namespace vantorel::core;

namespace {

TEST(JournalAcrossProcesses, SecondWriterIsAnsweredBusyWhileTheFirstHoldsTheLock) {
    vantorel::testing::TempDir dir;
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto j = LockedJournal::open(dir.path(), "shared.json");
        char c = j && (*j)->write("child") ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto second = LockedJournal::open(dir.path(), "shared.json");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), JournalError::busy);
    (void)!write(release[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    auto after = LockedJournal::open(dir.path(), "shared.json");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)->read()->value(), "child");
}

TEST(JournalAcrossProcesses, CrashBetweenTempWriteAndRenameKeepsTheOldFile) {
    vantorel::testing::TempDir dir;
    {
        auto j = LockedJournal::open(dir.path(), "state.json");
        ASSERT_TRUE(j);
        ASSERT_TRUE((*j)->write("old"));
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto j = LockedJournal::open(dir.path(), "state.json");
        LockedJournal::crashBeforeRenameForTesting(true);
        if (j) (void)(*j)->write("new");
        _exit(0);  // not reached when the crash hook fires
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 70);
    auto j = LockedJournal::open(dir.path(), "state.json");
    ASSERT_TRUE(j);  // the dead writer's lock went with it
    EXPECT_EQ((*j)->read()->value(), "old");
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".state.json.tmp-"), std::string::npos);
}

}  // namespace
