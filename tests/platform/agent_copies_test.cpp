// Other running copies of the agent, from a fake /proc tree and from two real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/agent_copies.h"
#include "platform/child_process.h"
#include "support/temp_home.h"

namespace agent_copies_tests {

namespace fs = std::filesystem;
using vantorel::platform::otherAgentCopies;
using Pids = std::vector<std::int32_t>;

// A /proc tree of fake processes.
class FakeProcTree {
public:
    FakeProcTree() : root(temp.path() / "proc") { fs::create_directories(root); }
    void add(const std::string& pid, const std::string& exe, unsigned uid, char state = 'S',
             const std::string& cmdline = std::string("vantorel\0", 9)) {
        const fs::path folder = root / pid;
        vantorel::testing::writeText(folder / "status", "Name:\tx\nState:\t" + std::string(1, state) +
                                                            " (x)\nUid:\t" + std::to_string(uid) + "\t" +
                                                            std::to_string(uid) + "\t0\t0\n");
        vantorel::testing::writeText(folder / "cmdline", cmdline);
        fs::create_symlink(exe, folder / "exe");
    }
    vantorel::testing::TempDir temp;
    fs::path root;
};

TEST(AgentCopies, OurUsersLiveCopiesOtherThanOurselvesEachOnce) {
    FakeProcTree proc;
    const unsigned me = ::getuid();
    proc.add("40", "/opt/vantorel/bin/vantorel", me);
    proc.add("0040", "/opt/vantorel/bin/vantorel", me);  // the same process listed twice
    proc.add("41", "/opt/vantorel/bin/vantorel", me + 1);  // another user's copy
    proc.add("42", "/opt/vantorel/bin/vantorel", me);      // ourselves
    proc.add("43", "/opt/vantorel/bin/vantorel", me, 'Z');
    proc.add("44", "/opt/vantorel/bin/vantorel", me, 'S', std::string("vantorel\0--vantorel-power-guardian\0", 35));
    proc.add("45", "/usr/bin/Vantorel (deleted)", me);
    proc.add("46", "/usr/bin/vantorel-helper", me);
    proc.add("7", "/usr/bin/VANTOREL", me);
    vantorel::testing::writeText(proc.root / "self" / "status", "");
    EXPECT_EQ(otherAgentCopies(proc.root, 42, me), (Pids{7, 40, 45}));
}

TEST(AgentCopies, MoreThanSixtyFourOrNoListingIsNoAnswer) {
    FakeProcTree proc;
    for (int pid = 100; pid < 164; ++pid) proc.add(std::to_string(pid), "/usr/bin/vantorel", ::getuid());
    EXPECT_EQ(otherAgentCopies(proc.root, 1, ::getuid())->size(), 64u);
    proc.add("164", "/usr/bin/vantorel", ::getuid());
    EXPECT_FALSE(otherAgentCopies(proc.root, 1, ::getuid()));
    EXPECT_FALSE(otherAgentCopies(proc.root / "missing", 1, ::getuid()));
}

TEST(AgentCopies, TwoRealCopiesSeeEachOther) {
    vantorel::testing::TempDir temp;
    const fs::path executable = temp.path() / "vantorel";
    fs::copy_file("/bin/sleep", executable);
    fs::permissions(executable, fs::perms::owner_all);
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        vantorel::platform::SpawnSpec spec;
        spec.executable = executable.string();
        spec.arguments = {"30"};
        const auto pid = vantorel::platform::spawnProcess(spec);
        ASSERT_TRUE(pid);
        pids.push_back(*pid);
    }
    // Other copies of this user may run meanwhile; these two must see each other and not themselves.
    for (int i = 0; i < 2; ++i) {
        const auto seen = otherAgentCopies("/proc", pids[i], ::getuid());
        ASSERT_TRUE(seen);
        EXPECT_TRUE(std::find(seen->begin(), seen->end(), pids[1 - i]) != seen->end());
        EXPECT_TRUE(std::find(seen->begin(), seen->end(), pids[i]) == seen->end());
    }
    for (const pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        vantorel::platform::waitForExitCode(pid);
    }
}

}  // namespace agent_copies_tests
