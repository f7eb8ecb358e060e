// Construction, discovery, the supervision cycle, the timer and the read-outs.
#include "supervision/workflow_supervision_service.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/log.h"
#include "core/text.h"
#include "supervision/activity_score.h"

namespace vantorel::supervision {

namespace {

constexpr const char* kTag = "WorkflowSupervision";

void supervisionLog(const std::string& message) { core::log(kTag, message); }

std::string stateMark(ActivityState state) {
    switch (state) {
        case ActivityState::computing: return "🔥";
        case ActivityState::idleObserved: return "👀";
        case ActivityState::likelyComplete: return "💤";
        case ActivityState::processExited: return "💀";
        case ActivityState::unknown: return "";
    }
    return "";
}

std::string intervalText(double seconds) { return core::generalDecimal(seconds); }

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

const std::set<std::string, std::less<>>& WorkflowSupervisionService::excludedBundleIds() {
    static const std::set<std::string, std::less<>> ids = {
        "com.apple.finder",        "com.apple.dock",         "com.apple.controlcenter", "com.apple.notificationcenterui",
        "com.apple.loginwindow",   "com.apple.SystemUIServer", "com.apple.WindowManager", "com.apple.screentimeui",
        "com.glenmarsh.vantorel", "com.glenmarsh.vantorel-agent"};
    return ids;
}

WorkflowSupervisionService::WorkflowSupervisionService(core::Scheduler& scheduler, storage::LocalDatabase& database,
                                                       SupervisionPlatform platform)
    : scheduler_(scheduler),
      clock_(scheduler.clock()),
      database_(database),
      platform_(std::move(platform)),
      sampler_(scheduler, platform_.processes) {
    restoreActiveSessions();
    sampler_.refreshNetworkStats();
    ensureTimerRunning();
}

WorkflowSupervisionService::~WorkflowSupervisionService() { timer_.cancel(); }

// ---- identity of an application ----

std::string WorkflowSupervisionService::sessionIdentifier(const std::optional<std::string>& bundleId,
                                                          std::string_view appName) {
    if (bundleId && !bundleId->empty())
        return QString::fromStdString(*bundleId).trimmed().toLower().toStdString();
    QString name = QString::fromUtf8(appName.data(), static_cast<qsizetype>(appName.size())).trimmed();
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    return name.toLower().toStdString();
}

std::set<std::string> WorkflowSupervisionService::deriveProcessNamePatterns(const std::string& appName,
                                                                            const std::optional<std::string>& bundleId) {
    std::set<std::string> patterns{appName, appName + " Helper"};
    if (!bundleId) return patterns;
    std::string id = *bundleId;
    // A desktop id names its entry file; the application's word comes before ".desktop".
    constexpr std::string_view kDesktop = ".desktop";
    if (id.size() > kDesktop.size() && id.compare(id.size() - kDesktop.size(), kDesktop.size(), kDesktop) == 0)
        id.resize(id.size() - kDesktop.size());
    const QStringList pieces = QString::fromStdString(id).split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (!pieces.isEmpty() && pieces.last().compare(QString::fromStdString(appName), Qt::CaseInsensitive) != 0)
        patterns.insert(pieces.last().toStdString());
    return patterns;
}

// ---- starting supervision ----

std::string WorkflowSupervisionService::startMonitoring(std::int32_t pid, const std::optional<std::string>& bundleId,
                                                        const std::string& appName, std::optional<MonitorKind> kind,
                                                        std::optional<std::string> label) {
    const std::string id = sessionIdentifier(bundleId, appName);
    if (sessions_.count(id) != 0) {
        supervisionLog("Already monitoring session " + id + " (" + appName + ")");
        return id;
    }
    if (bundleId && (!label || !kind)) {
        if (const auto entry = database_.getRegistryEntry(*bundleId)) {
            if (!kind && entry->default_kind) kind = protocol::monitorKindFromWire(*entry->default_kind);
            if (!label) label = entry->default_label;
        }
    }
    MonitoredSession session;
    session.sessionId = id;
    session.anchorPid = pid;
    session.anchorBundleId = bundleId;
    session.anchorAppName = appName;
    session.processNamePatterns = deriveProcessNamePatterns(appName, bundleId);
    session.startedAt = session.stateChangedAt = clock_.wallMillis();
    session.stateChangedUptime = clock_.uptimeMillis();
    session.monitorKind = kind;
    session.monitorLabel = label;
    session.knownPids = {pid};
    session.workflowName = label;
    sessions_[id] = session;
    supervisionLog("Started monitoring " + appName + " (PID " + std::to_string(pid) + ", kind: " +
                   (kind ? std::string(protocol::wireName(*kind)) : std::string("none")) + ", session: " + id + ")");
    saveNewSessionRow(session);
    return id;
}

// ---- discovery ----

WorkflowSupervisionService::WindowReading WorkflowSupervisionService::readWindows() const {
    WindowReading reading;
    if (!platform_.windows || !platform_.applications) return reading;
    reading.snapshot = platform_.windows->snapshot();
    if (reading.snapshot) reading.applications = platform_.applications->applicationsOf(*reading.snapshot);
    return reading;
}

void WorkflowSupervisionService::discoverRunningApps(const WindowReading& reading) {
    // The processes each application runs as now: an anchor among them stays the anchor, so a
    // second instance does not take it over (and reset its idle count) every cycle.
    std::map<std::string, std::set<std::int32_t>> running;
    for (const auto& [pid, app] : reading.applications)
        if (app.localizedName) running[sessionIdentifier(app.bundleIdentifier, *app.localizedName)].insert(pid);
    for (const auto& [pid, app] : reading.applications) {
        if (app.activationPolicy != platform::ActivationPolicy::regular) continue;
        if (!app.localizedName || app.localizedName->empty()) continue;
        if (app.bundleIdentifier && excludedBundleIds().count(*app.bundleIdentifier) != 0) continue;
        // This agent's own windows.
        if (QString::fromStdString(*app.localizedName).contains(QLatin1String("vantorel"), Qt::CaseInsensitive)) continue;
        const std::string& name = *app.localizedName;
        const std::string id = sessionIdentifier(app.bundleIdentifier, name);
        const auto found = sessions_.find(id);
        if (found == sessions_.end()) {
            startMonitoring(pid, app.bundleIdentifier, name, std::nullopt, std::nullopt);
            continue;
        }
        MonitoredSession& session = found->second;
        if (session.anchorPid == pid || running[id].count(session.anchorPid) != 0) continue;
        supervisionLog("Updating active process PID for session " + id + " (" + name +
                       "): " + std::to_string(session.anchorPid) + " 🔄 " + std::to_string(pid));
        session.anchorPid = pid;
        session.knownPids.insert(pid);
        session.consecutiveIdleCycles = 0;
        if (session.state == ActivityState::processExited) {
            // Relaunched before the session was dropped: no transition is reported for this.
            session.state = ActivityState::idleObserved;
            session.stateChangedAt = clock_.wallMillis();
            session.stateChangedUptime = clock_.uptimeMillis();
        }
        if (auto row = database_.getSession(id)) {
            row->anchor_pid = pid;
            row->ended_at.reset();
            row->state = std::string(protocol::wireName(session.state));
            row->updated_at = clock_.wallMillis();
            database_.saveSession(*row);
        }
    }
}

// ---- the cycle ----

void WorkflowSupervisionService::tick() {
    const WindowReading reading = readWindows();
    discoverRunningApps(reading);
    const std::int64_t cycleUptime = clock_.uptimeMillis();

    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const MonitoredSession& s = it->second;
        if (s.state == ActivityState::processExited && cycleUptime - s.stateChangedUptime > kExitedSessionLifetimeMs) {
            supervisionLog("Pruned exited session " + s.anchorAppName + " (" + s.sessionId + ") from memory.");
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    if (sessions_.empty()) return;

    const ProcessTableSample all = sampler_.sampleAllProcesses();
    std::optional<std::int32_t> frontPid;
    if (reading.snapshot && reading.snapshot->activeWindow) {
        for (const auto& w : reading.snapshot->windows)
            if (w.number == *reading.snapshot->activeWindow) frontPid = w.pid;
    }

    std::vector<std::string> ids;
    for (const auto& [id, s] : sessions_) ids.push_back(id);
    for (const auto& id : ids) {
        const auto stored = sessions_.find(id);
        if (stored == sessions_.end()) continue;
        MonitoredSession s = stored->second;

        ProcessGroupSample group =
            sampler_.buildProcessGroup(s.anchorPid, s.anchorBundleId, s.knownPids, s.processNamePatterns, all);
        for (const auto& p : group.processes) s.knownPids.insert(p.pid);

        const auto windows = getActiveWindows(s.anchorPid, s.anchorBundleId, s.knownPids, s.sessionId, reading);
        const bool titleChanged = recordWindows(s, windows, group.sampledAt);

        ActivityEvidence evidence;
        evidence.processCount = static_cast<std::int64_t>(group.processes.size());
        evidence.frontmostRecently = frontPid && *frontPid == s.anchorPid;
        evidence.sampledAt = timeText(group.sampledAt);
        const bool hadSample = s.lastSample.has_value();
        if (hadSample) {
            const std::int64_t intervalMs = group.sampledUptime - s.lastSample->sampledUptime;
            // Sampled twice within half a second: nothing of this cycle is kept.
            if (intervalMs <= kMinimumSampleIntervalMs) continue;
            const double seconds = static_cast<double>(intervalMs) / 1000.0;
            const GroupCounters used = consumedBetween(*s.lastSample, group);
            evidence.cpuPercent = static_cast<double>(used.cpuTimeNs) / (seconds * 1e9) * 100.0;
            evidence.diskReadBytesPerSec = static_cast<double>(used.diskBytesRead) / seconds;
            evidence.diskWriteBytesPerSec = static_cast<double>(used.diskBytesWritten) / seconds;
            evidence.netReceivedBytesPerSec = static_cast<double>(used.netBytesReceived) / seconds;
            evidence.netSentBytesPerSec = static_cast<double>(used.netBytesSent) / seconds;
            evidence.windowTitleChanged = titleChanged;
        }
        const std::int64_t sampledAt = group.sampledAt;
        s.lastSample = std::move(group);

        s.evidenceRing.push_back(evidence);
        if (s.evidenceRing.size() > kMaxEvidenceEntries) s.evidenceRing.erase(s.evidenceRing.begin());

        const std::int64_t score = calculateScore(evidence);
        s.scoreSum += score;
        s.tickCount += 1;

        bool gone = false;
        if (hadSample) {
            gone = std::none_of(s.knownPids.begin(), s.knownPids.end(),
                                [&](std::int32_t pid) { return all.processes.count(pid) != 0; });
        }
        const ActivityState old = s.state;
        const StateStep step = nextState(old, score, gone, s.consecutiveIdleCycles);
        s.consecutiveIdleCycles = step.consecutiveIdleCycles;
        if (step.state != old) {
            s.state = step.state;
            s.stateChangedAt = clock_.wallMillis();
            s.stateChangedUptime = clock_.uptimeMillis();
            supervisionLog(stateMark(step.state) + " State: " + std::string(protocol::wireName(old)) + " → " +
                           std::string(protocol::wireName(step.state)) + " (" + s.anchorAppName + ")");
            // The stored session is still the one from before this cycle.
            if (onStateTransition) onStateTransition(s.sessionId, s.anchorAppName, old, step.state, evidence);
        }

        database_.saveEvidence(evidenceRecord(s.sessionId, evidence, sampledAt), kEvidenceRowLimit);

        supervisionLog("Tick — " + s.anchorAppName + ": score=" + std::to_string(score) +
                       ", avg=" + std::to_string(s.tickCount >= 1 ? s.scoreSum / s.tickCount : 0) +
                       ", state=" + std::string(protocol::wireName(s.state)) +
                       ", cpu=" + core::fixedDecimal(evidence.cpuPercent, 1) +
                       "%, net_rx=" + ProcessSampler::formatBytes(evidence.netReceivedBytesPerSec) +
                       "/s, disk_r=" + ProcessSampler::formatBytes(evidence.diskReadBytesPerSec) +
                       "/s, procs=" + std::to_string(evidence.processCount));

        if (const auto back = sessions_.find(id); back != sessions_.end()) back->second = std::move(s);
    }

    const std::int64_t now = clock_.wallMillis();
    for (auto& [id, s] : sessions_) {
        s.track = deriveTrack(s.userTrackOverride, s.state);
        updateSessionRow(s, now);
    }
    adjustPollingSpeed();
    sampler_.refreshNetworkStats();
    activityChanged();
}

void WorkflowSupervisionService::activityChanged() {
    if (onActivityChanged) onActivityChanged();
}

// ---- timer ----

double WorkflowSupervisionService::wantedInterval() const {
    return keepAwakeActive_ && hasComputingSessions() ? kFastInterval : kSlowInterval;
}

void WorkflowSupervisionService::scheduleTimer(double interval) {
    interval_ = interval;
    // One repeating timer per speed (a change of speed stops it and makes another).
    timer_ = scheduler_.callEvery(std::chrono::milliseconds(static_cast<std::int64_t>(interval * 1000.0)),
                                  [this, alive = liveness_.token()] {
                                      if (alive) tick();
                                  });
}

void WorkflowSupervisionService::ensureTimerRunning() {
    if (interval_) return;
    const double interval = wantedInterval();
    scheduleTimer(interval);
    supervisionLog("Timer started (interval: " + intervalText(interval) + "s)");
    tick();
}

void WorkflowSupervisionService::adjustPollingSpeed() {
    if (!interval_) return;
    const double wanted = wantedInterval();
    if (std::fabs(*interval_ - wanted) <= 1.0) return;
    stopTimer();
    scheduleTimer(wanted);
    supervisionLog("Polling adjusted to " + intervalText(wanted) + "s (KA: " + flag(keepAwakeActive_) +
                   ", computing: " + flag(hasComputingSessions()) + ")");
}

void WorkflowSupervisionService::stopTimer() {
    timer_.cancel();
    interval_.reset();
    supervisionLog("Timer stopped");
}

std::optional<double> WorkflowSupervisionService::timerInterval() const { return interval_; }

void WorkflowSupervisionService::setKeepAwakeActive(bool active) {
    if (keepAwakeActive_ == active) return;
    keepAwakeActive_ = active;
    adjustPollingSpeed();
}

// ---- read-outs ----

bool WorkflowSupervisionService::hasComputingSessions() const {
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const auto& item) { return item.second.state == ActivityState::computing; });
}

AppActivityInfo WorkflowSupervisionService::buildActivityInfo(const MonitoredSession& s) {
    AppActivityInfo info;
    info.state = s.state;
    info.evidence = s.evidenceRing.empty() ? zeroEvidence(clock_.wallMillis()) : s.evidenceRing.back();
    info.activityScore = calculateScore(info.evidence);
    info.averageActivityScore = s.tickCount >= 1 ? s.scoreSum / s.tickCount : 0;
    info.confidence = calculateConfidence(s.state, s.evidenceRing, s.consecutiveIdleCycles);
    info.attentionRequired = attentionLevel(s.state, s.track);
    info.recentEvidence = s.evidenceRing;
    info.stateChangedAt = timeText(s.stateChangedAt);
    info.consecutiveIdleCycles = s.consecutiveIdleCycles;
    info.monitorKind = s.monitorKind;
    info.monitorLabel = s.monitorLabel;
    const auto rows = database_.getWindowContextsForSession(s.sessionId);
    if (!rows.empty()) {
        info.windowContexts.emplace();
        for (const auto& row : rows) info.windowContexts->push_back(windowContextInfo(row));
    }
    return info;
}

std::map<std::int32_t, AppActivityInfo> WorkflowSupervisionService::getActivityByPid() {
    std::map<std::int32_t, AppActivityInfo> out;
    for (const auto& [id, s] : sessions_) out[s.anchorPid] = buildActivityInfo(s);
    return out;
}

std::optional<std::vector<MonitoredAppSummary>> WorkflowSupervisionService::getMonitoredAppSummaries() {
    if (sessions_.empty()) return std::nullopt;
    std::vector<MonitoredAppSummary> out;
    for (const auto& [id, s] : sessions_) {
        const AppActivityInfo activity = buildActivityInfo(s);
        MonitoredAppSummary summary;
        summary.appName = s.anchorAppName;
        summary.bundleId = s.anchorBundleId;
        summary.state = std::string(protocol::wireName(s.state));
        summary.activityScore = activity.activityScore;
        summary.averageActivityScore = activity.averageActivityScore;
        summary.confidence = activity.confidence;
        summary.attentionRequired = std::string(protocol::wireName(activity.attentionRequired));
        summary.cpuPercent = activity.evidence.cpuPercent;
        summary.netBytesPerSec = activity.evidence.netReceivedBytesPerSec + activity.evidence.netSentBytesPerSec;
        summary.diskBytesPerSec = activity.evidence.diskReadBytesPerSec + activity.evidence.diskWriteBytesPerSec;
        if (s.monitorKind) summary.monitorKind = std::string(protocol::wireName(*s.monitorKind));
        summary.monitorLabel = s.monitorLabel;
        summary.stateChangedAt = activity.stateChangedAt;
        summary.sessionId = s.sessionId;
        summary.workflowName = s.workflowName;
        summary.description = s.workflowDescription;
        summary.track = s.track;
        summary.anchorWindowTitle = s.anchorWindowTitle;
        summary.currentWindowTitle = s.lastWindowTitle;
        summary.windowContexts = activity.windowContexts;
        summary.configurationVersion = workflowConfiguration(s).version();
        out.push_back(std::move(summary));
    }
    return out;
}

WorkflowSupervisionService::SessionMetadata WorkflowSupervisionService::getSessionMetadata(
    const std::string& sessionId) const {
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) return {};
    const MonitoredSession& s = found->second;
    SessionMetadata metadata;
    if (s.monitorKind) metadata.kind = std::string(protocol::wireName(*s.monitorKind));
    metadata.label = s.monitorLabel ? s.monitorLabel : s.workflowName;
    return metadata;
}

}  // namespace vantorel::supervision
