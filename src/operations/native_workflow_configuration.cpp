#include "operations/native_workflow_configuration.h"

#include "core/digest.h"
#include "core/json.h"

namespace vantorel::operations {

namespace {

constexpr std::string_view kSessionDomain = "vantorel-workflow-configuration:v1";
constexpr std::string_view kWindowDomain = "vantorel-workflow-window-configuration:v1";

// Compact, "/" as it is, control characters as the writer escapes them; never to change, since
// stored versions are compared with fresh ones.
core::json::Writer versionWriter() { return core::json::Writer({.escapeSlash = false, .canonical = false}); }

void optionalString(core::json::Writer& w, const std::optional<std::string>& text) {
    if (text) {
        w.string(*text);
    } else {
        w.null();
    }
}

template <typename T>
bool presentAndEqual(const std::optional<T>& asked, const std::optional<T>& stored) {
    return !asked || stored == asked;
}

}  // namespace

std::optional<std::string> workflowVersionText(const NativeWorkflowConfiguration& c) {
    auto w = versionWriter();
    w.beginArray();
    w.string(kSessionDomain);
    w.string(c.sessionId);
    if (c.trackingOverride) {
        w.boolean(*c.trackingOverride);
    } else {
        w.null();
    }
    optionalString(w, c.name);
    optionalString(w, c.description);
    optionalString(w, c.kind);
    optionalString(w, c.label);
    w.endArray();
    return std::move(w).result();
}

std::optional<std::string> workflowVersionText(const NativeWorkflowWindowConfiguration& c) {
    auto w = versionWriter();
    w.beginArray();
    w.string(kWindowDomain);
    w.string(c.sessionId);
    w.string(c.fingerprint);
    if (c.windowId) {
        w.integer(*c.windowId);
    } else {
        w.null();
    }
    optionalString(w, c.name);
    optionalString(w, c.description);
    optionalString(w, c.kind);
    w.endArray();
    return std::move(w).result();
}

std::optional<std::string> workflowVersion(const NativeWorkflowConfiguration& configuration) {
    auto text = workflowVersionText(configuration);
    if (!text) return std::nullopt;
    return core::sha256Hex(*text);
}

std::optional<std::string> workflowVersion(const NativeWorkflowWindowConfiguration& configuration) {
    auto text = workflowVersionText(configuration);
    if (!text) return std::nullopt;
    return core::sha256Hex(*text);
}

std::optional<std::string> NativeWorkflowConfiguration::version() const { return workflowVersion(*this); }

bool showsChange(const NativeWorkflowConfiguration& stored, const NativeWorkflowChange& change) {
    if (const auto* tracking = std::get_if<NativeWorkflowTrackingChange>(&change)) {
        return stored.trackingOverride == tracking->tracked;
    }
    if (const auto* metadata = std::get_if<NativeWorkflowMetadataChange>(&change)) {
        return presentAndEqual(metadata->name, stored.name) &&
               presentAndEqual(metadata->description, stored.description) &&
               presentAndEqual(metadata->kind, stored.kind);
    }
    const auto& configuration = std::get<NativeWorkflowConfigurationChange>(change);
    return presentAndEqual(configuration.tracked, stored.trackingOverride) &&
           presentAndEqual(configuration.name, stored.name) &&
           presentAndEqual(configuration.description, stored.description) &&
           presentAndEqual(configuration.kind, stored.kind);
}

}  // namespace vantorel::operations
