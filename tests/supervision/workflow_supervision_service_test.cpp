// The supervision service on virtual time: discovery, the cycle's evidence and states, the timer,
// windows and their contexts, the read-outs, and clearing.
#include <gtest/gtest.h>

#include "supervision_fixture.h"

namespace workflow_supervision_tests {

using namespace vantorel;
using namespace std::chrono_literals;
using protocol::ActivityState;
using vantorel::testing::SupervisionRig;

constexpr const char* kEditor = "org.example.editor.desktop";

class SupervisionService : public ::testing::Test {
protected:
    void front(std::uint32_t window) { rig.windows.active = window; }
    void back() { rig.windows.active.reset(); }
    int64_t count(const char* sql, std::initializer_list<storage::SqlValue> args = {}) {
        return rig.database->dbQueue().queryOne(sql, args)->integer("n");
    }
    SupervisionRig rig;
};

TEST_F(SupervisionService, DiscoverySupervisesOrdinaryApplicationsOnly) {
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"));
    rig.launch(101, "Text Editor", std::string("org.gnome.gedit.desktop"), "", "gedit");
    rig.launch(102, " My App ");
    rig.launch(103, "Vantorel");
    rig.launch(104, "Files", std::string("com.apple.finder"));
    rig.launch(105, "Tray helper");
    rig.applications.apps[105].activationPolicy = platform::ActivationPolicy::accessory;
    auto& service = rig.start();

    EXPECT_EQ(service.sessions().size(), 3u);
    const auto& editor = rig.session(kEditor);
    EXPECT_EQ(editor.anchorAppName, "Editor");
    EXPECT_EQ(editor.processNamePatterns, (std::set<std::string>{"Editor", "Editor Helper"}));
    EXPECT_EQ(rig.session("org.gnome.gedit.desktop").processNamePatterns,
              (std::set<std::string>{"Text Editor", "Text Editor Helper", "gedit"}));
    EXPECT_TRUE(service.sessions().count("my_app"));
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] Timer started (interval: 60s)"));
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] Started monitoring Editor (PID 100, kind: none, session: " +
                                  std::string(kEditor) + ")"));
    // The first cycle: rates of 0, the group's processes, quiet and not in front.
    EXPECT_EQ(editor.state, ActivityState::idleObserved);
    ASSERT_EQ(editor.evidenceRing.size(), 1u);
    EXPECT_EQ(editor.evidenceRing[0].cpuPercent, 0.0);
    EXPECT_EQ(editor.evidenceRing[0].processCount, 1);
    const auto row = rig.database->getSession(kEditor);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->process_name_patterns, R"(["Editor","Editor Helper"])");
    EXPECT_EQ(row->state, "idle_observed");
    EXPECT_EQ(row->tick_count, 1);
}

TEST_F(SupervisionService, RegistryCacheNamesTheKindAndLabel) {
    storage::WorkflowRegistryCacheRecord entry{"org.example.Build.desktop", "Build", "build", "Nightly", 0.9, 0};
    rig.database->dbQueue().write([&](storage::Database& db) { storage::saveRecord(db, entry); });
    rig.launch(100, "Build", std::string("org.example.Build.desktop"));
    rig.start();
    const auto& s = rig.session("org.example.build.desktop");
    EXPECT_EQ(s.monitorKind, protocol::MonitorKind::build);
    EXPECT_EQ(s.monitorLabel, "Nightly");
    EXPECT_EQ(s.workflowName, "Nightly");
}

TEST_F(SupervisionService, StatesFollowTheScoresCycleByCycle) {
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"), "notes.txt - Editor");
    front(rig.windows.windows.front().number);
    auto& service = rig.start();
    EXPECT_EQ(rig.session(kEditor).state, ActivityState::computing) << "in front: 30, computing at once";
    back();
    std::vector<ActivityState> states;
    for (int i = 0; i < 5; ++i) {
        rig.cycle();
        states.push_back(rig.session(kEditor).state);
    }
    EXPECT_EQ(states, (std::vector<ActivityState>{ActivityState::computing, ActivityState::idleObserved,
                                                 ActivityState::idleObserved, ActivityState::idleObserved,
                                                 ActivityState::likelyComplete}));
    // The construction's own cycle reported to nobody: no hook was installed yet.
    EXPECT_EQ(rig.transitions,
              (std::vector<std::string>{std::string(kEditor) + ":computing>idle_observed",
                                        std::string(kEditor) + ":idle_observed>likely_complete"}));
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] 💤 State: idle_observed → likely_complete (Editor)"));

    // Half a core over the next minute: computing again, the idle count back to 0.
    rig.table->burn(100, 30'000'000'000);
    rig.cycle();
    const auto& s = rig.session(kEditor);
    EXPECT_EQ(s.state, ActivityState::computing);
    EXPECT_EQ(s.consecutiveIdleCycles, 0);
    EXPECT_NEAR(s.evidenceRing.back().cpuPercent, 50.0, 1e-6);
    EXPECT_EQ(s.tickCount, 7);
    EXPECT_EQ(s.scoreSum, 30 + 70);
    const auto activity = service.getActivityByPid().at(100);
    EXPECT_EQ(activity.averageActivityScore, 100 / 7);
    EXPECT_EQ(activity.activityScore, 70);
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] Tick — Editor: score=70, avg=14, state=computing, cpu=50.0%, "
                                  "net_rx=0B/s, disk_r=0B/s, procs=1"));
}

TEST_F(SupervisionService, ExitedSessionsAreUntrackedThenPrunedAfterFiveMinutes) {
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"));
    auto& service = rig.start();
    ASSERT_TRUE(service.setTrackWorkflow(kEditor, true));
    EXPECT_TRUE(rig.session(kEditor).track);

    rig.quit(100);
    rig.cycle();
    EXPECT_EQ(rig.session(kEditor).state, ActivityState::processExited);
    EXPECT_FALSE(rig.session(kEditor).track);
    EXPECT_EQ(rig.transitions.back(), std::string(kEditor) + ":idle_observed>process_exited");
    EXPECT_TRUE(rig.database->getSession(kEditor)->ended_at.has_value());
    for (int i = 0; i < 5; ++i) rig.cycle();  // 300 s after the exit: still there
    EXPECT_EQ(service.sessions().count(kEditor), 1u);
    EXPECT_FALSE(rig.logs.contains("Pruned exited session"));
    rig.cycle();
    EXPECT_EQ(service.sessions().count(kEditor), 0u);
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] Pruned exited session Editor (" + std::string(kEditor) +
                                  ") from memory."));
    EXPECT_TRUE(rig.database->getSession(kEditor)) << "the row stays";
}

TEST_F(SupervisionService, ASecondInstanceDoesNotTakeTheAnchorWhileTheFirstRuns) {
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"));
    rig.launch(101, "Editor", std::string("org.example.Editor.desktop"));
    rig.start();
    std::vector<ActivityState> states;
    for (int i = 0; i < 5; ++i) {
        rig.cycle();
        states.push_back(rig.session(kEditor).state);
    }
    EXPECT_EQ(rig.session(kEditor).anchorPid, 100);
    EXPECT_EQ(states.front(), ActivityState::idleObserved);
    EXPECT_EQ(states.back(), ActivityState::likelyComplete);
    EXPECT_FALSE(rig.logs.contains("Updating active process PID"));

    // The anchor quits: the other instance takes over at once, without a transition.
    rig.quit(100);
    const auto before = rig.transitions.size();
    rig.cycle();
    EXPECT_EQ(rig.session(kEditor).anchorPid, 101);
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] Updating active process PID for session " +
                                  std::string(kEditor) + " (Editor): 100 🔄 101"));
    EXPECT_EQ(rig.session(kEditor).state, ActivityState::idleObserved);
    EXPECT_EQ(rig.transitions.size(), before + 1) << "likely_complete → idle_observed from the quiet cycle only";
}

TEST_F(SupervisionService, ARelaunchReattachesAnExitedSession) {
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"));
    rig.start();
    rig.quit(100);
    rig.cycle();
    ASSERT_EQ(rig.session(kEditor).state, ActivityState::processExited);
    const auto transitions = rig.transitions.size();
    rig.launch(200, "Editor", std::string("org.example.Editor.desktop"));
    rig.cycle();
    const auto& s = rig.session(kEditor);
    EXPECT_EQ(s.anchorPid, 200);
    EXPECT_EQ(s.state, ActivityState::idleObserved);
    EXPECT_EQ(rig.transitions.size(), transitions) << "the move is not a reported transition";
    const auto row = rig.database->getSession(kEditor);
    EXPECT_EQ(row->anchor_pid, 200);
    EXPECT_FALSE(row->ended_at);
}

TEST_F(SupervisionService, PollingSpeedFollowsKeepAwakeAndComputing) {
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"));
    auto& service = rig.start();
    service.setKeepAwakeActive(true);
    EXPECT_EQ(service.timerInterval(), 60.0) << "nothing computes";
    EXPECT_FALSE(rig.logs.contains("Polling adjusted"));

    rig.table->burn(100, 30'000'000'000);
    rig.cycle();
    EXPECT_EQ(service.timerInterval(), 15.0);
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] Timer stopped"));
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] Polling adjusted to 15s (KA: true, computing: true)"));
    // The next cycle comes 15 s later, on the timer made for that speed.
    const int64_t ticks = rig.session(kEditor).tickCount;
    const int timers = rig.counting.made;
    rig.advance(15s);
    EXPECT_EQ(rig.session(kEditor).tickCount, ticks + 1);
    EXPECT_EQ(rig.counting.made, timers);

    service.setKeepAwakeActive(false);
    EXPECT_EQ(service.timerInterval(), 60.0);
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] Polling adjusted to 60s (KA: false, computing: true)"));
}

TEST_F(SupervisionService, WindowsTheirTitlesAndContexts) {
    rig.launch(100, "Browser", std::string("org.example.Browser.desktop"), "x - Google Chrome");
    rig.addWindow(100, "Picture in Picture");
    rig.addWindow(100, "narrow", 40, 600);
    rig.addWindow(100, "x - Google Chrome");
    auto faded = rig.addWindow(100, "faded");
    rig.windows.find(faded)->alpha = 0.01;
    auto& service = rig.start();
    const std::string id = "org.example.browser.desktop";
    auto contexts = rig.database->getWindowContextsForSession(id);
    ASSERT_EQ(contexts.size(), 1u) << "equal titles give one window; helpers, narrow and faded ones none";
    EXPECT_EQ(contexts[0].window_fingerprint, id + "|x");
    EXPECT_EQ(contexts[0].normalized_title, "x");
    EXPECT_TRUE(contexts[0].is_active);
    EXPECT_EQ(rig.session(id).anchorWindowTitle, "x - Google Chrome");
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] 📌 Anchor window title set for Browser: 'x - Google Chrome'"));
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] 🪟 Window title for Browser: 'x - Google Chrome'"));

    // The owner labels the window; a new front window changes only the latest title.
    ASSERT_EQ(service.updateWorkflowMetadata(id, id + "|x", std::string("Research"), std::nullopt,
                                             protocol::MonitorKind::research),
              supervision::WorkflowSupervisionService::MetadataOutcome::updated);
    rig.addWindow(100, "Docs - Google Chrome");  // on top
    rig.cycle();
    EXPECT_EQ(rig.session(id).anchorWindowTitle, "x - Google Chrome");
    EXPECT_EQ(rig.session(id).lastWindowTitle, "Docs - Google Chrome");
    EXPECT_TRUE(rig.session(id).evidenceRing.back().windowTitleChanged);
    const auto labelled = rig.database->getWindowContext(id + "|x");
    EXPECT_EQ(labelled->monitor_label, "Research");
    EXPECT_EQ(labelled->monitor_kind, "research");

    // No windows: every context inactive, the titles kept.
    std::erase_if(rig.windows.windows, [](const auto& w) { return w.pid == 100; });
    rig.cycle();
    for (const auto& c : rig.database->getWindowContextsForSession(id)) EXPECT_FALSE(c.is_active) << c.window_title;
    EXPECT_EQ(rig.session(id).lastWindowTitle, "Docs - Google Chrome");
    EXPECT_FALSE(rig.session(id).evidenceRing.back().windowTitleChanged);
    const auto activity = service.getActivityByPid().at(100);
    ASSERT_TRUE(activity.windowContexts);
    EXPECT_EQ(activity.windowContexts->size(), 2u);
}

TEST_F(SupervisionService, ReadOutsAndClearing) {
    auto& service = rig.start();
    EXPECT_FALSE(service.getMonitoredAppSummaries()) << "no session: no list at all";
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"));
    rig.cycle();
    const auto summaries = service.getMonitoredAppSummaries();
    ASSERT_TRUE(summaries && summaries->size() == 1);
    const auto& summary = summaries->front();
    EXPECT_EQ(summary.sessionId, kEditor);
    EXPECT_EQ(summary.state, "idle_observed");
    EXPECT_EQ(summary.attentionRequired, "none");
    EXPECT_FALSE(summary.windowContexts) << "no window: absent, not empty";
    ASSERT_TRUE(summary.configurationVersion);
    EXPECT_EQ(summary.configurationVersion, service.nativeWorkflowConfiguration(kEditor).version());
    const auto metadata = service.getSessionMetadata(kEditor);
    EXPECT_FALSE(metadata.kind);
    EXPECT_FALSE(metadata.label);

    const int changes = rig.activityChanges;
    service.clearAllSessions();
    EXPECT_TRUE(service.sessions().empty());
    EXPECT_EQ(rig.activityChanges, changes + 1);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM workflow_sessions"), 0);
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] All sessions cleared from memory and database."));
    rig.cycle();
    ASSERT_EQ(service.sessions().size(), 1u);
    EXPECT_EQ(rig.session(kEditor).tickCount, 1) << "a fresh session";
}

}  // namespace workflow_supervision_tests
