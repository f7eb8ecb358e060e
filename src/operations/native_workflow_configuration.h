#pragma once
// The owner's configuration of a supervised workflow session and of one window context in it,
// with the version digests a control plane names when it asks for an optimistic change.

#include <optional>
#include <string>
#include <variant>

#include "storage/workflow_records.h"

namespace vantorel::operations {

struct NativeWorkflowConfiguration {
    std::string sessionId;
    std::optional<bool> trackingOverride;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> kind;
    std::optional<std::string> label;

    // 64 lower-case hex digits over the versioned array form; none when a text is not UTF-8.
    std::optional<std::string> version() const;

    bool operator==(const NativeWorkflowConfiguration&) const = default;
};

// The row-level value the database reads and compares; one type for both areas.
using NativeWorkflowWindowConfiguration = storage::NativeWorkflowWindowConfiguration;

// 64 lower-case hex digits over the versioned array form; none when a text is not UTF-8.
std::optional<std::string> workflowVersion(const NativeWorkflowConfiguration& configuration);
std::optional<std::string> workflowVersion(const NativeWorkflowWindowConfiguration& configuration);

// The compact array text the versions digest (exposed so its form can be pinned).
std::optional<std::string> workflowVersionText(const NativeWorkflowConfiguration& configuration);
std::optional<std::string> workflowVersionText(const NativeWorkflowWindowConfiguration& configuration);

// The change a workflow operation asks for.
struct NativeWorkflowTrackingChange {
    bool tracked = false;
    bool operator==(const NativeWorkflowTrackingChange&) const = default;
};
// Sets the fields that are present.
struct NativeWorkflowMetadataChange {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> kind;
    bool operator==(const NativeWorkflowMetadataChange&) const = default;
};
// Sets the fields that are present; `tracked` is the tracking override.
struct NativeWorkflowConfigurationChange {
    std::optional<bool> tracked;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> kind;
    bool operator==(const NativeWorkflowConfigurationChange&) const = default;
};
using NativeWorkflowChange =
    std::variant<NativeWorkflowTrackingChange, NativeWorkflowMetadataChange, NativeWorkflowConfigurationChange>;

// Whether a stored configuration shows every part of the change (its session id is the caller's
// to compare).
bool showsChange(const NativeWorkflowConfiguration& stored, const NativeWorkflowChange& change);

}  // namespace vantorel::operations
