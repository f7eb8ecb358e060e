#include "operations/native_operation_dispatcher.h"

#include "authority/authority_errors.h"
#include "authority/capability_lease_authority.h"
#include "core/async.h"
#include "operations/native_dispatch_error.h"
#include "operations/native_main_thread_release.h"

namespace vantorel::operations {

std::string_view executionFailureStatus(std::exception_ptr error) {
    constexpr std::string_view unavailable = "unavailable";
    constexpr std::string_view denied = "denied";
    if (!error) return denied;
    try {
        std::rethrow_exception(error);
    } catch (const authority::NativeOperationFailure& failure) {
        const auto code = failure.error();
        if (code == authority::NativeOperationError::storageUnavailable ||
            code == authority::NativeOperationError::outcomeUncertain) {
            return unavailable;
        }
        return denied;
    } catch (const authority::CapabilityLeaseFailure& failure) {
        return failure.error() == authority::CapabilityLeaseError::persistenceFailed ? unavailable : denied;
    } catch (...) {
        return denied;
    }
}

std::shared_ptr<NativeOperationDispatcher> NativeOperationDispatcher::create(
    core::Scheduler& mainQueue, std::shared_ptr<authority::CapabilityLeaseAuthority> authority, bool enabled,
    PrepareAsync prepareAsync, Prepare prepare) {
    return releasedOnMainThread(mainQueue, std::unique_ptr<NativeOperationDispatcher>(new NativeOperationDispatcher(
                                               std::move(authority), enabled, std::move(prepareAsync),
                                               std::move(prepare))));
}

NativeOperationDispatcher::NativeOperationDispatcher(std::shared_ptr<authority::CapabilityLeaseAuthority> authority,
                                                     bool enabled, PrepareAsync prepareAsync, Prepare prepare)
    : authority_(std::move(authority)),
      enabled_(enabled),
      prepare_(std::move(prepare)),
      prepareAsync_(std::move(prepareAsync)) {}

void NativeOperationDispatcher::dispatch(const authority::NativeOperationBinding&,
                                         const core::Cancellation* cancellation) const {
    if (cancellation && cancellation->isCancelled()) throw NativeOperationCancelled();
    // Operations do not run on this device yet, enabled or not.
    throw NativeDispatchFailure(NativeDispatchError::enforcementNotReady);
}

std::string_view NativeOperationDispatcher::dispatchStatus(const authority::NativeOperationBinding& binding,
                                                           const core::Cancellation* cancellation) const {
    try {
        dispatch(binding, cancellation);
    } catch (...) {
        return executionFailureStatus(std::current_exception());
    }
    return "denied";
}

}  // namespace vantorel::operations
