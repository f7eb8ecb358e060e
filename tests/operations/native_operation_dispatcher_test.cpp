#include "operations/native_operation_dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "authority/authority_errors.h"
#include "core/async.h"
#include "core/digest.h"
#include "core/scheduler.h"
#include "operations/native_dispatch_error.h"

#include "operation_fixtures.h"

namespace vantorel::operations {
namespace {

authority::NativeOperationBinding dispatchBinding() {
    return fixtures::operationBinding("keep-awake:set", R"({"enabled":false})");
}

class NativeOperationDispatcherTest : public ::testing::Test {
protected:
    std::shared_ptr<NativeOperationDispatcher> makeDispatcher() {
        return NativeOperationDispatcher::create(
            scheduler, nullptr, /*enabled=*/false, {},
            [this](const NativeTypedOperationView&) {
                ++prepared;
                return NativePreparedOperation{};
            });
    }
    core::ManualScheduler scheduler;
    int prepared = 0;
};

TEST_F(NativeOperationDispatcherTest, everyExecuteIsRefusedAsNotReadyWithoutPreparing) {
    auto dispatcher = makeDispatcher();
    EXPECT_FALSE(dispatcher->enabled());
    EXPECT_EQ(dispatcher->pendingReplyCount(), 0u);
    try {
        dispatcher->dispatch(dispatchBinding(), nullptr);
        ADD_FAILURE() << "dispatch returned";
    } catch (const NativeDispatchFailure& failure) {
        EXPECT_EQ(failure.error(), NativeDispatchError::enforcementNotReady);
    }
    core::Cancellation live;
    EXPECT_EQ(dispatcher->dispatchStatus(dispatchBinding(), &live), "denied");
    EXPECT_EQ(prepared, 0);
    EXPECT_EQ(dispatcher->pendingReplyCount(), 0u);
}

TEST_F(NativeOperationDispatcherTest, cancelledTaskFailsWithTheCancellationError) {
    auto dispatcher = makeDispatcher();
    core::Cancellation cancellation;
    cancellation.cancel();
    EXPECT_THROW(dispatcher->dispatch(dispatchBinding(), &cancellation), NativeOperationCancelled);
    EXPECT_EQ(dispatcher->dispatchStatus(dispatchBinding(), &cancellation), "denied");
}

TEST_F(NativeOperationDispatcherTest, failureStatusRule) {
    using authority::CapabilityLeaseError;
    using authority::NativeOperationError;
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string_view status;
    };
    const std::vector<Case> cases = {
        {"storageUnavailable",
         std::make_exception_ptr(authority::NativeOperationFailure(NativeOperationError::storageUnavailable)),
         "unavailable"},
        {"outcomeUncertain",
         std::make_exception_ptr(authority::NativeOperationFailure(NativeOperationError::outcomeUncertain)),
         "unavailable"},
        {"persistenceFailed",
         std::make_exception_ptr(authority::CapabilityLeaseFailure(CapabilityLeaseError::persistenceFailed)),
         "unavailable"},
        {"invalidBinding",
         std::make_exception_ptr(authority::NativeOperationFailure(NativeOperationError::invalidBinding)), "denied"},
        {"capacity", std::make_exception_ptr(authority::NativeOperationFailure(NativeOperationError::capacity)),
         "denied"},
        {"effectOutcomeUncertain",
         std::make_exception_ptr(authority::CapabilityLeaseFailure(CapabilityLeaseError::effectOutcomeUncertain)),
         "denied"},
        {"forbidden", std::make_exception_ptr(authority::CapabilityLeaseFailure(CapabilityLeaseError::forbidden)),
         "denied"},
        {"enforcementNotReady", std::make_exception_ptr(NativeDispatchFailure(NativeDispatchError::enforcementNotReady)),
         "denied"},
        {"effectFailed", std::make_exception_ptr(NativeDispatchFailure(NativeDispatchError::effectFailed)), "denied"},
        {"cancelled", std::make_exception_ptr(NativeOperationCancelled()), "denied"},
        {"other", std::make_exception_ptr(std::runtime_error("x")), "denied"},
        {"none", nullptr, "denied"},
    };
    for (const auto& c : cases) EXPECT_EQ(executionFailureStatus(c.error), c.status) << c.name;
}

}  // namespace
}  // namespace vantorel::operations
