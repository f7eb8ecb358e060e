// The coordinator's input recovery hooks in the application state: withdrawal, readiness while a
// capture stop is in flight or the protected capture is busy, and the finish through signalling;
// and the protected capture the coordinator installs, which never starts a stream.
#include "coordinator_fixture.h"

namespace vantorel::testing {
namespace {

struct CoordinatorInputRecovery : CoordinatorFixture {};

TEST_F(CoordinatorInputRecovery, TheStateReachesSignallingAndTheCaptureThroughTheCoordinator) {
    auto coordinator = build();
    std::vector<std::string> calls;
    signaling::ConnectionAuthority::HumanInputRecoveryHooks hooks;
    hooks.reconcileHumanDesktop = [&] { calls.push_back("humanDesktop"); };
    hooks.reconcileDesktopOperations = [&] { calls.push_back("desktopOperations"); };
    coordinator->connectionAuthority().setHumanInputRecoveryHooks(hooks);
    state->finishInputRecovery();
    EXPECT_EQ(calls, (std::vector<std::string>{"humanDesktop", "desktopOperations"}));

    // Ready while nothing is stopping.
    EXPECT_TRUE(state->inputRecoveryReady());
    capture.startCapture(std::nullopt);
    scheduler.runPending();
    ASSERT_TRUE(displayCapture->lastStream() && displayCapture->lastStream()->running);
    // Capture is quiescent only with no stream at all (neither kind running or stopping).
    EXPECT_FALSE(state->inputRecoveryReady());
    // The withdrawal stops the stream; until that stop settles, input waits.
    state->withdrawInputForRecovery();
    EXPECT_EQ(capture.pendingStops(), 1);
    EXPECT_FALSE(state->inputRecoveryReady());
    scheduler.runPending();
    EXPECT_TRUE(state->inputRecoveryReady());

    bool busy = true;
    coordinator->stream().setProtectedCaptureBusy([&] { return busy; });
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

TEST_F(CoordinatorInputRecovery, ProtectedCaptureWithTheCoordinatorsClosuresNeverStartsAndStopsAtOnce) {
    auto coordinator = build();
    connectSocket(*coordinator);
    const auto& controller = capture.protectedController();
    ASSERT_TRUE(controller);
    protocol::NativeHumanPeerContext context;
    context.reference = {"epoch", "0f0e0d0c-0b0a-4908-8706-050403020100", "1a1b1c1d-1e1f-4a2b-8c3d-4e5f60718293",
                         "claim", 1, "holder", "device-1", "hash"};
    context.attemptId = "attempt";
    const auto before = sent().size();

    // A request (nothing in the agent makes one) is refused before discovery: no peer is current.
    controller->submit(context, 2);
    scheduler.runPending();
    EXPECT_FALSE(controller->hasRequest());
    EXPECT_FALSE(controller->hasEntry());
    EXPECT_TRUE(displayCapture->streams.empty());
    EXPECT_EQ(displayCapture->displayRequests, 0);
    const auto replies = sent();
    ASSERT_EQ(replies.size(), before + 1);
    EXPECT_EQ(replies.back().at("type"), "ACTION_RESULT");
    EXPECT_EQ(replies.back().at("payload").at("command"), "STOP_STREAM");
    EXPECT_EQ(replies.back().at("payload").at("success"), true);

    // Both stops find nothing and complete at once.
    bool stopped = false, owned = false;
    controller->stop([&] { stopped = true; });
    controller->stopOwned({"9D4C2C7A-2A8B-4C63-9F41-1B7E3C0C5D11", context.reference.controllerId,
                           context.reference.peerId, "claim", "epoch", "holder", "device-1"},
                          [&] { owned = true; });
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(owned);
    EXPECT_TRUE(state->inputRecoveryReady());
}

}  // namespace
}  // namespace vantorel::testing
