// The input ownership journal between processes: a process killed at each step of a save leaves a
// journal that loads as the old or the new content, and a lock held by another process makes the
// recovery wait without losing its place.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/clock.h"
#include "input/native_input_ownership_journal.h"
#include "input/native_input_recovery.h"
#include "ownership_test_support.h"
#include "platform/child_process.h"
#include "support/kill_probe.h"
#include "support/temp_home.h"
#include "support/built_program.h"

namespace ownership_process_tests {

namespace fs = std::filesystem;
using namespace vantorel::input;
using Journal = NativeInputOwnershipJournal;
using Phase = NativeInputRecoveryController::Phase;
using vantorel::testing::ownership::owner;

const char* const kProbe = vantorel::testing::builtProgram(VT_OWNERSHIP_PROBE);

TEST(InputOwnershipCrash, AKillAtEachSaveStepLeavesTheOldOrTheNewJournal) {
    const struct {
        const char* step;
        bool renamed;
    } steps[] = {{"temp created", false}, {"written", false}, {"synced", false}, {"renamed", true},
                 {"folder synced", true}};
    for (const auto& s : steps) {
        vantorel::testing::TempDir temp;
        const fs::path dir = temp.path() / "authority";
        Journal::open(dir);
        const auto probe = vantorel::testing::killAfterLine(kProbe, {"crash", dir.string(), s.step}, s.step);
        ASSERT_EQ(probe.said, std::string(s.step) + "\n");
        EXPECT_EQ(probe.exitCode, 128 + SIGKILL) << s.step;
        const auto after = Journal::open(dir)->snapshot();
        EXPECT_EQ(after.owner.has_value(), s.renamed) << s.step;
        if (s.renamed) {
            EXPECT_EQ(*after.owner, owner()) << s.step;
        }
    }
}

// A process holding the journal's lock until it is killed.
class Holder {
public:
    explicit Holder(const fs::path& dir) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        vantorel::core::UniqueFd readEnd(fds[0]);
        vantorel::core::UniqueFd writeEnd(fds[1]);
        vantorel::platform::SpawnSpec spec;
        spec.executable = kProbe;
        spec.arguments = {"hold", dir.string()};
        spec.standardOutput = writeEnd.get();
        const auto pid = vantorel::platform::spawnProcess(spec);
        writeEnd = vantorel::core::UniqueFd();
        if (!pid) return;
        pid_ = *pid;
        char c = 0;
        while (said_.find('\n') == std::string::npos && ::read(readEnd.get(), &c, 1) == 1) said_ += c;
    }
    ~Holder() { stop(); }
    bool holding() const { return said_ == "held\n"; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        vantorel::platform::waitForExitCode(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string said_;
};

TEST(InputOwnershipLockedElsewhere, TheReleaseWaitsAsUnavailableAndResumeFinishes) {
    vantorel::testing::TempDir temp;
    const fs::path dir = temp.path() / "authority";
    NativeInputSnapshot seeded;
    seeded.owner = owner();
    seeded.pending = {NativeInputRelease::ofKey(4)};
    vantorel::testing::ownership::seed(dir, *encodeSnapshot(seeded));

    vantorel::core::ManualClock clock;
    std::unique_ptr<Holder> holder;
    std::vector<std::string> released;
    NativeInputRecoveryIO io;
    io.existingJournal = [&] { return Journal::existing(dir); };
    io.otherInstances = [] { return std::vector<std::int32_t>{}; };
    io.physicalDown = [](const auto&) { return false; };
    io.release = [&](const NativeInputRelease& r, const auto&) { released.push_back(r.identity()); };
    // Another process takes the lock right after the ticket was issued.
    io.withdrawLocal = [&] { holder = std::make_unique<Holder>(dir); };
    io.contextCurrent = [](const std::string&) { return true; };
    io.wall = [&] { return clock.wallMillis(); };
    io.uptime = [&] { return clock.uptimeMillis() / 1000.0; };
    io.didComplete = [] {};
    io.readyForCleanup = [] { return true; };
    NativeInputRecoveryController controller(io);

    controller.refresh("dev-1");
    ASSERT_EQ(controller.phase(), Phase::review);
    controller.confirm(controller.review()->id, true, false);
    ASSERT_TRUE(holder && holder->holding());
    EXPECT_EQ(controller.phase(), Phase::unavailable);
    EXPECT_TRUE(controller.hasOperation());
    EXPECT_TRUE(released.empty());

    holder->stop();
    clock.advance(1000);
    controller.resume();
    EXPECT_EQ(controller.phase(), Phase::complete);
    EXPECT_EQ(released, (std::vector<std::string>{"key:4"}));
    EXPECT_FALSE(Journal::open(dir)->snapshot().hasOwner());
}

TEST(InputOwnershipCrash, AKilledDriverLeavesAPostedReleaseRecordedForRecovery) {
    vantorel::testing::TempDir temp;
    const auto dir = temp.path() / "authority";
    NativeInputSnapshot seeded;
    seeded.owner = owner();
    seeded.pending = {NativeInputRelease::ofKey(0), NativeInputRelease::ofKey(11)};
    vantorel::testing::ownership::seed(dir, *encodeSnapshot(seeded));
    // Killed after posting the newest release and before striking it.
    const auto probe = vantorel::testing::killAfterLine(kProbe, {"drain", dir.string()}, "posted");
    ASSERT_EQ(probe.said, "posted\n");
    const auto after = Journal::open(dir)->snapshot();
    EXPECT_EQ(after.pending, seeded.pending) << "both still recorded: recovery releases them again";
    EXPECT_EQ(after.owner, seeded.owner);
}

}  // namespace ownership_process_tests
