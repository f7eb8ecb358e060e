// The connection's link to the cloud power controller, over the real controller on fake bindings
// and virtual time: preparation passes through under the connection's store, epoch and liveness,
// the cloud session is read from the controller's record, and each stop reason ends the session
// with its own persisted cancellation.
#include <gtest/gtest.h>

#include "../power/power_controller_support.h"
#include "coordinator/coordinator_power_link.h"
#include "operations/native_typed_operation_ref.h"

namespace vantorel::coordinator {
namespace {

using power::testing::PowerControllerTest;
using signaling::PowerSessionStopReason;

constexpr const char* kLinkHour = R"({"enabled":true,"durationMinutes":60})";
constexpr const char* kLinkDimming =
    R"({"enabled":true,"durationMinutes":60,"dimWhenIdle":true,"dimIdleThresholdSeconds":30})";

struct LinkFixture : PowerControllerTest {
    void TestBody() override {}

    std::shared_ptr<CoordinatorPowerLink> link() {
        // The fixture owns the controller; the link only borrows it here.
        return std::make_shared<CoordinatorPowerLink>(
            std::shared_ptr<power::NativePowerController>(std::shared_ptr<void>(), controller.get()));
    }

    // The fixture's run(), prepared through the link instead of the controller.
    Operation runThrough(CoordinatorPowerLink& through, const std::string& parameters) {
        const auto typed = protocol::NativeTypedOperation::decode("keep-awake:set", parameters);
        EXPECT_TRUE(typed.has_value());
        const operations::NativeTypedOperationRef view(*typed);
        Operation op;
        op.parameters = parameters;
        op.prepared = through.prepare(view, authority::fixtures::kDevice, store, epoch, [this] { return context; });
        op.preparation = std::static_pointer_cast<power::NativePowerIntentPreparation>(op.prepared.powerIntent);
        op.binding = authority::fixtures::makeBinding("keep-awake:set", parameters);
        auto receipt = makeReceipt(op.binding);
        receipt.executionId = op.executionId;
        seed(receipt);
        installLease(op.binding);
        op.preparation->admit({op.binding, op.executionId, 1, parameters});
        start(op);
        scheduler.runPending();
        return op;
    }
};

TEST(CoordinatorPowerLink, EachStopReasonEndsTheCloudSessionItsOwnWay) {
    const struct {
        PowerSessionStopReason reason;
        const char* cancellation;
    } rows[] = {
        {PowerSessionStopReason::deviceDisconnected, "deviceDisconnected"},
        {PowerSessionStopReason::connectionWithdrawn, "connectionWithdrawn"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cancellation);
        LinkFixture t;
        t.SetUp();
        const auto link = t.link();
        // Without a session there is nothing to read or stop.
        EXPECT_FALSE(link->currentCloudSession().has_value());
        link->stop(row.reason);

        const auto op = t.runThrough(*link, kLinkHour);
        ASSERT_TRUE(t.controller->hasSession());
        EXPECT_GT(t.registry->liveCount(), 0u);
        const auto session = link->currentCloudSession();
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(session->deviceEpoch, t.epoch.id);
        EXPECT_EQ(session->binding, op.binding);

        link->stop(row.reason);
        t.scheduler.runPending();
        EXPECT_FALSE(t.controller->hasSession());
        EXPECT_FALSE(link->currentCloudSession().has_value());
        EXPECT_EQ(t.cancellations(), std::vector<std::string>{row.cancellation});
        EXPECT_EQ(t.registry->liveCount(), 0u);
        EXPECT_TRUE(t.ownershipClean());
        t.TearDown();
    }
}

TEST(CoordinatorPowerLink, PreparationCarriesTheConnectionsLiveness) {
    LinkFixture t;
    t.SetUp();
    const auto link = t.link();
    t.context = false;
    const auto typed = protocol::NativeTypedOperation::decode("keep-awake:set", kLinkHour);
    ASSERT_TRUE(typed.has_value());
    const operations::NativeTypedOperationRef view(*typed);
    EXPECT_EQ(authority::fixtures::errorOf<authority::NativePowerIntentError>([&] {
                  link->prepare(view, authority::fixtures::kDevice, t.store, t.epoch, [&t] { return t.context; });
              }),
              authority::NativePowerIntentError::busy);
    EXPECT_FALSE(t.controller->hasSession());
    t.TearDown();
}

TEST(CoordinatorPowerLink, TheControllerReportsTheSessionsAudioReading) {
    LinkFixture t;
    t.SetUp();
    EXPECT_FALSE(t.controller->audioRunning().has_value());
    const auto link = t.link();
    // Audio is read only while the session dims when idle.
    t.runThrough(*link, kLinkDimming);
    for (const std::optional<bool> reading :
         {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        t.audioRunning = reading;
        t.advanceSeconds(1.0);
        EXPECT_EQ(t.controller->audioRunning(), reading);
    }
    link->stop(PowerSessionStopReason::deviceDisconnected);
    t.scheduler.runPending();
    EXPECT_FALSE(t.controller->audioRunning().has_value());
    t.TearDown();
}

}  // namespace
}  // namespace vantorel::coordinator
