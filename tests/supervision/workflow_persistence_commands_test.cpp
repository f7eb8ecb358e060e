// Supervision across a restart of the agent (the same SQLite file opened by a new instance), and
// the owner's commands and typed configuration changes.
#include <gtest/gtest.h>

#include "operations/native_dispatch_error.h"
#include "operations/native_effect_fence.h"
#include "operations/native_workflow_control.h"
#include "supervision_fixture.h"

namespace workflow_persistence_tests {

using namespace vantorel;
using protocol::ActivityState;
using vantorel::testing::SupervisionRig;
using Outcome = supervision::WorkflowSupervisionService::MetadataOutcome;

constexpr const char* kEditor = "org.example.editor.desktop";

class SupervisionPersistence : public ::testing::Test {
protected:
    int64_t count(const char* sql, std::initializer_list<storage::SqlValue> args = {}) {
        return rig.database->dbQueue().queryOne(sql, args)->integer("n");
    }
    SupervisionRig rig;
};

TEST_F(SupervisionPersistence, ARestartWithTheApplicationRunningRestoresItsSession) {
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"), "notes.txt - Editor");
    auto& first = rig.start();
    first.updateWorkflowMetadata(kEditor, std::nullopt, std::string("Nightly build"), std::string("The release"),
                                 protocol::MonitorKind::build);
    first.setTrackWorkflow(kEditor, true);
    for (int i = 0; i < 14; ++i) {
        if (i % 2 == 0) rig.table->burn(100, 20'000'000'000);
        rig.cycle();
    }
    const auto before = rig.session(kEditor);
    ASSERT_EQ(before.tickCount, 15);

    auto& second = rig.restart();
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] Restoring 1 active session(s) from SQLite"));
    const auto& s = rig.session(kEditor);
    EXPECT_EQ(s.anchorAppName, "Editor");
    EXPECT_EQ(s.workflowName, "Nightly build");
    EXPECT_EQ(s.monitorLabel, "Nightly build") << "the stored label took the name";
    EXPECT_EQ(s.workflowDescription, "The release");
    EXPECT_EQ(s.monitorKind, protocol::MonitorKind::build);
    EXPECT_EQ(s.userTrackOverride, true);
    EXPECT_TRUE(s.track);
    EXPECT_EQ(s.anchorWindowTitle, "notes.txt - Editor");
    EXPECT_EQ(s.processNamePatterns, before.processNamePatterns);
    // The construction ran one cycle: a first sample after the restored ones.
    EXPECT_EQ(s.tickCount, before.tickCount + 1);
    EXPECT_EQ(s.scoreSum, before.scoreSum + 0);
    ASSERT_EQ(s.evidenceRing.size(), 10u);
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(s.evidenceRing[i].sampledAt, before.evidenceRing[i + 1].sampledAt) << "the newest ten, oldest first";
    EXPECT_EQ(s.evidenceRing.back().cpuPercent, 0.0);
    EXPECT_EQ(second.getActivityByPid().count(100), 1u);
}

TEST_F(SupervisionPersistence, ARestartAfterTheApplicationQuitEndsItsRow) {
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"));
    rig.start();
    rig.service.reset();
    rig.quit(100);
    rig.restart();
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] Anchor PID 100 for session " + std::string(kEditor) +
                                  " is no longer running. Marking ended."));
    EXPECT_TRUE(rig.service->sessions().empty());
    const auto row = rig.database->getSession(kEditor);
    EXPECT_EQ(row->state, "process_exited");
    EXPECT_TRUE(row->ended_at);
}

TEST_F(SupervisionPersistence, StoredRowsReadBackLeniently) {
    rig.table->add(100, 1, "Odd");
    storage::WorkflowSessionRecord row;
    row.session_id = "odd";
    row.anchor_pid = 100;
    row.anchor_process_name = "Odd";
    row.state = "Computing";  // not a raw value
    row.process_name_patterns = R"({"not":"a list"})";
    row.user_track_override = 7;
    row.started_at = row.updated_at = rig.clock.wallMillis();
    rig.database->saveSession(row);
    storage::ActivityEvidenceRecord evidence;
    evidence.session_id = "odd";
    evidence.sampled_at = rig.clock.wallMillis() - 1000;
    rig.database->saveEvidence(evidence, 100);
    storage::WorkflowSessionRecord far = row;
    far.session_id = "far";
    far.anchor_pid = int64_t{1} << 40;  // no 32-bit pid
    rig.database->saveSession(far);

    // Restored without its application in the list: the first cycle decides from the processes.
    supervision::WorkflowSupervisionService service(rig.scheduler, *rig.database,
                                                    {rig.table, &rig.windows, &rig.applications, nullptr});
    const auto& s = service.sessions().at("odd");
    EXPECT_EQ(s.evidenceRing.front().processCount, 1) << "an evidence without a count restores with one";
    EXPECT_EQ(s.processNamePatterns, (std::set<std::string>{"Odd", "Odd Helper"}));
    EXPECT_EQ(s.userTrackOverride, false);
    EXPECT_EQ(s.state, ActivityState::idleObserved);
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] 👀 State: unknown → idle_observed (Odd)"))
        << "a state text that is no raw value restores as unknown";
    EXPECT_EQ(service.sessions().count("far"), 0u);
    EXPECT_EQ(rig.database->getSession("far")->state, "process_exited");
}

TEST_F(SupervisionPersistence, EvidenceRowsStopAtTheNewestHundred) {
    rig.launch(100, "Editor", std::string("org.example.Editor.desktop"));
    rig.start();
    for (int i = 0; i < 149; ++i) rig.cycle();
    EXPECT_EQ(rig.session(kEditor).tickCount, 150);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM activity_evidence WHERE session_id = ?", {std::string(kEditor)}), 100);
}

class SupervisionCommands : public ::testing::Test {
protected:
    SupervisionCommands() {
        rig.launch(100, "Editor", std::string("org.example.Editor.desktop"), "notes.txt - Editor");
        rig.start();
        service = rig.service.get();
    }
    std::shared_ptr<operations::NativeEffectFence> fence() {
        return operations::NativeEffectFence::create(rig.scheduler, [] {}, [this] { ++began; });
    }
    SupervisionRig rig;
    supervision::WorkflowSupervisionService* service = nullptr;
    int began = 0;
};

TEST_F(SupervisionCommands, TrackingChoicesTakeEffectWithinTheCall) {
    EXPECT_TRUE(service->setTrackWorkflow(kEditor, true));
    rig.table->burn(100, 60'000'000'000);
    rig.cycle();
    ASSERT_EQ(rig.session(kEditor).state, ActivityState::computing);
    ASSERT_TRUE(rig.session(kEditor).track);
    EXPECT_TRUE(service->setTrackWorkflow(kEditor, false));
    EXPECT_FALSE(rig.session(kEditor).track) << "the command runs a cycle";
    EXPECT_EQ(rig.database->getSession(kEditor)->user_track_override, 0);
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] User manual track override set for Editor to false"));
    EXPECT_FALSE(service->setTrackWorkflow("no.such.session", true));
}

TEST_F(SupervisionCommands, MetadataChangesWhatItNames) {
    const int changes = rig.activityChanges;
    EXPECT_EQ(service->updateWorkflowMetadata(kEditor, std::string(""), std::nullopt, std::string("only this"),
                                              std::nullopt),
              Outcome::updated);
    const auto& s = rig.session(kEditor);
    EXPECT_EQ(s.workflowDescription, "only this");
    EXPECT_FALSE(s.workflowName);
    EXPECT_FALSE(s.monitorKind);
    EXPECT_EQ(service->updateWorkflowMetadata(kEditor, std::nullopt, std::string("Renamed"), std::nullopt,
                                              protocol::MonitorKind::aiAgent),
              Outcome::updated);
    EXPECT_EQ(s.workflowName, "Renamed");
    EXPECT_FALSE(s.monitorLabel) << "the label in memory changes only after a restart";
    const auto row = rig.database->getSession(kEditor);
    EXPECT_EQ(row->workflow_name, "Renamed");
    EXPECT_EQ(row->monitor_label, "Renamed");
    EXPECT_EQ(row->monitor_kind, "ai_agent");
    EXPECT_EQ(service->getSessionMetadata(kEditor).kind, "ai_agent");

    EXPECT_EQ(service->updateWorkflowMetadata("nobody", std::nullopt, std::string("x"), std::nullopt, std::nullopt),
              Outcome::sessionUnavailable);
    EXPECT_EQ(service->updateWorkflowMetadata(kEditor, std::string("missing|window"), std::string("x"), std::nullopt,
                                              std::nullopt),
              Outcome::windowUnavailable);
    EXPECT_TRUE(rig.logs.contains("[WorkflowSupervision] Warning: window context missing|window not found in database "
                                  "for update."));
    EXPECT_EQ(rig.activityChanges, changes + 3) << "a missing window still signals a change";
}

TEST_F(SupervisionCommands, TypedSessionChangesAgainstTheVersionSeen) {
    const auto current = service->nativeWorkflowConfiguration(kEditor);
    auto stale = current;
    stale.description = std::string("an older description");
    const auto rowBefore = rig.database->getSession(kEditor);
    const auto refused = [&](const operations::NativeWorkflowConfiguration& expected,
                             const operations::NativeWorkflowChange& change) -> std::optional<storage::NativeDispatchError> {
        auto f = fence();
        try {
            service->applyNativeWorkflowChange(expected, change, *f);
        } catch (const operations::NativeDispatchFailure& failure) {
            return failure.error();
        }
        return std::nullopt;
    };
    EXPECT_EQ(refused(stale, operations::NativeWorkflowMetadataChange{std::string("n"), std::nullopt, std::nullopt}),
              storage::NativeDispatchError::invalidCommand);
    EXPECT_EQ(refused(current, operations::NativeWorkflowMetadataChange{std::nullopt, std::nullopt, std::string("AI")}),
              storage::NativeDispatchError::invalidArguments);
    EXPECT_EQ(rig.database->getSession(kEditor), rowBefore) << "nothing written";
    EXPECT_EQ(began, 0);

    const int changes = rig.activityChanges;
    const int64_t ticks = rig.session(kEditor).tickCount;
    auto f = fence();
    const auto named = service->applyNativeWorkflowChange(
        current, operations::NativeWorkflowConfigurationChange{std::nullopt, std::string("Agent run"), std::nullopt,
                                                                std::string("ai_agent")},
        *f);
    EXPECT_EQ(named.kind, "ai_agent");
    EXPECT_EQ(named.name, "Agent run");
    EXPECT_EQ(began, 1);
    EXPECT_TRUE(f->hasBegun());
    EXPECT_EQ(rig.activityChanges, changes + 1);
    EXPECT_EQ(rig.session(kEditor).tickCount, ticks) << "only a tracking change runs a cycle";
    EXPECT_EQ(rig.database->getSession(kEditor)->monitor_kind, "ai_agent");

    // Tracking through the typed path runs a cycle; a closed fence stops the write.
    rig.advance(std::chrono::seconds(1));
    auto g = fence();
    service->applyNativeWorkflowChange(named, operations::NativeWorkflowConfigurationChange{true, {}, {}, {}}, *g);
    EXPECT_EQ(rig.session(kEditor).tickCount, ticks + 1);
    EXPECT_TRUE(rig.session(kEditor).track);
    auto closed = fence();
    closed->close();
    const auto tracked = service->nativeWorkflowConfiguration(kEditor);
    EXPECT_THROW(service->applyNativeWorkflowChange(tracked, operations::NativeWorkflowTrackingChange{false}, *closed),
                 operations::NativeDispatchFailure);
    EXPECT_EQ(rig.database->getSession(kEditor)->user_track_override, 1);
    EXPECT_EQ(rig.session(kEditor).userTrackOverride, true);

    // Through the prepared operation, as the typed handler runs it.
    const auto latest = service->nativeWorkflowConfiguration(kEditor);
    auto prepared = operations::NativeWorkflowControl::prepare(
        kEditor, *latest.version(), operations::NativeWorkflowMetadataChange{std::nullopt, std::string("Done"), std::nullopt},
        [&] { return service->nativeWorkflowConfiguration(kEditor); },
        [&](const auto& c, const auto& change, auto& fence) { return service->applyNativeWorkflowChange(c, change, fence); });
    auto h = fence();
    prepared.start(*h, nullptr);
    EXPECT_EQ(rig.session(kEditor).workflowDescription, "Done");
}

TEST_F(SupervisionCommands, TypedWindowChanges) {
    const std::string fingerprint = std::string(kEditor) + "|notes";
    const auto current = service->nativeWorkflowWindowConfiguration(kEditor, fingerprint);
    EXPECT_EQ(current.fingerprint, fingerprint);
    EXPECT_TRUE(current.windowId);
    auto f = fence();
    EXPECT_THROW(service->applyNativeWorkflowWindowChange(current, std::nullopt, std::nullopt, std::string("bogus"), *f),
                 operations::NativeDispatchFailure);
    try {
        service->applyNativeWorkflowWindowChange(current, std::nullopt, std::nullopt, std::string("bogus"), *f);
    } catch (const operations::NativeDispatchFailure& failure) {
        EXPECT_EQ(failure.error(), storage::NativeDispatchError::invalidCommand) << "a window's unknown kind";
    }
    const auto changed =
        service->applyNativeWorkflowWindowChange(current, std::string("Notes"), std::nullopt, std::string("ai_agent"), *f);
    EXPECT_EQ(changed.name, "Notes");
    EXPECT_EQ(changed.kind, "ai_agent");
    EXPECT_THROW(service->nativeWorkflowWindowConfiguration(kEditor, "other|window"), operations::NativeDispatchFailure);
    EXPECT_THROW(service->nativeWorkflowConfiguration("nobody"), operations::NativeDispatchFailure);
}

}  // namespace workflow_persistence_tests
