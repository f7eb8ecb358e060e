// The process sampler on an in-memory table: process groups, what a group consumed between two
// samples, and the background refresh of the transfer counters.
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/scheduler.h"
#include "platform/fake/fake_process_table.h"
#include "supervision/process_sampler.h"

namespace process_sampler_tests {

using namespace vantorel;
using supervision::ProcessGroupSample;
using supervision::ProcessSampler;
using supervision::ProcessSnapshot;

std::set<std::int32_t> pidsOf(const ProcessGroupSample& group) {
    std::set<std::int32_t> pids;
    for (const auto& p : group.processes) pids.insert(p.pid);
    return pids;
}

class ProcessSamplerTest : public ::testing::Test {
protected:
    core::ManualScheduler scheduler;
    std::shared_ptr<platform::FakeProcessTable> table = std::make_shared<platform::FakeProcessTable>();
    ProcessSampler sampler{scheduler, table};
};

TEST_F(ProcessSamplerTest, GroupIsAnchorDescendantsKnownMembersAndNameMatches) {
    table->add(100, 1, "Editor");
    table->add(101, 100, "worker");
    table->add(102, 101, "compiler");
    table->add(103, 1, "reparented");  // its parent ended: it stays by its pid
    table->add(200, 1, "node");
    table->add(300, 1, "bash");
    table->burn(100, 1'000);
    table->burn(102, 2'000);
    const auto all = sampler.sampleAllProcesses();
    ASSERT_EQ(all.processes.size(), 6u);

    const auto group = sampler.buildProcessGroup(100, std::string("org.example.Editor"), {103, 999}, {"Node"}, all);
    EXPECT_EQ(pidsOf(group), (std::set<std::int32_t>{100, 101, 102, 103, 200})) << "node joins by the pattern Node";
    EXPECT_EQ(group.totalCpuTimeNs, 3'000u);
    EXPECT_EQ(group.anchorBundleId, "org.example.Editor");

    EXPECT_EQ(pidsOf(sampler.buildProcessGroup(100, std::nullopt, {}, {}, all)),
              (std::set<std::int32_t>{100, 101, 102})) << "no pattern: nothing joins by name";

    // The anchor gone: its children and known members still form the group.
    table->remove(100);
    const auto without = sampler.sampleAllProcesses();
    EXPECT_EQ(pidsOf(sampler.buildProcessGroup(100, std::nullopt, {103}, {}, without)),
              (std::set<std::int32_t>{101, 102, 103}));
}

TEST_F(ProcessSamplerTest, ConsumptionIsCountedProcessByProcess) {
    table->add(100, 1, "app");
    table->add(101, 100, "busy child");
    table->add(150, 1, "joins later");
    table->burn(100, 1'000'000'000);
    table->burn(101, 5'000'000'000);
    table->burn(150, 7'000'000'000);
    const auto first = sampler.sampleAllProcesses();
    const auto before = sampler.buildProcessGroup(100, std::nullopt, {}, {}, first);

    table->advance(15'000'000'000);
    table->burn(100, 500'000'000);   // the anchor worked half a second
    table->remove(101);              // the busy child ended with its five seconds
    table->add(102, 100, "new child");  // started since: all of it counts
    table->burn(102, 250'000'000);
    table->burn(150, 1'000'000'000);    // in the group only now: nothing known of its share
    const auto second = sampler.sampleAllProcesses();
    const auto after = sampler.buildProcessGroup(100, std::nullopt, {}, {"joins"}, second);
    ASSERT_EQ(pidsOf(after), (std::set<std::int32_t>{100, 102, 150}));

    const auto used = supervision::consumedBetween(before, after);
    EXPECT_EQ(used.cpuTimeNs, 750'000'000u);

    // A pid used again by a process started since counts as new; a counter that went back adds 0.
    table->advance(1'000'000'000);
    table->remove(102);
    table->add(102, 100, "reused pid");
    table->burn(102, 100);
    table->find(100)->cpuTimeNs = 0;
    const auto third = sampler.buildProcessGroup(100, std::nullopt, {}, {}, sampler.sampleAllProcesses());
    EXPECT_EQ(supervision::consumedBetween(after, third).cpuTimeNs, 100u);
}

TEST_F(ProcessSamplerTest, RefreshReplacesTheCacheAndAFailedOneKeepsIt) {
    core::LogCapture logs;
    table->add(100, 1, "app");
    table->transfer(100, 1'500, 2'500'000);
    sampler.refreshNetworkStats();
    EXPECT_TRUE(sampler.cachedNetStats().empty()) << "the refresh runs in the background";
    scheduler.runPending();
    ASSERT_EQ(sampler.cachedNetStats().size(), 1u);
    EXPECT_EQ(sampler.cachedNetStats().at(100).received, 1'500u);
    EXPECT_TRUE(logs.contains("[ProcessSampler] 🌐 Network stats: 1 procs, rx=1.5KB, tx=2.5MB"));
    const auto all = sampler.sampleAllProcesses();
    EXPECT_EQ(all.processes.at(100).netBytesReceived, 1'500u);
    EXPECT_EQ(all.processes.at(100).netBytesSent, 2'500'000u);

    table->failure = EACCES;
    sampler.refreshNetworkStats();
    scheduler.runPending();
    EXPECT_EQ(sampler.cachedNetStats().size(), 1u);
    EXPECT_TRUE(sampler.sampleAllProcesses().processes.empty());
    EXPECT_TRUE(logs.contains("[ProcessSampler] sysctl size query failed: " + std::to_string(EACCES)));
}

TEST(ProcessSamplerLifetime, ARefreshOutlivingItsSamplerTouchesNothing) {
    core::ManualScheduler scheduler;
    auto table = std::make_shared<platform::FakeProcessTable>();
    table->add(1, 0, "init");
    {
        ProcessSampler sampler(scheduler, table);
        sampler.refreshNetworkStats();
    }
    scheduler.runPending();
    EXPECT_EQ(table->transferReads, 0);
}

}  // namespace process_sampler_tests
