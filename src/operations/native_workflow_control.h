#pragma once
// The optimistic workflow changes: the control plane names the version of the configuration it
// saw, and the change applies only while the configuration still has that version. The prepared
// operation's start reads the current configuration inside the fence, requires the version,
// applies the change through the supervision service and verifies that the stored result shows it.

#include <functional>
#include <optional>
#include <string>

#include "operations/native_prepared_operation.h"
#include "operations/native_workflow_configuration.h"

namespace vantorel::operations {

struct NativeWorkflowControl {
    // The session's current configuration, or throws.
    using Read = std::function<NativeWorkflowConfiguration()>;
    // Applies the change; answers the configuration as stored afterwards, or throws.
    using Apply = std::function<NativeWorkflowConfiguration(const NativeWorkflowConfiguration& current,
                                                            const NativeWorkflowChange& change,
                                                            NativeEffectFence& fence)>;

    static NativePreparedOperation prepare(std::string sessionId, std::string expectedVersion,
                                           NativeWorkflowChange change, Read read, Apply apply);
};

struct NativeWorkflowWindowControl {
    using Read = std::function<NativeWorkflowWindowConfiguration()>;
    using Apply = std::function<NativeWorkflowWindowConfiguration(const NativeWorkflowWindowConfiguration& current,
                                                                  NativeEffectFence& fence)>;

    static NativePreparedOperation prepare(std::string sessionId, std::string fingerprint, std::string expectedVersion,
                                           std::optional<std::string> name, std::optional<std::string> description,
                                           std::optional<std::string> kind, Read read, Apply apply);
};

}  // namespace vantorel::operations
