// Session rows: written at creation and at the end of every cycle, read back at start for the
// applications that still run, ended for those that do not.
#include <algorithm>
#include <limits>

#include "core/json.h"
#include "core/log.h"
#include "supervision/activity_score.h"
#include "supervision/workflow_supervision_service.h"

namespace vantorel::supervision {

namespace {

constexpr const char* kTag = "WorkflowSupervision";

std::optional<std::string> patternsText(const std::set<std::string>& patterns) {
    core::json::Writer writer;
    writer.beginArray();
    for (const auto& p : patterns) writer.string(p);
    writer.endArray();
    return std::move(writer).result();
}

// A JSON array of texts; none for anything else.
std::optional<std::set<std::string>> patternsFrom(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto document = core::json::parseObject("{\"p\":" + *text + "}", core::json::Limits{});
    if (!document) return std::nullopt;
    const auto list = document->root().find("p");
    if (!list || !list->isArray()) return std::nullopt;
    std::set<std::string> patterns;
    for (const auto element : list->elements()) {
        if (!element.isString()) return std::nullopt;
        patterns.insert(std::string(element.string()));
    }
    return patterns;
}

}  // namespace

void WorkflowSupervisionService::saveNewSessionRow(const MonitoredSession& s) {
    storage::WorkflowSessionRecord row;
    row.session_id = s.sessionId;
    row.anchor_pid = s.anchorPid;
    row.anchor_process_name = s.anchorAppName;
    row.bundle_id = s.anchorBundleId;
    row.workflow_name = s.monitorLabel;
    if (s.monitorKind) row.monitor_kind = std::string(protocol::wireName(*s.monitorKind));
    row.monitor_label = s.monitorLabel;
    row.state = "unknown";
    row.started_at = s.startedAt;
    row.updated_at = clock_.wallMillis();
    row.track = false;
    row.process_name_patterns = patternsText(s.processNamePatterns);
    database_.saveSession(std::move(row));
}

void WorkflowSupervisionService::updateSessionRow(const MonitoredSession& s, std::int64_t now) {
    auto row = database_.getSession(s.sessionId);
    if (!row) return;
    row->state = std::string(protocol::wireName(s.state));
    row->activity_score = s.evidenceRing.empty() ? 0 : calculateScore(s.evidenceRing.back());
    row->score_sum = s.scoreSum;
    row->tick_count = s.tickCount;
    row->track = s.track;
    if (s.userTrackOverride) row->user_track_override = *s.userTrackOverride ? 1 : 0;
    else row->user_track_override.reset();
    row->workflow_description = s.workflowDescription;
    row->workflow_name = s.workflowName;
    row->anchor_window_title = s.anchorWindowTitle;
    row->updated_at = now;
    if (s.state == ActivityState::processExited) row->ended_at = now;
    database_.saveSession(std::move(*row));
}

void WorkflowSupervisionService::restoreActiveSessions() {
    const auto rows = database_.getActiveSessions();
    if (rows.empty()) return;
    core::log(kTag, "Restoring " + std::to_string(rows.size()) + " active session(s) from SQLite");
    const std::int64_t now = clock_.wallMillis();
    const std::int64_t nowUptime = clock_.uptimeMillis();
    const ProcessTableSample all = sampler_.sampleAllProcesses();
    for (const auto& row : rows) {
        const bool fits = row.anchor_pid && *row.anchor_pid >= std::numeric_limits<std::int32_t>::min() &&
                          *row.anchor_pid <= std::numeric_limits<std::int32_t>::max();
        if (!fits || all.processes.count(static_cast<std::int32_t>(*row.anchor_pid)) == 0) {
            core::log(kTag, "Anchor PID " + std::to_string(row.anchor_pid.value_or(0)) + " for session " +
                                row.session_id + " is no longer running. Marking ended.");
            database_.endSession(row.session_id, now);
            continue;
        }
        const auto evidenceRows = database_.getEvidenceForSession(row.session_id);
        MonitoredSession s;
        const std::size_t from = evidenceRows.size() > kMaxEvidenceEntries ? evidenceRows.size() - kMaxEvidenceEntries : 0;
        for (std::size_t i = from; i < evidenceRows.size(); ++i) s.evidenceRing.push_back(evidenceFromRecord(evidenceRows[i]));
        s.processNamePatterns = patternsFrom(row.process_name_patterns)
                                    .value_or(deriveProcessNamePatterns(row.anchor_process_name, row.bundle_id));
        s.sessionId = row.session_id;
        s.anchorPid = static_cast<std::int32_t>(*row.anchor_pid);
        s.anchorBundleId = row.bundle_id;
        s.anchorAppName = row.anchor_process_name;
        s.startedAt = row.started_at;
        s.monitorLabel = row.monitor_label;
        s.anchorWindowTitle = row.anchor_window_title;
        s.track = row.track;
        s.workflowDescription = row.workflow_description;
        s.workflowName = row.workflow_name;
        s.scoreSum = row.score_sum;
        s.tickCount = row.tick_count;
        if (row.monitor_kind) s.monitorKind = protocol::monitorKindFromWire(*row.monitor_kind);
        s.knownPids = {s.anchorPid};
        s.state = protocol::activityStateFromWire(row.state).value_or(ActivityState::unknown);
        s.stateChangedAt = row.updated_at;
        // The same age on the uptime clock (a row from the future counts as new).
        s.stateChangedUptime = nowUptime - std::clamp<std::int64_t>(now - row.updated_at, 0, nowUptime);
        if (row.user_track_override) s.userTrackOverride = *row.user_track_override == 1;
        sessions_[s.sessionId] = std::move(s);
    }
}

void WorkflowSupervisionService::clearAllSessions() {
    sessions_.clear();
    database_.clearDatabase();
    activityChanged();
    core::log(kTag, "All sessions cleared from memory and database.");
}

}  // namespace vantorel::supervision
