#include "operations/native_workflow_control.h"

#include "operations/native_dispatch_error.h"

namespace vantorel::operations {

namespace {

[[noreturn]] void fail(NativeDispatchError error) { throw NativeDispatchFailure(error); }

// A given field must be present and equal in the result; an absent one asks nothing.
bool shows(const std::optional<std::string>& asked, const std::optional<std::string>& stored) {
    return !asked || asked == stored;
}

}  // namespace

NativePreparedOperation NativeWorkflowControl::prepare(std::string sessionId, std::string expectedVersion,
                                                       NativeWorkflowChange change, Read read, Apply apply) {
    NativePreparedOperation prepared;
    prepared.start = [sessionId = std::move(sessionId), expectedVersion = std::move(expectedVersion),
                      change = std::move(change), read = std::move(read), apply = std::move(apply)](
                         NativeEffectFence& fence, const std::shared_ptr<NativeOperationCompletion>&) {
        // The fence's thread, the fence open, its check: before reading and again before applying.
        fence.verify();
        const NativeWorkflowConfiguration current = read();
        // A stale version means the control plane decided on a configuration that no longer holds.
        if (current.sessionId != sessionId || current.version() != expectedVersion)
            fail(NativeDispatchError::invalidCommand);
        fence.verify();
        const NativeWorkflowConfiguration stored = apply(current, change, fence);
        if (stored.sessionId != sessionId || !showsChange(stored, change)) fail(NativeDispatchError::effectFailed);
        return NativeOperationEffectResult{NativeOperationEffectResult::Kind::succeeded, std::nullopt};
    };
    return prepared;
}

NativePreparedOperation NativeWorkflowWindowControl::prepare(std::string sessionId, std::string fingerprint,
                                                             std::string expectedVersion,
                                                             std::optional<std::string> name,
                                                             std::optional<std::string> description,
                                                             std::optional<std::string> kind, Read read, Apply apply) {
    NativePreparedOperation prepared;
    prepared.start = [sessionId = std::move(sessionId), fingerprint = std::move(fingerprint),
                      expectedVersion = std::move(expectedVersion), name = std::move(name),
                      description = std::move(description), kind = std::move(kind), read = std::move(read),
                      apply = std::move(apply)](NativeEffectFence& fence,
                                                const std::shared_ptr<NativeOperationCompletion>&) {
        fence.verify();
        const NativeWorkflowWindowConfiguration current = read();
        if (current.sessionId != sessionId || current.fingerprint != fingerprint ||
            workflowVersion(current) != expectedVersion)
            fail(NativeDispatchError::invalidCommand);
        fence.verify();
        const NativeWorkflowWindowConfiguration stored = apply(current, fence);
        if (stored.sessionId != sessionId || stored.fingerprint != fingerprint || stored.windowId != current.windowId ||
            !shows(name, stored.name) || !shows(description, stored.description) || !shows(kind, stored.kind))
            fail(NativeDispatchError::effectFailed);
        return NativeOperationEffectResult{NativeOperationEffectResult::Kind::succeeded, std::nullopt};
    };
    return prepared;
}

}  // namespace vantorel::operations
