// Other running copies of the agent, from a fake /proc tree (processes with roots of their own, whose
// password databases name their homes) and from two real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/paths.h"
#include "platform/agent_copies.h"
#include "platform/child_process.h"
#include "support/fake_proc_tree.h"
#include "support/temp_home.h"

namespace agent_copies_tests {

namespace fs = std::filesystem;
using vantorel::platform::otherAgentCopies;
using Pids = std::vector<std::int32_t>;

// A fake /proc tree, and an authority folder of the caller's.
struct FakeProcTree : vantorel::testing::FakeProcTree {
    fs::path authority = temp.path() / "authority";
};

// The authority folder under a home, below a root folder.
fs::path authorityUnder(const fs::path& root, const std::string& home) {
    return root / fs::path(home).relative_path() / ".local/share/com.glenmarsh.vantorel/authority";
}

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
    fs::create_directories(proc.authority);
    // None of them can be told apart by its folder: each counts.
    EXPECT_EQ(otherAgentCopies(proc.root, 42, me, proc.authority), (Pids{7, 40, 45}));
}

// A copy counts when the folder it uses, as its own root and password database give it, is the
// caller's: by device and inode, not by path.
TEST(AgentCopies, OnlyCopiesThatShareTheCallersAuthorityFolderCount) {
    FakeProcTree proc;
    const unsigned me = ::getuid();
    for (const char* pid : {"50", "51", "52", "53", "54", "55"}) proc.add(pid, "/usr/bin/vantorel", me);
    // 50: the caller's folder is the one its home leads to in its root.
    const fs::path shared = proc.giveRoot("50", "/home/me", me);
    const fs::path ours = authorityUnder(shared, "/home/me");
    fs::create_directories(ours);
    // 51: another home there, with a folder of its own.
    fs::create_directories(authorityUnder(proc.giveRoot("51", "/home/other", me), "/home/other"));
    // 52: its home has no such folder.
    proc.giveRoot("52", "/home/me", me);
    // 53: its password database does not name it: the caller's path, inside its own root.
    const fs::path unnamed = proc.giveRoot("53", "/home/me", me + 1);
    fs::create_directories(unnamed / ours.relative_path());
    // 54: its home is a link to the caller's home as the caller sees it, but read inside its own
    // root it leads to a folder of its own.
    const fs::path linked = proc.giveRoot("54", "/home/me", me);
    fs::create_directories(linked / "home");
    fs::create_symlink(shared / "home" / "me", linked / "home" / "me");
    fs::create_directories(authorityUnder(linked / (shared / "home" / "me").relative_path(), "/"));
    // 55: shares the caller's root, and so its folder.
    fs::create_symlink(shared, proc.root / "55" / "root");
    EXPECT_EQ(otherAgentCopies(proc.root, 1, me, ours), (Pids{50, 55}));

    // While the caller's own folder cannot be read, every copy counts.
    EXPECT_EQ(otherAgentCopies(proc.root, 1, me, proc.temp.path() / "no-authority")->size(), 6u);
}

TEST(AgentCopies, MoreThanSixtyFourOrNoListingIsNoAnswer) {
    FakeProcTree proc;
    for (int pid = 100; pid < 164; ++pid) proc.add(std::to_string(pid), "/usr/bin/vantorel", ::getuid());
    EXPECT_EQ(otherAgentCopies(proc.root, 1, ::getuid(), proc.authority)->size(), 64u);
    proc.add("164", "/usr/bin/vantorel", ::getuid());
    EXPECT_FALSE(otherAgentCopies(proc.root, 1, ::getuid(), proc.authority));
    EXPECT_FALSE(otherAgentCopies(proc.root / "missing", 1, ::getuid(), proc.authority));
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
        const auto seen = otherAgentCopies("/proc", pids[i], ::getuid(), vantorel::core::authorityFolder());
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
