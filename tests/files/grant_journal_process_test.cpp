// The grant journal between processes: while another process holds its flock (inside its
// withCurrentEntries), opening it or changing it here, or from a third process, is busy at once;
// once the holder ends, both succeed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files_test_support.h"
#include "platform/child_process.h"
#include "support/built_program.h"

namespace vantorel::testing {
namespace {

using files::NativeFolderGrantError;
using files::NativeFolderGrantJournal;

int runProbe(const std::string& mode, const fs::path& dir) {
    platform::SpawnSpec spec;
    spec.executable = vantorel::testing::builtProgram(VT_GRANT_JOURNAL_PROBE);
    spec.arguments = {mode, dir.string()};
    const auto pid = platform::spawnProcess(spec);
    return pid ? platform::waitForExitCode(*pid) : -1;
}

TEST(GrantJournalProcesses, AHolderInAnotherProcessMakesEveryOperationBusy) {
    TempTree tree;
    const auto dir = tree.path() / "folder-grants";
    auto mine = NativeFolderGrantJournal::open(dir);
    ASSERT_TRUE(mine);
    ASSERT_EQ(runProbe("try", dir), 0);

    int input[2];
    int output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    core::UniqueFd inputRead(input[0]), inputWrite(input[1]), outputRead(output[0]), outputWrite(output[1]);
    platform::SpawnSpec spec;
    spec.executable = vantorel::testing::builtProgram(VT_GRANT_JOURNAL_PROBE);
    spec.arguments = {"hold", dir.string()};
    spec.standardInput = inputRead.get();
    spec.standardOutput = outputWrite.get();
    const auto holder = platform::spawnProcess(spec);
    ASSERT_TRUE(holder);
    inputRead.reset();
    outputWrite.reset();
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(outputRead.get(), &c, 1) == 1) said += c;
    ASSERT_EQ(said, "held\n");

    EXPECT_EQ((*mine)->reconcile({}).error(), NativeFolderGrantError::busy);
    EXPECT_EQ((*mine)->existingEntries({}).error(), NativeFolderGrantError::busy);
    EXPECT_EQ(NativeFolderGrantJournal::open(dir).error(), NativeFolderGrantError::busy);
    EXPECT_EQ(runProbe("try", dir), 10 + static_cast<int>(NativeFolderGrantError::busy));

    inputWrite.reset();  // the holder's standard input ends: it leaves its body
    EXPECT_EQ(platform::waitForExitCode(*holder), 0);
    EXPECT_TRUE((*mine)->reconcile({}));
    EXPECT_EQ(runProbe("try", dir), 0);
}

}  // namespace
}  // namespace vantorel::testing
