// This user's processes from /proc: fake trees (stat, io, owner, uptime) and real child processes,
// and the process counters a supervised application's evidence is built from.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <filesystem>

#include "platform/child_process.h"
#include "platform/process_table.h"
#include "support/fake_proc_tree.h"
#include "supervision_fixture.h"

namespace proc_process_table_tests {

namespace fs = std::filesystem;
using namespace vantorel;

using FakeProc = vantorel::testing::FakeProcTree;

TEST(ProcProcessTable, ReadsThisUsersProcessesFromAFakeTree) {
    FakeProc proc;
    proc.process(10, "editor", 1, 150, 50, 1000);
    proc.io(10, 111, 222, 4096, 8192);
    proc.process(11, "weird) (name", 10, 1, 0, 1200);  // the name holds ") ("
    proc.process(12, "zombie", 10, 5, 5, 1100, 'Z');
    proc.process(13, "gone io", 10, 0, 0, 1300);           // no io file: counters 0
    vantorel::testing::writeText(proc.root / "self" / "stat", "");  // not a process folder
    vantorel::testing::writeText(proc.root / "0013" / "stat", "");   // not a canonical one either
    platform::ProcProcessTable table(proc.root.string(), ::getuid(), 100);

    const auto reading = table.read();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->readAtNs, 100'000'000'000u);
    ASSERT_EQ(reading->processes.size(), 3u);
    const auto& editor = reading->processes[0];
    EXPECT_EQ(editor.pid, 10);
    EXPECT_EQ(editor.ppid, 1);
    EXPECT_EQ(editor.name, "editor");
    EXPECT_EQ(editor.cpuTimeNs, 2'000'000'000u) << "200 ticks at 100 a second";
    EXPECT_EQ(editor.startTimeNs, 10'000'000'000u);
    EXPECT_EQ(editor.storageBytesRead, 4096u);
    EXPECT_EQ(editor.storageBytesWritten, 8192u);
    EXPECT_EQ(reading->processes[1].name, "weird) (name");
    EXPECT_EQ(reading->processes[1].ppid, 10);
    EXPECT_EQ(reading->processes[2].storageBytesRead, 0u);

    const auto counters = table.transferCounters();
    ASSERT_TRUE(counters);
    ASSERT_EQ(counters->count(10), 1u);
    EXPECT_EQ(counters->at(10).received, 111u);
    EXPECT_EQ(counters->at(10).sent, 222u);
    EXPECT_EQ(counters->at(10).startTimeNs, 10'000'000'000u);
    EXPECT_EQ(counters->count(13), 0u);

    const auto missing = platform::ProcProcessTable((proc.root / "missing").string(), ::getuid(), 100).read();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
}

TEST(ProcProcessTable, AnotherUsersProcessesNeverAppear) {
    FakeProc proc;
    proc.process(10, "mine", 1, 1, 1, 1);
    proc.process(20, "theirs", 1, 1, 1, 1);
    proc.io(20, 1, 1, 1, 1);
    const unsigned other = ::getuid() + 4242;
    if (::geteuid() == 0) {
        // As root the tree can hold a folder of another owner, as /proc does.
        ASSERT_EQ(::chown((proc.root / "20").c_str(), other, other), 0);
        platform::ProcProcessTable table(proc.root.string(), ::getuid(), 100);
        ASSERT_EQ(table.read()->processes.size(), 1u);
        EXPECT_EQ(table.read()->processes[0].pid, 10);
        EXPECT_EQ(table.transferCounters()->count(20), 0u);
    }
    // Seen as another user, none of ours is listed.
    EXPECT_TRUE(platform::ProcProcessTable(proc.root.string(), other + 1, 100).read()->processes.empty());
}

TEST(ProcProcessTable, RealChildrenBusyAndExiting) {
    auto table = platform::ProcProcessTable::system();
    auto busy = platform::spawnProcess({"/bin/sh", {"-c", "while :; do :; done"}, {}});
    auto brief = platform::spawnProcess({"/bin/true", {}, {}});
    ASSERT_TRUE(busy && brief);
    platform::waitForExitCode(*brief);

    // Until the busy child has used some CPU time (it spins from the start).
    QElapsedTimer timer;
    timer.start();
    std::optional<platform::ProcessRecord> child;
    while (timer.elapsed() < 5000) {
        const auto reading = table.read();
        ASSERT_TRUE(reading);
        child.reset();
        for (const auto& p : reading->processes) {
            EXPECT_NE(p.pid, *brief) << "an ended process is not listed";
            if (p.pid == *busy) child = p;
        }
        if (child && child->cpuTimeNs > 0) break;
    }
    ASSERT_TRUE(child);
    EXPECT_EQ(child->ppid, ::getpid());
    EXPECT_EQ(child->name, "sh");
    EXPECT_GT(child->cpuTimeNs, 0u);
    ASSERT_TRUE(child->startTimeNs);
    const auto reading = table.read();
    ASSERT_TRUE(reading->readAtNs);
    EXPECT_GE(*reading->readAtNs, *child->startTimeNs) << "start times and the reading share one clock";
    for (const auto& p : reading->processes) {
        struct stat info {};
        if (::stat(("/proc/" + std::to_string(p.pid)).c_str(), &info) == 0) {
            EXPECT_EQ(info.st_uid, ::getuid());
        }
    }

    ::kill(*busy, SIGKILL);
    platform::waitForExitCode(*busy);
    for (const auto& p : table.read()->processes) EXPECT_NE(p.pid, *busy);
}

// Between two cycles a busy child that had used more CPU time than the anchor did since ends: the
// anchor's own work still counts.
TEST(ProcProcessTable, AChildThatEndsBetweenCyclesTakesNothingFromTheAnchor) {
    vantorel::testing::SupervisionRig rig;
    FakeProc proc;
    proc.process(500, "Builder", 1, 100, 0, 500);
    proc.process(501, "worker", 500, 1000, 0, 600);
    rig.processes = std::make_shared<platform::ProcProcessTable>(proc.root.string(), ::getuid(), 100);
    platform::RunningApplication app;
    app.pid = 500;
    app.localizedName = "Builder";
    app.activationPolicy = platform::ActivationPolicy::regular;
    rig.applications.apps[500] = app;
    rig.start();
    const std::string id = "builder";
    ASSERT_EQ(rig.session(id).evidenceRing.size(), 1u);
    EXPECT_EQ(rig.session(id).evidenceRing[0].processCount, 2);

    proc.process(500, "Builder", 1, 400, 0, 500);  // three seconds more
    proc.end(501);                                 // ten seconds gone with it
    proc.uptime(160.0);
    rig.cycle();
    const auto& evidence = rig.session(id).evidenceRing.back();
    EXPECT_NEAR(evidence.cpuPercent, 5.0, 1e-9);
    EXPECT_EQ(evidence.processCount, 1);
    EXPECT_EQ(rig.session(id).state, protocol::ActivityState::computing) << "5 % scores 40";
}

}  // namespace proc_process_table_tests
