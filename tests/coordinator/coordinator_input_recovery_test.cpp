// The coordinator's input recovery hooks in the application state: withdrawal, readiness while a
// capture stop is in flight or the protected capture is busy, and the finish through signalling.
#include "coordinator_fixture.h"

namespace vantorel::testing {
namespace {

struct CoordinatorInputRecovery : CoordinatorFixture {};

TEST_F(CoordinatorInputRecovery, TheStateReachesSignallingAndTheCaptureThroughTheCoordinator) {
    auto coordinator = build();
    std::vector<std::string> calls;
    signaling::SignalingService::HumanInputRecoveryHooks hooks;
    hooks.reconcileHumanDesktop = [&] { calls.push_back("humanDesktop"); };
    hooks.reconcileDesktopOperations = [&] { calls.push_back("desktopOperations"); };
    coordinator->signalingService().setHumanInputRecoveryHooks(hooks);
    state->finishInputRecovery();
    EXPECT_EQ(calls, (std::vector<std::string>{"humanDesktop", "desktopOperations"}));

    // Ready while nothing is stopping.
    EXPECT_TRUE(state->inputRecoveryReady());
    capture.startCapture(std::nullopt);
    scheduler.runPending();
    ASSERT_TRUE(displayCapture->lastStream() && displayCapture->lastStream()->running);
    EXPECT_TRUE(state->inputRecoveryReady());  // a plain stream is no protected capture
    // The withdrawal stops the stream; until that stop settles, input waits.
    state->withdrawInputForRecovery();
    EXPECT_EQ(capture.pendingStops(), 1);
    EXPECT_FALSE(state->inputRecoveryReady());
    scheduler.runPending();
    EXPECT_TRUE(state->inputRecoveryReady());

    bool busy = true;
    coordinator->setProtectedCaptureBusy([&] { return busy; });
    EXPECT_FALSE(state->inputRecoveryReady());
    busy = false;
    EXPECT_TRUE(state->inputRecoveryReady());

    // Once the coordinator is gone the hooks do nothing and readiness is false.
    coordinator.reset();
    calls.clear();
    state->finishInputRecovery();
    state->withdrawInputForRecovery();
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(state->inputRecoveryReady());
}

}  // namespace
}  // namespace vantorel::testing
