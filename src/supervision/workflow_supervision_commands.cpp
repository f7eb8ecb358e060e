// The owner's tracking and metadata commands and the typed configuration operations.
#include <variant>

#include "core/log.h"
#include "core/main_thread.h"
#include "operations/native_dispatch_error.h"
#include "supervision/workflow_supervision_service.h"

namespace vantorel::supervision {

namespace {

constexpr const char* kTag = "WorkflowSupervision";

using operations::NativeDispatchError;
using operations::NativeDispatchFailure;

[[noreturn]] void refuse(NativeDispatchError error) { throw NativeDispatchFailure(error); }

// The parts a change sets; `kind` stays text until it is checked.
struct ChangeParts {
    std::optional<bool> tracked;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> kind;
};

ChangeParts partsOf(const operations::NativeWorkflowChange& change) {
    ChangeParts parts;
    if (const auto* tracking = std::get_if<operations::NativeWorkflowTrackingChange>(&change)) {
        parts.tracked = tracking->tracked;
    } else if (const auto* metadata = std::get_if<operations::NativeWorkflowMetadataChange>(&change)) {
        parts.name = metadata->name;
        parts.description = metadata->description;
        parts.kind = metadata->kind;
    } else if (const auto* configuration = std::get_if<operations::NativeWorkflowConfigurationChange>(&change)) {
        parts.tracked = configuration->tracked;
        parts.name = configuration->name;
        parts.description = configuration->description;
        parts.kind = configuration->kind;
    }
    return parts;
}

}  // namespace

void WorkflowSupervisionService::requireMainThread() const {
    if (!core::isMainThread()) refuse(NativeDispatchError::invalidCommand);
}

bool WorkflowSupervisionService::setTrackWorkflow(const std::string& sessionId, bool track) {
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) return false;
    found->second.userTrackOverride = track;
    if (auto row = database_.getSession(sessionId)) {
        row->user_track_override = track ? 1 : 0;
        database_.saveSession(std::move(*row));
    }
    core::log(kTag, "User manual track override set for " + found->second.anchorAppName + " to " +
                        (track ? "true" : "false"));
    // The cycle derives the tracking flag from the new choice and stores it.
    tick();
    return true;
}

WorkflowSupervisionService::MetadataOutcome WorkflowSupervisionService::updateWorkflowMetadata(
    const std::string& sessionId, const std::optional<std::string>& windowFingerprint,
    const std::optional<std::string>& name, const std::optional<std::string>& description,
    std::optional<MonitorKind> kind) {
    if (windowFingerprint && !windowFingerprint->empty()) {
        auto context = database_.getWindowContext(*windowFingerprint);
        MetadataOutcome outcome = MetadataOutcome::updated;
        if (!context) {
            core::log(kTag, "Warning: window context " + *windowFingerprint + " not found in database for update.");
            outcome = MetadataOutcome::windowUnavailable;
        } else {
            if (name) context->monitor_label = *name;
            if (description) context->workflow_description = *description;
            if (kind) context->monitor_kind = std::string(protocol::wireName(*kind));
            database_.saveWindowContext(std::move(*context));
            core::log(kTag, "Updated metadata for window context " + *windowFingerprint);
        }
        activityChanged();
        return outcome;
    }
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) return MetadataOutcome::sessionUnavailable;
    MonitoredSession& s = found->second;
    if (name) s.workflowName = *name;
    if (description) s.workflowDescription = *description;
    if (kind) s.monitorKind = *kind;
    if (auto row = database_.getSession(sessionId)) {
        if (name) {
            row->workflow_name = *name;
            row->monitor_label = *name;
        }
        if (description) row->workflow_description = *description;
        if (kind) row->monitor_kind = std::string(protocol::wireName(*kind));
        database_.saveSession(std::move(*row));
    }
    core::log(kTag, "Updated metadata for session " + sessionId);
    activityChanged();
    return MetadataOutcome::updated;
}

operations::NativeWorkflowConfiguration WorkflowSupervisionService::workflowConfiguration(
    const MonitoredSession& s) const {
    operations::NativeWorkflowConfiguration configuration;
    configuration.sessionId = s.sessionId;
    configuration.trackingOverride = s.userTrackOverride;
    configuration.name = s.workflowName;
    configuration.description = s.workflowDescription;
    if (s.monitorKind) configuration.kind = std::string(protocol::wireName(*s.monitorKind));
    configuration.label = s.monitorLabel;
    return configuration;
}

operations::NativeWorkflowConfiguration WorkflowSupervisionService::nativeWorkflowConfiguration(
    const std::string& sessionId) const {
    requireMainThread();
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) refuse(NativeDispatchError::invalidCommand);
    return workflowConfiguration(found->second);
}

operations::NativeWorkflowConfiguration WorkflowSupervisionService::applyNativeWorkflowChange(
    const operations::NativeWorkflowConfiguration& expected, const operations::NativeWorkflowChange& change,
    operations::NativeEffectFence& fence) {
    requireMainThread();
    const std::string id = expected.sessionId;
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || workflowConfiguration(found->second) != expected)
        refuse(NativeDispatchError::invalidCommand);
    const ChangeParts parts = partsOf(change);
    std::optional<MonitorKind> kind;
    if (parts.kind) {
        kind = protocol::monitorKindFromWire(*parts.kind);
        if (!kind) refuse(NativeDispatchError::invalidArguments);
    }

    database_.updateNativeWorkflowConfiguration(
        id, parts.tracked, parts.name, parts.description, parts.kind, [&](const storage::LocalDatabase::Commit& commit) {
            fence.step(
                [&] {
                    // The configuration must still be the one the change was decided on.
                    const auto again = sessions_.find(id);
                    if (again == sessions_.end() || workflowConfiguration(again->second) != expected)
                        refuse(NativeDispatchError::invalidCommand);
                },
                [&] { commit(); });
        });

    // Stored: the same change in memory. The label never changes here.
    if (const auto again = sessions_.find(id); again != sessions_.end()) {
        MonitoredSession& s = again->second;
        if (parts.tracked) s.userTrackOverride = *parts.tracked;
        if (parts.name) s.workflowName = *parts.name;
        if (parts.description) s.workflowDescription = *parts.description;
        if (kind) s.monitorKind = *kind;
    }
    if (parts.tracked) tick();
    else activityChanged();
    return nativeWorkflowConfiguration(id);
}

operations::NativeWorkflowWindowConfiguration WorkflowSupervisionService::nativeWorkflowWindowConfiguration(
    const std::string& sessionId, const std::string& fingerprint) {
    requireMainThread();
    if (sessions_.count(sessionId) == 0) refuse(NativeDispatchError::invalidCommand);
    try {
        return database_.nativeWorkflowWindowConfiguration(sessionId, fingerprint);
    } catch (const NativeDispatchFailure&) {
        throw;
    } catch (const std::exception&) {
        refuse(NativeDispatchError::invalidCommand);
    }
}

operations::NativeWorkflowWindowConfiguration WorkflowSupervisionService::applyNativeWorkflowWindowChange(
    const operations::NativeWorkflowWindowConfiguration& expected, const std::optional<std::string>& name,
    const std::optional<std::string>& description, const std::optional<std::string>& kind,
    operations::NativeEffectFence& fence) {
    requireMainThread();
    if (sessions_.count(expected.sessionId) == 0) refuse(NativeDispatchError::invalidCommand);
    if (kind && !protocol::monitorKindFromWire(*kind)) refuse(NativeDispatchError::invalidCommand);
    database_.updateNativeWorkflowWindowConfiguration(
        expected, name, description, kind, [&](const storage::LocalDatabase::Commit& commit) {
            fence.step(
                [&] {
                    if (sessions_.count(expected.sessionId) == 0) refuse(NativeDispatchError::invalidCommand);
                },
                [&] { commit(); });
        });
    activityChanged();
    return nativeWorkflowWindowConfiguration(expected.sessionId, expected.fingerprint);
}

}  // namespace vantorel::supervision
