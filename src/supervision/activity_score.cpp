#include "supervision/activity_score.h"

#include <algorithm>

namespace vantorel::supervision {

using protocol::ActivityState;

std::int64_t calculateScore(const protocol::ActivityEvidence& e) {
    std::int64_t score = 0;
    if (e.cpuPercent > 0.5) score += 40;
    if (e.cpuPercent > 5) score += 20;
    if (e.cpuPercent > 15) score += 10;
    const double net = e.netReceivedBytesPerSec + e.netSentBytesPerSec;
    if (net > 100'000) score += 25;
    if (net > 1'000'000) score += 15;
    const double disk = e.diskReadBytesPerSec + e.diskWriteBytesPerSec;
    if (disk > 500'000) score += 15;
    if (disk > 5'000'000) score += 10;
    if (e.windowTitleChanged) score += 3;
    if (e.frontmostRecently) score += 30;
    return std::min<std::int64_t>(score, 100);
}

StateStep nextState(ActivityState old, std::int64_t score, bool gone, std::int64_t consecutiveIdleCycles) {
    if (gone) return {ActivityState::processExited, consecutiveIdleCycles};
    if (score >= kComputingThreshold) return {ActivityState::computing, 0};
    const std::int64_t n = consecutiveIdleCycles + 1;
    if (n >= kLikelyCompleteAfterCycles) return {ActivityState::likelyComplete, n};
    if (n >= kIdleAfterCycles) return {ActivityState::idleObserved, n};
    // One quiet cycle is tolerated while computing.
    return {old == ActivityState::computing ? ActivityState::computing : ActivityState::idleObserved, n};
}

double calculateConfidence(ActivityState state, const std::vector<protocol::ActivityEvidence>& ring,
                           std::int64_t consecutiveIdleCycles) {
    switch (state) {
        case ActivityState::computing: {
            const std::size_t from = ring.size() > 3 ? ring.size() - 3 : 0;
            int busy = 0;
            for (std::size_t i = from; i < ring.size(); ++i)
                if (calculateScore(ring[i]) >= kComputingThreshold) ++busy;
            return std::min(0.5 + 0.17 * busy, 1.0);
        }
        case ActivityState::idleObserved: return 0.4;
        case ActivityState::likelyComplete:
            return 0.6 + 0.35 * static_cast<double>(std::clamp<std::int64_t>(consecutiveIdleCycles, 0, 10)) / 10.0;
        case ActivityState::processExited: return 1.0;
        case ActivityState::unknown: return 0.0;
    }
    return 0.0;
}

bool deriveTrack(const std::optional<bool>& userTrackOverride, ActivityState state) {
    return userTrackOverride.value_or(false) && state != ActivityState::processExited;
}

}  // namespace vantorel::supervision
