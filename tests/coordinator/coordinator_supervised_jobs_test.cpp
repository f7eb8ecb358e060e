// Supervised jobs as the coordinator shows them: the task listing joined with the reminders, the
// application state's mirror of the journal and its presence update, and the task list's cancel.
// The journal is a real store in the test's folder; time is virtual.
#include <algorithm>

#include "../authority/persistence_testing.h"
#include "authority/capability_lease_authority.h"
#include "coordinator_fixture.h"
#include "supervised_job_row.h"
#include "core/uuid.h"

namespace vantorel::testing {
namespace {

using nlohmann::json;
using Job = authority::NativeSupervisedJobRecord;

struct CoordinatorSupervisedJobsTest : CoordinatorFixture {
    CoordinatorSupervisedJobsTest() {
        google->storeCredentials(account::AuthProvider::google, "owner-1", "owner@example.com");
    }

    std::shared_ptr<coordinator::AgentCoordinator> make() {
        auto c = build();
        const auto prior = state->onPresenceSyncNeeded;
        state->onPresenceSyncNeeded = [this, prior] {
            ++presenceSyncs;
            if (prior) prior();
        };
        return c;
    }

    // A second connection to the coordinator's journal; its epoch makes the owner's scope current.
    authority::CapabilityLeasePersistence& journal() {
        if (!seedStore) {
            seedStore = authority::CapabilityLeasePersistence::open(leaseFolder.path(), "proj", "owner-1", "device-1");
            seedStore->reserveConnectionEpoch();
            // Durability is not what these tests look at; syncing only slows the seeding.
            authority::CapabilityLeasePersistenceTesting::db(*seedStore).execute("PRAGMA synchronous = OFF");
        }
        return *seedStore;
    }

    // A stored five-minute job created at `createdAt`, written as the journal writes it; its id.
    std::string insertJob(std::int64_t createdAt, const std::string& status = "scheduled") {
        return insertFiveMinuteJob(journal(), "owner-1", "device-1", "Check the build", createdAt, status);
    }

    json replyTo(const std::string& requestId) const {
        for (auto& j : sent())
            if (j.at("type") == "ACTION_RESULT" && j.value("requestId", "") == requestId) return j.at("payload");
        return nullptr;
    }

    void scheduleReminders(coordinator::AgentCoordinator& c, std::initializer_list<const char*> hints) {
        for (const char* hint : hints)
            c.supervision().scheduleTask(
                {5, "owner-1", hint, std::nullopt, std::nullopt, std::nullopt},
                bound(c, protocol::MessageType::scheduleTask, std::string("schedule-") + hint));
        scheduler.runPending();
    }

    std::shared_ptr<authority::CapabilityLeasePersistence> seedStore;
    int presenceSyncs = 0;
};

TEST_F(CoordinatorSupervisedJobsTest, ListingShowsAFullJobPageThenTheRemindersAndSaysItWasCut) {
    const std::int64_t now = clock.wallMillis();
    for (int i = 0; i < 120; ++i) insertJob(now + i);
    auto c = make();
    connectSocket(*c);
    scheduleReminders(*c, {"first", "second"});

    c->supervision().listTasks(bound(*c, protocol::MessageType::listTasks, "list-1"));
    const auto result = replyTo("list-1");
    ASSERT_TRUE(result.contains("tasks")) << result.dump();
    const auto& tasks = result["tasks"];
    ASSERT_EQ(tasks.size(), 102u);
    EXPECT_EQ(result["truncated"], true);
    for (std::size_t i = 0; i < 100; ++i) {
        EXPECT_EQ(tasks[i]["client"], "mcp-external-agent") << i;
        EXPECT_EQ(tasks[i]["executionMode"], "external_agent") << i;
        EXPECT_EQ(tasks[i]["uid"], "owner-1") << i;
        EXPECT_EQ(tasks[i]["remainingSeconds"], 300) << i;
    }
    EXPECT_EQ(tasks[100]["hint"], "first");
    EXPECT_EQ(tasks[101]["hint"], "second");
    EXPECT_TRUE(logs.contains("[Coordinator] LIST_TASKS received"));
}

TEST_F(CoordinatorSupervisedJobsTest, ARowsStatusAndSecondsLeftFollowItsFiringTime) {
    struct Case {
        std::int64_t firesIn;  // ms from now
        const char* storedStatus;
        const char* status;
        std::int64_t remaining;
    };
    const Case cases[] = {
        {-500, "scheduled", "ready", 0},
        {-5'000, "scheduled", "ready", 0},
        {1'900, "scheduled", "scheduled", 1},
        {60'000, "cancelled", "cancelled", 60},
    };
    const std::int64_t now = clock.wallMillis();
    std::vector<std::string> ids;
    for (const auto& k : cases) ids.push_back(insertJob(now + k.firesIn - 5 * 60'000, k.storedStatus));
    auto c = make();
    connectSocket(*c);

    c->supervision().listTasks(bound(*c, protocol::MessageType::listTasks, "list-1"));
    const auto tasks = replyTo("list-1")["tasks"];
    ASSERT_EQ(tasks.size(), std::size(cases)) << tasks.dump();
    EXPECT_FALSE(replyTo("list-1")["truncated"].get<bool>());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto row = std::find_if(tasks.begin(), tasks.end(), [&](const json& t) { return t["taskId"] == ids[i]; });
        ASSERT_NE(row, tasks.end()) << i;
        EXPECT_EQ((*row)["status"], cases[i].status) << i;
        EXPECT_EQ((*row)["remainingSeconds"], cases[i].remaining) << i;
        EXPECT_EQ((*row)["firesAt"], *core::formatIso8601Seconds(now + cases[i].firesIn)) << i;
    }
}

TEST_F(CoordinatorSupervisedJobsTest, ListingWithoutAJournalListsNothingAtAll) {
    auto c = make();
    connectSocket(*c);
    scheduleReminders(*c, {"first"});
    leaseStoreFails = true;
    c->supervision().listTasks(bound(*c, protocol::MessageType::listTasks, "unreadable"));
    leaseStoreFails = false;
    google->signOut();
    c->supervision().listTasks(bound(*c, protocol::MessageType::listTasks, "signed-out"));
    for (const char* id : {"unreadable", "signed-out"})
        EXPECT_EQ(replyTo(id), (json{{"success", false}, {"command", "LIST_TASKS"}, {"error", "TASK_STORAGE_UNAVAILABLE"}}))
            << id;
}

TEST_F(CoordinatorSupervisedJobsTest, TheStateMirrorsTheJournalAndTelemetryCarriesJobsAfterReminders) {
    const std::int64_t now = clock.wallMillis();
    const std::string first = insertJob(now);
    auto c = make();
    connectSocket(*c);
    scheduleReminders(*c, {"reminder"});

    c->start();  // the first refresh runs at start
    ASSERT_EQ(state->supervisedJobs().size(), 1u);
    ASSERT_EQ(state->supervisedJobInfos().size(), 1u);
    EXPECT_EQ(state->supervisedJobInfos()[0].taskId, first);
    EXPECT_EQ(state->supervisedJobInfos()[0].remainingSeconds, 0) << "the state's rows count no time";
    EXPECT_FALSE(state->supervisedJobsTruncated());
    EXPECT_FALSE(state->supervisedJobsError());

    // A new job shows on the next 5-second tick and asks for a presence update; an unchanged
    // tick does not.
    const std::string second = insertJob(now + 1);
    const int before = presenceSyncs;
    scheduler.advance(coordinator::CoordinatorSupervision::kSupervisedJobTick);
    ASSERT_EQ(state->supervisedJobInfos().size(), 2u);
    EXPECT_EQ(state->supervisedJobInfos()[0].taskId, second) << "newest first";
    EXPECT_EQ(presenceSyncs, before + 1);
    scheduler.advance(coordinator::CoordinatorSupervision::kSupervisedJobTick);
    EXPECT_EQ(presenceSyncs, before + 1);

    const auto info = c->agentWorker().collectSystemInfo();
    ASSERT_TRUE(info.scheduledTasks);
    ASSERT_EQ(info.scheduledTasks->size(), 3u);
    EXPECT_EQ((*info.scheduledTasks)[0].hint, "reminder");
    EXPECT_EQ((*info.scheduledTasks)[1].taskId, second);
    EXPECT_EQ((*info.scheduledTasks)[2].taskId, first);

    // A journal that cannot be read empties the lists and says so; a signed-out owner sees empty
    // lists and no error.
    leaseStoreFails = true;
    // A new account scope forces the store to be opened again.
    google->storeCredentials(account::AuthProvider::google, "owner-2", "other@example.com");
    c->supervision().refreshSupervisedJobs();
    EXPECT_TRUE(state->supervisedJobInfos().empty());
    EXPECT_TRUE(state->supervisedJobs().empty());
    EXPECT_EQ(state->supervisedJobsError(), "Scheduled tasks are unavailable. Reconnect to check them.");
    google->signOut();
    c->supervision().refreshSupervisedJobs();
    EXPECT_TRUE(state->supervisedJobInfos().empty());
    EXPECT_FALSE(state->supervisedJobsError());
}

TEST_F(CoordinatorSupervisedJobsTest, SigningOutEmptiesTheJobViewAtOnce) {
    const std::int64_t now = clock.wallMillis();
    for (int i = 0; i < 101; ++i) insertJob(now + i);
    auto c = make();
    connectSocket(*c);
    c->supervision().refreshSupervisedJobs();
    ASSERT_EQ(state->supervisedJobs().size(), 100u);
    ASSERT_TRUE(state->supervisedJobsTruncated());

    // No tick runs between the sign-out and the checks.
    c->account().signOut();
    EXPECT_TRUE(state->supervisedJobs().empty());
    EXPECT_TRUE(state->supervisedJobInfos().empty());
    EXPECT_FALSE(state->supervisedJobsTruncated());
    EXPECT_FALSE(state->supervisedJobsError());
}

TEST_F(CoordinatorSupervisedJobsTest, TheTaskListCancelsAJobAsItsOwnerAndAnyOtherIdAsAReminder) {
    const std::string job = insertJob(clock.wallMillis());
    auto c = make();
    connectSocket(*c);
    c->supervision().refreshSupervisedJobs();
    ASSERT_EQ(state->supervisedJobInfos().at(0).status, "scheduled");

    c->supervision().cancelScheduledTask("supervised:" + job);
    ASSERT_EQ(state->supervisedJobs().size(), 1u);
    EXPECT_EQ(state->supervisedJobs()[0].status, Job::Status::cancelled);
    EXPECT_EQ(state->supervisedJobs()[0].cancelledBy, "owner");
    EXPECT_EQ(state->supervisedJobInfos()[0].status, "cancelled");
    EXPECT_FALSE(state->supervisedJobsError());

    c->supervision().cancelScheduledTask("supervised:not-a-uuid");
    EXPECT_TRUE(logs.contains("[Coordinator] Failed to cancel task supervised:not-a-uuid from UI: TASK_NOT_FOUND"));
    EXPECT_FALSE(state->supervisedJobsError()) << "a reminder's failure leaves the job list alone";

    // A job id the journal does not hold fails on the job path.
    c->supervision().cancelScheduledTask("supervised:" + core::uuidUpper());
    EXPECT_EQ(state->supervisedJobsError(), "Scheduled tasks are unavailable. Reconnect to check them.");
}

}  // namespace
}  // namespace vantorel::testing
