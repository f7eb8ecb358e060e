#pragma once
// The per-connection dispatcher of typed operations. It is created disabled and runs no
// operation: every execute that reaches it is answered with a failure status and no receipt.

#include <QCoroTask>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "authority/native_operation_binding.h"
#include "operations/native_operation_hooks.h"
#include "operations/native_prepared_operation.h"

namespace vantorel::core {
class Cancellation;
class Scheduler;
}  // namespace vantorel::core

namespace vantorel::authority {
class CapabilityLeaseAuthority;
}

namespace vantorel::operations {

// The error a cancelled operation task fails with.
class NativeOperationCancelled final : public std::exception {
public:
    const char* what() const noexcept override { return "operation task cancelled"; }
};

// The status of a reply for an execute that failed: "unavailable" for the journal's
// storageUnavailable and outcomeUncertain and the lease's persistenceFailed, "denied" for every
// other error (dispatch errors and cancellation included).
std::string_view executionFailureStatus(std::exception_ptr error);

class NativeOperationDispatcher final {
public:
    using Prepare = std::function<NativePreparedOperation(const NativeTypedOperationView&)>;
    using PrepareAsync = std::function<QCoro::Task<NativePreparedOperation>(const NativeTypedOperationView&)>;

    // A reply that waits for an effect to settle.
    struct PendingReply {
        std::function<QCoro::Task<void>()> wait;
    };

    // Main thread. The last reference may be dropped on any thread; the teardown finishes on the
    // main thread. prepareAsync may be empty.
    static std::shared_ptr<NativeOperationDispatcher> create(core::Scheduler& mainQueue,
                                                             std::shared_ptr<authority::CapabilityLeaseAuthority> authority,
                                                             bool enabled, PrepareAsync prepareAsync, Prepare prepare);

    NativeOperationDispatcher(const NativeOperationDispatcher&) = delete;
    NativeOperationDispatcher& operator=(const NativeOperationDispatcher&) = delete;

    // The dispatch step of one execute that passed the envelope, binding and epoch checks. Throws
    // NativeOperationCancelled when the task was cancelled, else
    // NativeDispatchFailure(enforcementNotReady): the lease is not consulted, no receipt is
    // reserved, the parameters are not decoded and no preparer is called.
    void dispatch(const authority::NativeOperationBinding& binding, const core::Cancellation* cancellation) const;
    // dispatch() turned into the reply's status by executionFailureStatus.
    std::string_view dispatchStatus(const authority::NativeOperationBinding& binding,
                                    const core::Cancellation* cancellation) const;

    bool enabled() const { return enabled_; }
    size_t pendingReplyCount() const { return pendingReplies_.size(); }
    const std::shared_ptr<authority::CapabilityLeaseAuthority>& authority() const { return authority_; }

private:
    NativeOperationDispatcher(std::shared_ptr<authority::CapabilityLeaseAuthority> authority, bool enabled,
                              PrepareAsync prepareAsync, Prepare prepare);

    std::map<std::string, std::shared_ptr<PendingReply>> pendingReplies_;
    std::shared_ptr<authority::CapabilityLeaseAuthority> authority_;
    bool enabled_ = false;
    Prepare prepare_;
    PrepareAsync prepareAsync_;
};

}  // namespace vantorel::operations
