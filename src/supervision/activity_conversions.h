#pragma once
// The supervision records as the service builds them: time texts, the zero evidence, the
// attention level, and the conversions between an evidence or a window context and its stored row.

#include <cstdint>
#include <string>

#include "protocol/activity_records.h"
#include "storage/workflow_records.h"

namespace vantorel::supervision {

using protocol::ActivityEvidence;
using protocol::ActivityState;
using protocol::AppActivityInfo;
using protocol::AttentionLevel;
using protocol::MonitoredAppSummary;
using protocol::MonitorKind;
using protocol::WindowContextInfo;

// ISO-8601 in UTC with three fractional digits and "Z"; "" outside the years 0000 to 9999.
std::string timeText(std::int64_t millis);

// What a session without a sample reports: no rates, no flags, no processes, stamped now.
ActivityEvidence zeroEvidence(std::int64_t nowMillis);

// "none" while untracked; tracked: "low" when idle observed, "high" when likely complete or exited.
AttentionLevel attentionLevel(ActivityState state, bool track);

// The stored row of one evidence (its id assigned by the database).
storage::ActivityEvidenceRecord evidenceRecord(const std::string& sessionId, const ActivityEvidence& evidence,
                                               std::int64_t sampledAtMillis);
// An evidence read back: absent rates 0, an absent process count 1.
ActivityEvidence evidenceFromRecord(const storage::ActivityEvidenceRecord& record);

// A window context as reported, with the version of its window configuration.
WindowContextInfo windowContextInfo(const storage::WindowContextRecord& record);

}  // namespace vantorel::supervision
