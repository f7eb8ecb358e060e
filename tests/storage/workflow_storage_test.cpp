#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "core/iso8601.h"
#include "core/log.h"
#include "storage/local_database.h"
#include "support/temp_home.h"

using namespace vantorel;
using namespace vantorel::storage;

namespace {

constexpr int64_t kDay = 86'400'000;

class WorkflowStorageTest : public ::testing::Test {
protected:
    void SetUp() override { store = LocalDatabase::open(dir.path() / "data", clock); }

    static WorkflowSessionRecord session(const std::string& id, int64_t at = 1'700'000'000'123) {
        WorkflowSessionRecord s;
        s.session_id = id;
        s.anchor_process_name = "Builder";
        s.started_at = at;
        s.updated_at = at;
        return s;
    }

    WindowContextRecord context(const std::string& fingerprint, const std::string& sessionId, int64_t lastSeen,
                                bool active = false) {
        WindowContextRecord c;
        c.window_fingerprint = fingerprint;
        c.session_id = sessionId;
        c.window_title = "Title " + fingerprint;
        c.normalized_title = "Title " + fingerprint;
        c.last_seen_at = lastSeen;
        c.is_active = active;
        return c;
    }

    ActivityEvidenceRecord evidence(const std::string& sessionId, int64_t sampledAt) {
        ActivityEvidenceRecord e;
        e.session_id = sessionId;
        e.sampled_at = sampledAt;
        return e;
    }

    int64_t count(const char* sql, std::initializer_list<SqlValue> args = {}) {
        return store->dbQueue().queryOne(sql, args)->integer("n");
    }

    std::vector<std::string> fingerprints(const std::string& sessionId) {
        std::vector<std::string> out;
        for (const auto& c : store->getWindowContextsForSession(sessionId)) out.push_back(c.window_fingerprint);
        std::sort(out.begin(), out.end());
        return out;
    }

    vantorel::testing::TempDir dir;
    core::ManualClock clock{1'780'000'000'000};
    std::unique_ptr<LocalDatabase> store;
};

TEST_F(WorkflowStorageTest, SessionRoundTripsEveryFieldInTheStoredForms) {
    WorkflowSessionRecord s = session("com.example.builder");
    s.anchor_pid = 4242;
    s.bundle_id = "com.example.builder";
    s.workflow_name = "Nightly";
    s.monitor_kind = "build";
    s.monitor_label = "Nightly";
    s.state = "computing";
    s.activity_score = 87;
    s.score_sum = 5'000'000'000;
    s.tick_count = 12;
    s.track = true;
    s.user_track_override = 0;
    s.workflow_description = "the nightly build";
    s.process_name_patterns = R"(["cc1plus","ld"])";
    s.anchor_window_title = "Build — main";
    store->saveSession(s);
    EXPECT_EQ(store->getSession(s.session_id), s);

    const auto row = store->dbQueue().queryOne("SELECT * FROM workflow_sessions");
    EXPECT_EQ(row->text("started_at"), "2023-11-14 22:13:20.123");
    EXPECT_EQ(row->integer("track"), 1);
    EXPECT_EQ(row->integer("user_track_override"), 0);
    EXPECT_TRUE(row->isNull("ended_at"));

    WorkflowSessionRecord bare = session("bare");
    store->saveSession(bare);
    EXPECT_EQ(store->getSession("bare"), bare);
    EXPECT_FALSE(store->getSession("missing"));
}

TEST_F(WorkflowStorageTest, SavingASessionAgainKeepsItsEvidenceAndWindows) {
    auto s = session("s1");
    store->saveSession(s);
    store->saveEvidence(evidence("s1", 1), 100);
    store->saveWindowContext(context("w1", "s1", 1));
    s.state = "idle_observed";
    s.tick_count = 3;
    store->saveSession(s);
    EXPECT_EQ(store->getSession("s1")->state, "idle_observed");
    EXPECT_EQ(store->getEvidenceForSession("s1").size(), 1u);
    EXPECT_EQ(store->getWindowContextsForSession("s1").size(), 1u);
}

TEST_F(WorkflowStorageTest, DeletingASessionDeletesItsEvidenceAndWindows) {
    store->saveSession(session("s1"));
    store->saveSession(session("s2"));
    store->saveEvidence(evidence("s1", 1), 100);
    store->saveEvidence(evidence("s2", 1), 100);
    store->saveWindowContext(context("w1", "s1", 1));
    store->saveWindowContext(context("w2", "s2", 1));
    store->dbQueue().execute("DELETE FROM workflow_sessions WHERE session_id = ?", {"s1"});
    EXPECT_TRUE(store->getEvidenceForSession("s1").empty());
    EXPECT_FALSE(store->getWindowContext("w1"));
    EXPECT_EQ(store->getEvidenceForSession("s2").size(), 1u);
    EXPECT_TRUE(store->getWindowContext("w2"));
}

TEST_F(WorkflowStorageTest, ActiveSessionsAndEnding) {
    store->saveSession(session("a"));
    store->saveSession(session("b"));
    core::LogCapture logs;
    store->endSession("b", 1'700'000'999'000);
    store->endSession("nobody", 1'700'000'999'000);
    EXPECT_TRUE(logs.lines().empty());

    const auto active = store->getActiveSessions();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].session_id, "a");
    const auto ended = store->getSession("b");
    EXPECT_EQ(ended->ended_at, 1'700'000'999'000);
    EXPECT_EQ(ended->updated_at, 1'700'000'999'000);
    EXPECT_EQ(ended->state, "process_exited");
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM workflow_sessions"), 2);
}

TEST_F(WorkflowStorageTest, EvidenceTrimKeepsTheNewestRowsOfThatSessionOnly) {
    store->saveSession(session("s1"));
    store->saveSession(session("s2"));
    store->saveEvidence(evidence("s2", 5), 100);
    // Sample times run backwards: the trim follows insertion order, not sampled_at.
    for (int i = 0; i < 105; ++i) store->saveEvidence(evidence("s1", 1'000'000 - i), 100);
    const auto kept = store->getEvidenceForSession("s1");
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.front().sampled_at, 1'000'000 - 104);  // ordered by sampled_at ascending
    EXPECT_EQ(kept.back().sampled_at, 1'000'000 - 5);
    EXPECT_EQ(store->getEvidenceForSession("s2").size(), 1u);
    EXPECT_EQ(count("SELECT MIN(id) AS n FROM activity_evidence WHERE session_id = 's1'"), 7);
}

TEST_F(WorkflowStorageTest, EvidenceTrimLimitOutOfRange) {
    store->saveSession(session("s1"));
    for (int i = 0; i < 3; ++i) store->saveEvidence(evidence("s1", i), 100);
    // A huge limit keeps everything; a negative one is refused instead of emptying the trail.
    store->saveEvidence(evidence("s1", 3), INT64_MAX);
    EXPECT_EQ(store->getEvidenceForSession("s1").size(), 4u);
    core::LogCapture logs;
    store->saveEvidence(evidence("s1", 4), -1);
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{"[LocalDatabase] Error saving/trimming evidence: invalid trim limit -1"}));
    EXPECT_EQ(store->getEvidenceForSession("s1").size(), 4u);
    store->saveEvidence(evidence("s1", 5), 0);
    EXPECT_TRUE(store->getEvidenceForSession("s1").empty());
}

TEST_F(WorkflowStorageTest, FailedWritesLogAndStoreNothing) {
    core::LogCapture logs;
    store->saveEvidence(evidence("no-session", 1), 100);
    store->saveWindowContext(context("w", "no-session", 1));
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "[LocalDatabase] Error saving/trimming evidence: SQLite error 19: FOREIGN KEY constraint failed",
                  "[LocalDatabase] Error saving window context: SQLite error 19: FOREIGN KEY constraint failed"}));
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM activity_evidence"), 0);

    // An unreadable row turns a read into its log line and an empty answer.
    store->saveSession(session("s1"));
    store->dbQueue().execute("UPDATE workflow_sessions SET started_at = 'yesterday'");
    logs.clear();
    EXPECT_FALSE(store->getSession("s1"));
    EXPECT_TRUE(store->getActiveSessions().empty());
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(logs.lines()[0].rfind("[LocalDatabase] Error fetching session s1: ", 0), 0u);
    EXPECT_EQ(logs.lines()[1].rfind("[LocalDatabase] Error fetching active sessions: ", 0), 0u);
}

TEST_F(WorkflowStorageTest, WindowContextsListMostRecentFirstAndRegistryIsReadOnly) {
    store->saveSession(session("s1"));
    store->saveWindowContext(context("old", "s1", 100));
    store->saveWindowContext(context("new", "s1", 300));
    store->saveWindowContext(context("mid", "s1", 200));
    std::vector<std::string> order;
    for (const auto& c : store->getWindowContextsForSession("s1")) order.push_back(c.window_fingerprint);
    EXPECT_EQ(order, (std::vector<std::string>{"new", "mid", "old"}));

    store->dbQueue().execute(
        "INSERT INTO workflow_registry_cache (bundle_id, app_name, default_kind, synced_at) VALUES (?, ?, ?, ?)",
        {"com.example.render", "Render", "render", "2026-01-02 03:04:05.678"});
    const auto entry = store->getRegistryEntry("com.example.render");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->default_kind, "render");
    EXPECT_FALSE(entry->default_label);
    EXPECT_DOUBLE_EQ(entry->confidence, 0.0);
    EXPECT_EQ(entry->synced_at, *core::parseDatabaseTimestamp("2026-01-02 03:04:05.678"));
    EXPECT_FALSE(store->getRegistryEntry("com.example.none"));
}

TEST_F(WorkflowStorageTest, DeactivateMarksMissingWindowsInactiveAtTheGivenTime) {
    store->saveSession(session("s1"));
    const int64_t now = clock.wallMillis();
    store->saveWindowContext(context("seen", "s1", now - 1000, true));
    store->saveWindowContext(context("gone", "s1", now - 1000, true));
    store->deactivateAllWindows("s1", {"seen"}, now);
    EXPECT_TRUE(store->getWindowContext("seen")->is_active);
    EXPECT_EQ(store->getWindowContext("seen")->last_seen_at, now - 1000);
    EXPECT_FALSE(store->getWindowContext("gone")->is_active);
    EXPECT_EQ(store->getWindowContext("gone")->last_seen_at, now);

    // An empty set deactivates every active window of the session.
    store->deactivateAllWindows("s1", {}, now + 5);
    for (const auto& c : store->getWindowContextsForSession("s1")) {
        EXPECT_FALSE(c.is_active);
        EXPECT_EQ(c.last_seen_at, c.window_fingerprint == "seen" ? now + 5 : now);
    }
}

struct PruneCase {
    const char* name;
    // Windows to create: count, age in ms before now, active, tagged (label, kind, description).
    struct Group {
        int count;
        int64_t age;
        bool active;
        std::optional<std::string> label;
        std::optional<std::string> kind;
        std::optional<std::string> description;
    };
    std::vector<Group> groups;
    // Fingerprints ("g<group>-<index>") expected to be deleted.
    std::vector<std::string> deleted;
};

class WindowPruneTest : public WorkflowStorageTest, public ::testing::WithParamInterface<PruneCase> {};

TEST_P(WindowPruneTest, PrunesOnlyInactiveUntaggedContexts) {
    const PruneCase& c = GetParam();
    store->saveSession(session("s1"));
    const int64_t now = clock.wallMillis();
    std::vector<std::string> all;
    for (size_t g = 0; g < c.groups.size(); ++g) {
        const auto& group = c.groups[g];
        for (int i = 0; i < group.count; ++i) {
            auto ctx = context("g" + std::to_string(g) + "-" + std::to_string(100 + i), "s1", now - group.age - i,
                               group.active);
            ctx.monitor_label = group.label;
            ctx.monitor_kind = group.kind;
            ctx.workflow_description = group.description;
            store->saveWindowContext(ctx);
            all.push_back(ctx.window_fingerprint);
        }
    }
    // Every active one stays in the set, so only the pruning acts.
    std::set<std::string> active;
    for (const auto& fp : all) {
        if (store->getWindowContext(fp)->is_active) active.insert(fp);
    }
    core::LogCapture logs;
    store->deactivateAllWindows("s1", active, now);

    std::vector<std::string> expected;
    for (const auto& fp : all) {
        if (std::find(c.deleted.begin(), c.deleted.end(), fp) == c.deleted.end()) expected.push_back(fp);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fingerprints("s1"), expected);
    EXPECT_EQ(logs.lines().size(), c.deleted.size());
    for (const auto& fp : c.deleted) {
        const bool old = logs.contains("[LocalDatabase] Pruned old inactive untagged window context: Title " + fp + " (" +
                                       fp + ")");
        const bool lru = logs.contains("[LocalDatabase] Pruned excess inactive untagged window context (LRU): Title " +
                                       fp + " (" + fp + ")");
        EXPECT_TRUE(old || lru) << fp;
    }
}

constexpr int64_t k30Days = 30 * kDay;

INSTANTIATE_TEST_SUITE_P(
    Rules, WindowPruneTest,
    ::testing::Values(
        PruneCase{"CutoffExactlyStays", {{1, k30Days, false, {}, {}, {}}}, {}},
        PruneCase{"OneMillisecondOlderGoes", {{1, k30Days + 1, false, {}, {}, {}}}, {"g0-100"}},
        PruneCase{"EmptyLabelCountsAsUntagged", {{1, k30Days + 1, false, "", {}, {}}}, {"g0-100"}},
        PruneCase{"TaggedOldStays",
                  {{1, k30Days + 1, false, {}, "build", {}}, {1, k30Days + 1, false, {}, {}, "notes"}},
                  {}},
        PruneCase{"ActiveOldStays", {{1, k30Days + 1, true, {}, {}, {}}}, {}},
        // 51 recent inactive untagged: only the least recently seen goes.
        PruneCase{"FiftyOneKeepsFifty", {{51, kDay, false, {}, {}, {}}}, {"g0-150"}},
        // 55 tagged and 5 untagged: all 5 go, 55 stay above the limit.
        PruneCase{"TaggedAboveTheLimitStay",
                  {{55, kDay, false, "named", {}, {}}, {5, kDay, false, {}, {}, {}}},
                  {"g1-100", "g1-101", "g1-102", "g1-103", "g1-104"}},
        // More than 50 active: nothing can go.
        PruneCase{"ActiveAboveTheLimitStay", {{52, kDay, true, {}, {}, {}}}, {}},
        // Old ones go first; what remains within the limit stays.
        PruneCase{"OldThenWithinLimit",
                  {{2, k30Days + kDay, false, {}, {}, {}}, {50, kDay, false, {}, {}, {}}},
                  {"g0-100", "g0-101"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkflowStorageTest, PruneCutoffFollowsTheClockNotTheEndTime) {
    store->saveSession(session("s1"));
    const int64_t now = clock.wallMillis();
    store->saveWindowContext(context("w", "s1", now - 10 * kDay));
    store->deactivateAllWindows("s1", {}, now - 100 * kDay);
    EXPECT_TRUE(store->getWindowContext("w"));
    clock.advance(21 * kDay);
    store->deactivateAllWindows("s1", {}, now);
    EXPECT_FALSE(store->getWindowContext("w"));
}

TEST_F(WorkflowStorageTest, WorkflowConfigurationCommitsWithItsEffect) {
    auto s = session("s1");
    s.workflow_name = "Old";
    s.monitor_label = "Old";
    s.monitor_kind = "build";
    store->saveSession(s);

    // Only the name: name and label change, nothing else.
    store->updateNativeWorkflowConfiguration("s1", std::nullopt, "New", std::nullopt, std::nullopt,
                                             [](const LocalDatabase::Commit& commit) { commit(); });
    auto expected = s;
    expected.workflow_name = "New";
    expected.monitor_label = "New";
    EXPECT_EQ(store->getSession("s1"), expected);

    // Everything given.
    store->updateNativeWorkflowConfiguration("s1", true, std::nullopt, "desc", "deploy",
                                             [](const LocalDatabase::Commit& commit) { commit(); });
    expected.user_track_override = 1;
    expected.workflow_description = "desc";
    expected.monitor_kind = "deploy";
    EXPECT_EQ(store->getSession("s1"), expected);

    // Nothing given: the effect still runs and the row is written unchanged.
    int calls = 0;
    store->updateNativeWorkflowConfiguration("s1", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                             [&](const LocalDatabase::Commit& commit) {
                                                 ++calls;
                                                 commit();
                                             });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(store->getSession("s1"), expected);

    // An effect that fails after committing its step stores nothing.
    EXPECT_THROW(store->updateNativeWorkflowConfiguration("s1", false, "Lost", std::nullopt, std::nullopt,
                                                          [](const LocalDatabase::Commit& commit) {
                                                              commit();
                                                              throw std::runtime_error("effect failed");
                                                          }),
                 std::runtime_error);
    EXPECT_EQ(store->getSession("s1"), expected);

    // An effect that never commits stores nothing either.
    store->updateNativeWorkflowConfiguration("s1", false, "Skipped", std::nullopt, std::nullopt,
                                             [](const LocalDatabase::Commit&) {});
    EXPECT_EQ(store->getSession("s1"), expected);
}

TEST_F(WorkflowStorageTest, WorkflowConfigurationRefusesMissingOrEndedSessions) {
    store->saveSession(session("ended"));
    store->endSession("ended", 5);
    for (const char* id : {"missing", "ended"}) {
        bool ran = false;
        try {
            store->updateNativeWorkflowConfiguration(id, true, "x", std::nullopt, std::nullopt,
                                                     [&](const LocalDatabase::Commit&) { ran = true; });
            ADD_FAILURE() << id;
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.resultCode(), SQLITE_NOTFOUND);
            EXPECT_EQ(e.message(), "Workflow session unavailable");
        }
        EXPECT_FALSE(ran);
    }
    EXPECT_FALSE(store->getSession("ended")->user_track_override);
}

TEST_F(WorkflowStorageTest, WindowConfigurationReadAndChange) {
    store->saveSession(session("s1"));
    store->saveSession(session("s2"));
    auto w = context("w1", "s1", 10, true);
    w.window_id = 77;
    w.monitor_label = "Editor";
    store->saveWindowContext(w);
    store->saveWindowContext(context("w2", "s2", 10, true));

    const auto config = store->nativeWorkflowWindowConfiguration("s1", "w1");
    EXPECT_EQ(config, (NativeWorkflowWindowConfiguration{"s1", "w1", 77, "Editor", std::nullopt, std::nullopt}));

    store->updateNativeWorkflowWindowConfiguration(config, std::nullopt, "notes", "coding",
                                                   [](const LocalDatabase::Commit& commit) { commit(); });
    auto changed = *store->getWindowContext("w1");
    EXPECT_EQ(changed.monitor_label, "Editor");
    EXPECT_EQ(changed.workflow_description, "notes");
    EXPECT_EQ(changed.monitor_kind, "coding");
    EXPECT_EQ(changed.last_seen_at, 10);

    // The earlier configuration no longer matches the stored one.
    const auto before = *store->getWindowContext("w1");
    bool ran = false;
    try {
        store->updateNativeWorkflowWindowConfiguration(config, "Other", std::nullopt, std::nullopt,
                                                       [&](const LocalDatabase::Commit&) { ran = true; });
        ADD_FAILURE() << "stale configuration accepted";
    } catch (const NativeDispatchFailure& e) {
        EXPECT_EQ(e.error(), NativeDispatchError::invalidCommand);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(store->getWindowContext("w1"), before);

    // A changed window number is refused too.
    auto current = store->nativeWorkflowWindowConfiguration("s1", "w1");
    auto renumbered = current;
    renumbered.windowId = 78;
    EXPECT_THROW(store->updateNativeWorkflowWindowConfiguration(renumbered, "x", std::nullopt, std::nullopt,
                                                                [](const LocalDatabase::Commit& c) { c(); }),
                 NativeDispatchFailure);

    // Reads refuse a window of another session, a missing window and an ended session.
    store->endSession("s2", 20);
    struct Case {
        const char* session;
        const char* fingerprint;
    };
    for (const Case& c : {Case{"s1", "w2"}, Case{"s1", "none"}, Case{"none", "w1"}, Case{"s2", "w2"}}) {
        SCOPED_TRACE(std::string(c.session) + "/" + c.fingerprint);
        try {
            store->nativeWorkflowWindowConfiguration(c.session, c.fingerprint);
            ADD_FAILURE() << "accepted";
        } catch (const NativeDispatchFailure& e) {
            EXPECT_EQ(e.error(), NativeDispatchError::invalidCommand);
        }
    }
}

TEST_F(WorkflowStorageTest, CommitAfterTheTransactionEndedIsRefused) {
    store->saveSession(session("s1"));
    LocalDatabase::Commit kept;
    store->updateNativeWorkflowConfiguration("s1", true, std::nullopt, std::nullopt, std::nullopt,
                                             [&](const LocalDatabase::Commit& commit) { kept = commit; });
    EXPECT_THROW(kept(), std::logic_error);
    EXPECT_FALSE(store->getSession("s1")->user_track_override);
}

TEST_F(WorkflowStorageTest, ClearDatabaseEmptiesAllButTheMcpSnapshots) {
    store->saveSession(session("s1"));
    store->saveEvidence(evidence("s1", 1), 100);
    store->saveWindowContext(context("w1", "s1", 1));
    auto& db = store->dbQueue();
    db.execute("INSERT INTO command_history (command_type, issued_at) VALUES ('x', '2026-01-01 00:00:00.000')");
    db.execute("INSERT INTO workflow_registry_cache (bundle_id, app_name, synced_at) VALUES ('b', 'B', "
               "'2026-01-01 00:00:00.000')");
    db.execute("INSERT INTO clipboard_items (id, content_hash, content_type, preview, created_at, last_used_at) VALUES "
               "(1, 'h', 't', 'p', '2026-01-01 00:00:00.000', '2026-01-01 00:00:00.000')");
    db.execute("INSERT INTO clipboard_originals (item_id, digest, data) VALUES (1, 'h', x'00')");
    store->storeMcpActivity({"owner", "device", {}});

    core::LogCapture logs;
    store->clearDatabase();
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[LocalDatabase] Database cleared successfully."}));
    for (const char* table : {"workflow_sessions", "activity_evidence", "window_contexts", "command_history",
                              "workflow_registry_cache", "clipboard_items", "clipboard_originals"}) {
        EXPECT_EQ(db.queryOne(std::string("SELECT COUNT(*) AS n FROM ") + table)->integer("n"), 0) << table;
    }
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM mcp_activity_snapshots"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM schema_migrations"), 10);
}

}  // namespace
