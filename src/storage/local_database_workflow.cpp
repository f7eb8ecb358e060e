// Workflow sessions, evidence, window contexts, the registry cache and configuration changes.

#include <sqlite3.h>

#include <algorithm>
#include <unordered_set>

#include "core/async.h"
#include "core/log.h"
#include "storage/local_database.h"

namespace vantorel::storage {

namespace {

NativeWorkflowWindowConfiguration configurationOf(const WindowContextRecord& context) {
    return {context.session_id,    context.window_fingerprint,   context.window_id,
            context.monitor_label, context.workflow_description, context.monitor_kind};
}

// A commit step that only works while its transaction is still open.
class CommitStep {
public:
    explicit CommitStep(std::function<void()> write) : write_(std::move(write)) {}
    LocalDatabase::Commit function() {
        return [this, alive = liveness_.token()] {
            if (!alive) throw std::logic_error("commit called after its transaction ended");
            write_();
        };
    }

private:
    std::function<void()> write_;
    core::Liveness liveness_;
};

}  // namespace

void LocalDatabase::saveSession(WorkflowSessionRecord session) {
    try {
        dbQueue_->write([&](Database& db) { saveRecord(db, session); });
    } catch (const std::exception& e) {
        logError("Error saving session: ", e);
    }
}

std::optional<WorkflowSessionRecord> LocalDatabase::getSession(const std::string& id) {
    try {
        return dbQueue_->read([&](Database& db) { return fetchRecord<WorkflowSessionRecord>(db, id); });
    } catch (const std::exception& e) {
        logError("Error fetching session " + id + ": ", e);
        return std::nullopt;
    }
}

std::vector<WorkflowSessionRecord> LocalDatabase::getActiveSessions() {
    try {
        return dbQueue_->read([](Database& db) {
            return fetchRecords<WorkflowSessionRecord>(db, "SELECT * FROM workflow_sessions WHERE ended_at IS NULL");
        });
    } catch (const std::exception& e) {
        logError("Error fetching active sessions: ", e);
        return {};
    }
}

void LocalDatabase::endSession(const std::string& id, int64_t endedAt) {
    try {
        dbQueue_->write([&](Database& db) {
            auto session = fetchRecord<WorkflowSessionRecord>(db, id);
            if (!session) return;
            session->ended_at = endedAt;
            session->updated_at = endedAt;
            session->state = "process_exited";
            saveRecord(db, *session);
        });
    } catch (const std::exception& e) {
        logError("Error ending session " + id + ": ", e);
    }
}

void LocalDatabase::saveEvidence(ActivityEvidenceRecord evidence, int64_t trimLimit) {
    // A negative limit would read as "keep none"; refuse it rather than drop the trail.
    if (trimLimit < 0) {
        core::log(kLogTag, "Error saving/trimming evidence: invalid trim limit " + std::to_string(trimLimit));
        return;
    }
    try {
        dbQueue_->write([&](Database& db) {
            saveRecord(db, evidence);
            db.execute(
                "DELETE FROM activity_evidence WHERE session_id = ? AND id NOT IN "
                "(SELECT id FROM activity_evidence WHERE session_id = ? ORDER BY id DESC LIMIT ?)",
                {evidence.session_id, evidence.session_id, trimLimit});
        });
    } catch (const std::exception& e) {
        logError("Error saving/trimming evidence: ", e);
    }
}

std::vector<ActivityEvidenceRecord> LocalDatabase::getEvidenceForSession(const std::string& sessionId) {
    try {
        return dbQueue_->read([&](Database& db) {
            return fetchRecords<ActivityEvidenceRecord>(
                db, "SELECT * FROM activity_evidence WHERE session_id = ? ORDER BY sampled_at ASC", {sessionId});
        });
    } catch (const std::exception& e) {
        logError("Error fetching evidence: ", e);
        return {};
    }
}

void LocalDatabase::saveWindowContext(WindowContextRecord context) {
    try {
        dbQueue_->write([&](Database& db) { saveRecord(db, context); });
    } catch (const std::exception& e) {
        logError("Error saving window context: ", e);
    }
}

std::optional<WindowContextRecord> LocalDatabase::getWindowContext(const std::string& fingerprint) {
    try {
        return dbQueue_->read([&](Database& db) { return fetchRecord<WindowContextRecord>(db, fingerprint); });
    } catch (const std::exception& e) {
        logError("Error fetching window context " + fingerprint + ": ", e);
        return std::nullopt;
    }
}

std::vector<WindowContextRecord> LocalDatabase::getWindowContextsForSession(const std::string& sessionId) {
    try {
        return dbQueue_->read([&](Database& db) {
            return fetchRecords<WindowContextRecord>(
                db, "SELECT * FROM window_contexts WHERE session_id = ? ORDER BY last_seen_at DESC", {sessionId});
        });
    } catch (const std::exception& e) {
        logError("Error fetching window contexts for session " + sessionId + ": ", e);
        return {};
    }
}

void LocalDatabase::deactivateAllWindows(const std::string& sessionId, const std::set<std::string>& activeFingerprints,
                                         int64_t endedAt) {
    // Lines are printed once the deletions they report are committed.
    std::vector<std::string> pruned;
    try {
        dbQueue_->write([&](Database& db) {
            pruned.clear();
            auto active = fetchRecords<WindowContextRecord>(
                db, "SELECT * FROM window_contexts WHERE session_id = ? AND is_active = 1", {sessionId});
            for (auto& context : active) {
                if (activeFingerprints.count(context.window_fingerprint)) continue;
                context.is_active = false;
                context.last_seen_at = endedAt;
                saveRecord(db, context);
            }

            const auto all =
                fetchRecords<WindowContextRecord>(db, "SELECT * FROM window_contexts WHERE session_id = ?", {sessionId});
            const int64_t cutoff = clock_.wallMillis() - kWindowContextMaxAgeMillis;
            const auto prunable = [](const WindowContextRecord& c) { return !c.is_active && !c.isTagged(); };
            const auto remove = [&](const WindowContextRecord& c, const char* reason) {
                db.execute("DELETE FROM window_contexts WHERE window_fingerprint = ?", {c.window_fingerprint});
                pruned.push_back(std::string(reason) + c.window_title + " (" + c.window_fingerprint + ")");
            };

            std::vector<WindowContextRecord> remaining;
            for (const auto& context : all) {
                if (prunable(context) && context.last_seen_at < cutoff) {
                    remove(context, "Pruned old inactive untagged window context: ");
                } else {
                    remaining.push_back(context);
                }
            }
            if (remaining.size() <= kWindowContextSoftLimit) return;

            std::vector<WindowContextRecord> candidates;
            std::copy_if(remaining.begin(), remaining.end(), std::back_inserter(candidates), prunable);
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const auto& a, const auto& b) { return a.last_seen_at < b.last_seen_at; });
            const size_t excess = std::min(candidates.size(), remaining.size() - kWindowContextSoftLimit);
            for (size_t i = 0; i < excess; ++i) {
                remove(candidates[i], "Pruned excess inactive untagged window context (LRU): ");
            }
        });
    } catch (const std::exception& e) {
        logError("Error deactivating/pruning window contexts: ", e);
        return;
    }
    for (const auto& line : pruned) core::log(kLogTag, line);
}

std::optional<WorkflowRegistryCacheRecord> LocalDatabase::getRegistryEntry(const std::string& bundleId) {
    try {
        return dbQueue_->read([&](Database& db) { return fetchRecord<WorkflowRegistryCacheRecord>(db, bundleId); });
    } catch (const std::exception& e) {
        logError("Error fetching registry entry: ", e);
        return std::nullopt;
    }
}

void LocalDatabase::updateNativeWorkflowConfiguration(const std::string& sessionId,
                                                      std::optional<bool> trackingOverride,
                                                      std::optional<std::string> name,
                                                      std::optional<std::string> description,
                                                      std::optional<std::string> kind, const Effect& effect) {
    dbQueue_->writeImmediate([&](Database& db) {
        auto session = fetchRecord<WorkflowSessionRecord>(db, sessionId);
        if (!session || session->ended_at) throw DatabaseError(SQLITE_NOTFOUND, "Workflow session unavailable");
        if (trackingOverride) session->user_track_override = *trackingOverride ? 1 : 0;
        if (name) {
            session->workflow_name = *name;
            session->monitor_label = *name;
        }
        if (description) session->workflow_description = *description;
        if (kind) session->monitor_kind = *kind;
        CommitStep step([&] { updateExistingRecord(db, *session); });
        effect(step.function());
    });
}

NativeWorkflowWindowConfiguration LocalDatabase::nativeWorkflowWindowConfiguration(const std::string& sessionId,
                                                                                   const std::string& fingerprint) {
    return dbQueue_->read([&](Database& db) {
        const auto session = fetchRecord<WorkflowSessionRecord>(db, sessionId);
        if (!session || session->ended_at) throw NativeDispatchFailure(NativeDispatchError::invalidCommand);
        const auto context = fetchRecord<WindowContextRecord>(db, fingerprint);
        if (!context || context->session_id != sessionId) throw NativeDispatchFailure(NativeDispatchError::invalidCommand);
        return configurationOf(*context);
    });
}

void LocalDatabase::updateNativeWorkflowWindowConfiguration(const NativeWorkflowWindowConfiguration& expected,
                                                            std::optional<std::string> name,
                                                            std::optional<std::string> description,
                                                            std::optional<std::string> kind, const Effect& effect) {
    dbQueue_->writeImmediate([&](Database& db) {
        const auto session = fetchRecord<WorkflowSessionRecord>(db, expected.sessionId);
        if (!session || session->ended_at) throw NativeDispatchFailure(NativeDispatchError::invalidCommand);
        auto context = fetchRecord<WindowContextRecord>(db, expected.fingerprint);
        if (!context || configurationOf(*context) != expected) {
            throw NativeDispatchFailure(NativeDispatchError::invalidCommand);
        }
        if (name) context->monitor_label = *name;
        if (description) context->workflow_description = *description;
        if (kind) context->monitor_kind = *kind;
        CommitStep step([&] { updateExistingRecord(db, *context); });
        effect(step.function());
    });
}

}  // namespace vantorel::storage
