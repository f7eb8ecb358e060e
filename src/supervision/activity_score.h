#pragma once
// The score of one evidence, the workflow state machine, the confidence in a state and the
// tracking flag. Plain computation; the thresholds are the service's.

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/activity_records.h"

namespace vantorel::supervision {

inline constexpr std::int64_t kComputingThreshold = 25;
inline constexpr std::int64_t kIdleAfterCycles = 2;
inline constexpr std::int64_t kLikelyCompleteAfterCycles = 5;
inline constexpr std::size_t kMaxEvidenceEntries = 10;

// 0 to 100: CPU (40, 20, 10 above 0.5, 5, 15 %), network (25, 15 above 100 kB/s and 1 MB/s, both
// directions together), storage (15, 10 above 500 kB/s and 5 MB/s), a title change (3), in front (30).
std::int64_t calculateScore(const protocol::ActivityEvidence& evidence);

struct StateStep {
    protocol::ActivityState state = protocol::ActivityState::unknown;
    std::int64_t consecutiveIdleCycles = 0;
};
// The state after one cycle. `gone`: no known process runs and the session had a sample before.
StateStep nextState(protocol::ActivityState old, std::int64_t score, bool gone, std::int64_t consecutiveIdleCycles);

// Computing: 0.5 + 0.17 per busy entry among the newest three (at most 1); idle observed 0.4;
// likely complete 0.6 + 0.35 × min(idle cycles, 10) / 10; exited 1; unknown 0.
double calculateConfidence(protocol::ActivityState state, const std::vector<protocol::ActivityEvidence>& ring,
                           std::int64_t consecutiveIdleCycles);

// Tracked exactly when the owner chose to and the application still runs.
bool deriveTrack(const std::optional<bool>& userTrackOverride, protocol::ActivityState state);

}  // namespace vantorel::supervision
