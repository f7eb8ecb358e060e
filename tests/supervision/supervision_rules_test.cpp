// The plain rules of supervision: the score, the state machine, the confidence, tracking and
// attention, title normalisation, the evidence rows and the byte texts.
#include <gtest/gtest.h>

#include <cmath>

#include "supervision/activity_conversions.h"
#include "supervision/activity_score.h"
#include "supervision/process_sampler.h"
#include "supervision/window_titles.h"

namespace supervision_rules_tests {

using namespace vantorel;
using namespace vantorel::supervision;
using protocol::ActivityState;

ActivityEvidence evidence(double cpu, double rx = 0, double tx = 0, double read = 0, double write = 0,
                          bool title = false, bool front = false) {
    ActivityEvidence e;
    e.cpuPercent = cpu;
    e.netReceivedBytesPerSec = rx;
    e.netSentBytesPerSec = tx;
    e.diskReadBytesPerSec = read;
    e.diskWriteBytesPerSec = write;
    e.windowTitleChanged = title;
    e.frontmostRecently = front;
    return e;
}

TEST(SupervisionScore, ThresholdsAreStrictAndCumulativeAndCapped) {
    const struct {
        ActivityEvidence e;
        std::int64_t score;
    } table[] = {
        {evidence(0.5), 0},
        {evidence(0.51), 40},
        {evidence(5.0), 40},
        {evidence(5.01), 60},
        {evidence(20), 70},
        {evidence(0, 60'000, 60'000), 25},  // both directions together
        {evidence(0, 1'000'001), 40},
        {evidence(0, 0, 0, 250'001, 250'000), 15},
        {evidence(0, 0, 0, 5'000'001), 25},
        {evidence(0, 0, 0, 0, 0, true), 3},
        {evidence(0, 0, 0, 0, 0, false, true), 30},
        {evidence(20, 2'000'000, 0, 6'000'000, 0, true, true), 100},  // 168 before the cap
    };
    for (const auto& row : table) EXPECT_EQ(calculateScore(row.e), row.score) << row.e.cpuPercent;
}

TEST(SupervisionStates, QuietCyclesThenActivityAndExit) {
    // From computing, scores of 10 five times, then 30.
    ActivityState state = ActivityState::computing;
    std::int64_t idle = 0;
    std::vector<ActivityState> seen;
    for (int i = 0; i < 5; ++i) {
        const auto step = nextState(state, 10, false, idle);
        state = step.state;
        idle = step.consecutiveIdleCycles;
        seen.push_back(state);
    }
    EXPECT_EQ(seen, (std::vector<ActivityState>{ActivityState::computing, ActivityState::idleObserved,
                                               ActivityState::idleObserved, ActivityState::idleObserved,
                                               ActivityState::likelyComplete}));
    EXPECT_EQ(idle, 5);
    const auto busy = nextState(state, 30, false, idle);
    EXPECT_EQ(busy.state, ActivityState::computing);
    EXPECT_EQ(busy.consecutiveIdleCycles, 0);

    // A first quiet cycle outside computing is idle at once; gone keeps the idle count.
    EXPECT_EQ(nextState(ActivityState::unknown, 0, false, 0).state, ActivityState::idleObserved);
    EXPECT_EQ(nextState(ActivityState::likelyComplete, 0, false, 7).consecutiveIdleCycles, 8);
    const auto exited = nextState(ActivityState::computing, 90, true, 3);
    EXPECT_EQ(exited.state, ActivityState::processExited);
    EXPECT_EQ(exited.consecutiveIdleCycles, 3);
}

TEST(SupervisionConfidence, ByStateAndRecentBusyEntries) {
    EXPECT_NEAR(calculateConfidence(ActivityState::computing, {evidence(1)}, 0), 0.67, 1e-9);
    EXPECT_NEAR(calculateConfidence(ActivityState::computing, {}, 0), 0.5, 1e-9);
    // Only the newest three count; a front entry always counts as busy.
    const std::vector<ActivityEvidence> ring{evidence(0), evidence(0), evidence(1), evidence(0, 0, 0, 0, 0, false, true),
                                             evidence(50)};
    EXPECT_NEAR(calculateConfidence(ActivityState::computing, ring, 0), 1.0, 1e-9);
    EXPECT_NEAR(calculateConfidence(ActivityState::likelyComplete, {}, 7), 0.845, 1e-9);
    EXPECT_NEAR(calculateConfidence(ActivityState::likelyComplete, {}, 5), 0.775, 1e-9);
    EXPECT_NEAR(calculateConfidence(ActivityState::likelyComplete, {}, 40), 0.95, 1e-9);
    EXPECT_EQ(calculateConfidence(ActivityState::idleObserved, {}, 2), 0.4);
    EXPECT_EQ(calculateConfidence(ActivityState::processExited, {}, 0), 1.0);
    EXPECT_EQ(calculateConfidence(ActivityState::unknown, {}, 0), 0.0);
}

TEST(SupervisionTracking, OwnersChoiceWhileRunningAndAttention) {
    EXPECT_TRUE(deriveTrack(true, ActivityState::idleObserved));
    EXPECT_FALSE(deriveTrack(true, ActivityState::processExited));
    EXPECT_FALSE(deriveTrack(false, ActivityState::computing));
    EXPECT_FALSE(deriveTrack(std::nullopt, ActivityState::computing));
    const struct {
        ActivityState state;
        protocol::AttentionLevel tracked;
    } table[] = {{ActivityState::computing, protocol::AttentionLevel::none},
                 {ActivityState::idleObserved, protocol::AttentionLevel::low},
                 {ActivityState::likelyComplete, protocol::AttentionLevel::high},
                 {ActivityState::processExited, protocol::AttentionLevel::high},
                 {ActivityState::unknown, protocol::AttentionLevel::none}};
    for (const auto& row : table) {
        EXPECT_EQ(attentionLevel(row.state, true), row.tracked);
        EXPECT_EQ(attentionLevel(row.state, false), protocol::AttentionLevel::none);
    }
}

TEST(SupervisionTitles, NormalisedFormsAndHelperWindows) {
    const std::pair<const char*, const char*> table[] = {
        {"x - Google Chrome", "x"},
        {"Inbox - Gmail - Google Chrome", "inbox"},
        {"main.cpp - vantorel - Visual Studio Code", "main"},
        {"  README.md — project — Cursor  ", "readme"},
        {"Plain Title", "plain title"},
        {"archive.tar", "archive"},
        {"Notes \u2014 Finder", "notes"},
        {"Terminal - iTerm2", "terminal"},
        {"", ""},
    };
    for (const auto& [title, normalised] : table) EXPECT_EQ(normalizeTitle(title), normalised) << title;
    // Titles that differ only in an application suffix share one fingerprint.
    EXPECT_EQ(normalizeTitle("Report - Safari"), normalizeTitle("Report \u2014 Safari"));
    EXPECT_TRUE(isDummyWindow("Picture in Picture"));
    EXPECT_TRUE(isDummyWindow("  PICTURE-IN-PICTURE "));
    EXPECT_TRUE(isDummyWindow("DevTools - example.org"));
    EXPECT_FALSE(isDummyWindow("   "));
    EXPECT_FALSE(isDummyWindow("Pictures"));
}

TEST(SupervisionRecords, EvidenceRowsAndTheZeroEvidence) {
    const ActivityEvidence zero = zeroEvidence(1'780'000'000'250);
    EXPECT_EQ(zero.sampledAt, "2026-05-28T20:26:40.250Z");
    EXPECT_EQ(zero.processCount, 0);
    EXPECT_FALSE(zero.frontmostRecently);

    ActivityEvidence e = evidence(12.5, 1, 2, 3, 4, true, true);
    e.processCount = 3;
    const auto row = evidenceRecord("app", e, 1'780'000'000'000);
    EXPECT_EQ(row.session_id, "app");
    EXPECT_EQ(row.net_tx_bps, 2.0);
    EXPECT_FALSE(row.id);
    const auto back = evidenceFromRecord(row);
    EXPECT_EQ(back.cpuPercent, 12.5);
    EXPECT_EQ(back.processCount, 3);
    EXPECT_TRUE(back.windowTitleChanged && back.frontmostRecently);
    EXPECT_EQ(back.sampledAt, "2026-05-28T20:26:40.000Z");

    storage::ActivityEvidenceRecord sparse;
    sparse.session_id = "app";
    const auto restored = evidenceFromRecord(sparse);
    EXPECT_EQ(restored.processCount, 1) << "an absent count reads as one process";
    EXPECT_EQ(restored.diskWriteBytesPerSec, 0.0);
}

TEST(SupervisionRecords, WindowContextCarriesItsConfigurationVersion) {
    storage::WindowContextRecord row;
    row.window_fingerprint = "app|doc";
    row.session_id = "app";
    row.window_title = "Doc";
    row.normalized_title = "doc";
    row.monitor_label = "Writing";
    row.last_seen_at = 1'780'000'000'000;
    row.window_id = 42;
    const auto info = windowContextInfo(row);
    EXPECT_EQ(info.lastSeenAt, "2026-05-28T20:26:40.000Z");
    ASSERT_TRUE(info.configurationVersion);
    EXPECT_EQ(info.configurationVersion->size(), 64u);
    row.monitor_label = "Reading";
    EXPECT_NE(windowContextInfo(row).configurationVersion, info.configurationVersion);
}

TEST(SupervisionRecords, ByteTexts) {
    EXPECT_EQ(ProcessSampler::formatBytes(999), "999B");
    EXPECT_EQ(ProcessSampler::formatBytes(1500), "1.5KB");
    EXPECT_EQ(ProcessSampler::formatBytes(2'000'000), "2.0MB");
    EXPECT_EQ(ProcessSampler::formatBytes(3'100'000'000.0), "3.1GB");
}

}  // namespace supervision_rules_tests
