#include "operations/native_workflow_control.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/clock.h"
#include "core/scheduler.h"
#include "operations/native_dispatch_error.h"

namespace vantorel::operations {
namespace {

struct WorkflowSupervisionError : std::runtime_error {
    WorkflowSupervisionError() : std::runtime_error("supervision") {}
};

// What the start of a prepared workflow change did: the error it threw, or none.
struct WorkflowStart {
    std::optional<NativeDispatchError> dispatchError;
    bool otherError = false;
    std::optional<NativeOperationEffectResult> result;
};

class WorkflowControlTest : public ::testing::Test {
protected:
    WorkflowControlTest() {
        current.sessionId = "sess/1";
        current.name = "Build";
        window.sessionId = "sess/1";
        window.fingerprint = "fp-1";
        window.windowId = 7;
        window.name = "Editor";
    }

    WorkflowStart run(const NativePreparedOperation& prepared) {
        auto fence = NativeEffectFence::create(scheduler, [this] {
            ++checks;
            if (checks == failCheckAt) throw WorkflowSupervisionError();
        });
        if (closeFence) fence->close();
        WorkflowStart outcome;
        try {
            outcome.result = prepared.start(*fence, nullptr);
        } catch (const NativeDispatchFailure& failure) {
            outcome.dispatchError = failure.error();
        } catch (const WorkflowSupervisionError&) {
            outcome.otherError = true;
        }
        return outcome;
    }

    NativePreparedOperation session(NativeWorkflowChange change, std::optional<std::string> version = std::nullopt) {
        return NativeWorkflowControl::prepare(
            "sess/1", version.value_or(*current.version()), std::move(change),
            [this] {
                ++reads;
                return current;
            },
            [this](const NativeWorkflowConfiguration& now, const NativeWorkflowChange&, NativeEffectFence&) {
                ++applies;
                EXPECT_EQ(now, current);
                return stored;
            });
    }

    NativePreparedOperation windowChange(std::optional<std::string> name, std::optional<std::string> version = {}) {
        return NativeWorkflowWindowControl::prepare(
            "sess/1", "fp-1", version.value_or(*workflowVersion(window)), std::move(name), std::nullopt, std::nullopt,
            [this] {
                ++reads;
                return window;
            },
            [this](const NativeWorkflowWindowConfiguration&, NativeEffectFence&) {
                ++applies;
                return storedWindow;
            });
    }

    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    NativeWorkflowConfiguration current;
    NativeWorkflowConfiguration stored;
    NativeWorkflowWindowConfiguration window;
    NativeWorkflowWindowConfiguration storedWindow;
    int checks = 0, failCheckAt = 0, reads = 0, applies = 0;
    bool closeFence = false;
};

TEST_F(WorkflowControlTest, ASessionChangeAppliesOnlyAtTheExpectedVersionAndMustShowInTheResult) {
    const NativeOperationEffectResult succeeded{NativeOperationEffectResult::Kind::succeeded, std::nullopt};
    stored = current;
    stored.trackingOverride = false;
    auto outcome = run(session(NativeWorkflowTrackingChange{false}));
    EXPECT_EQ(outcome.result, succeeded);
    EXPECT_EQ(checks, 2);  // before reading and again before applying
    EXPECT_EQ(applies, 1);

    // Metadata with only a name asks nothing of the description and kind.
    stored = current;
    stored.name = "Ship";
    EXPECT_EQ(run(session(NativeWorkflowMetadataChange{"Ship", std::nullopt, std::nullopt})).result, succeeded);

    struct Case {
        const char* name;
        std::function<NativePreparedOperation()> prepared;
        std::optional<NativeDispatchError> error;
        int applies;
    };
    const std::vector<Case> cases = {
        {"stale version", [&] { return session(NativeWorkflowTrackingChange{false}, std::string(64, '0')); },
         NativeDispatchError::invalidCommand, 0},
        {"another session read back",
         [&] {
             current.sessionId = "sess/2";
             return session(NativeWorkflowTrackingChange{false}, *current.version());
         },
         NativeDispatchError::invalidCommand, 0},
        {"result does not show the tracking",
         [&] {
             stored = current;
             stored.trackingOverride = true;
             return session(NativeWorkflowTrackingChange{false});
         },
         NativeDispatchError::effectFailed, 1},
        {"result of another session",
         [&] {
             stored.sessionId = "sess/9";
             stored.trackingOverride = false;
             return session(NativeWorkflowTrackingChange{false});
         },
         NativeDispatchError::effectFailed, 1},
        {"configuration change without its kind",
         [&] {
             stored = current;
             stored.trackingOverride = true;
             return session(NativeWorkflowConfigurationChange{true, std::nullopt, std::nullopt, "ide"});
         },
         NativeDispatchError::effectFailed, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = NativeWorkflowConfiguration{"sess/1", std::nullopt, "Build", std::nullopt, std::nullopt, std::nullopt};
        applies = 0;
        const auto prepared = c.prepared();
        EXPECT_EQ(run(prepared).dispatchError, c.error);
        EXPECT_EQ(applies, c.applies);
    }
}

TEST_F(WorkflowControlTest, AClosedFenceOrAFailingCheckStopsBeforeAnythingIsWritten) {
    stored = current;
    stored.trackingOverride = true;
    closeFence = true;
    EXPECT_EQ(run(session(NativeWorkflowTrackingChange{true})).dispatchError, NativeDispatchError::invalidCommand);
    EXPECT_EQ(reads, 0);

    // The check's own error passes through, before reading (1) or before applying (2).
    closeFence = false;
    for (int at : {1, 2}) {
        checks = 0;
        failCheckAt = at;
        reads = applies = 0;
        EXPECT_TRUE(run(session(NativeWorkflowTrackingChange{true})).otherError) << at;
        EXPECT_EQ(reads, at == 1 ? 0 : 1);
        EXPECT_EQ(applies, 0);
    }
}

TEST_F(WorkflowControlTest, AWindowChangeKeepsItsWindowAndShowsEveryGivenField) {
    storedWindow = window;
    storedWindow.name = "Terminal";
    EXPECT_EQ(run(windowChange("Terminal")).result,
              (NativeOperationEffectResult{NativeOperationEffectResult::Kind::succeeded, std::nullopt}));

    EXPECT_EQ(run(windowChange("Terminal", std::string(64, 'a'))).dispatchError, NativeDispatchError::invalidCommand);

    storedWindow.windowId = 8;  // another window was written
    EXPECT_EQ(run(windowChange("Terminal")).dispatchError, NativeDispatchError::effectFailed);

    storedWindow.windowId = 7;
    storedWindow.name = "Editor";
    EXPECT_EQ(run(windowChange("Terminal")).dispatchError, NativeDispatchError::effectFailed);

    window.fingerprint = "fp-2";  // read back a window other than the one asked for
    applies = 0;
    EXPECT_EQ(run(windowChange("Terminal", *workflowVersion(window))).dispatchError,
              NativeDispatchError::invalidCommand);
    EXPECT_EQ(applies, 0);
}

}  // namespace
}  // namespace vantorel::operations
