// The per-connection authority: prepared on the first SESSION_CREATED of a connection and
// announced once, withdrawn on every connect, disconnect and loss; its failure line; the read
// context; the power preparation and the closed private human path.
#include <gtest/gtest.h>

#include <fstream>

#include "authority/authority_errors.h"
#include "connection_fixture.h"
#include "core/paths.h"
#include "input/native_input_ownership_journal.h"
#include "operation_handlers/handler_fixtures.h"
#include "operation_handlers/native_desktop_operation_controller.h"
#include "signaling/native_power_controller_link.h"

namespace vantorel::signaling {
namespace {

using nlohmann::json;
using vantorel::testing::ConnectionFixture;

class FakePowerController final : public NativePowerControllerLink {
public:
    std::optional<CloudSession> currentCloudSession() const override { return session; }
    void stop(PowerSessionStopReason reason) override {
        stops.push_back(reason);
        session.reset();
    }
    operations::NativePreparedOperation prepare(const operations::NativeTypedOperationView&, const std::string&,
                                                std::shared_ptr<authority::CapabilityLeasePersistence>,
                                                const authority::ConnectionEpoch&, ContextActive active) override {
        ++prepares;
        contextActive = std::move(active);
        return {};
    }
    std::optional<CloudSession> session;
    std::vector<PowerSessionStopReason> stops;
    int prepares = 0;
    ContextActive contextActive;
};

class KeepAwakeOperation final : public operations::NativeTypedOperationView {
public:
    bool equalsDecoded(std::string_view, std::string_view) const override { return false; }
    bool isHumanPower() const override { return false; }
};

class ConnectionAuthority : public ConnectionFixture {
protected:
    std::shared_ptr<FakePowerController> power = std::make_shared<FakePowerController>();
};

TEST_F(ConnectionAuthority, TwoSessionsOnOneConnectionGiveOneEpochAndOneAnnouncement) {
    connectWithSession("session-1");
    deliver(envelope("SESSION_CREATED", "session-2", "server", json{{"agentId", "d"}, {"clientId", "o"}}));
    ASSERT_EQ(sentOfType("NATIVE_AUTHORITY_READY"), 1u);
    json ready;
    for (const auto& j : sentAfterRegister())
        if (j.at("type") == "NATIVE_AUTHORITY_READY") ready = j;
    const auto epoch = *authority->nativeConnectionEpoch();
    EXPECT_EQ(ready.at("payload"), (json{{"deviceEpoch", epoch.id},
                                         {"nativeConnectionSequence", epoch.sequence},
                                         {"capabilityLeaseReceiverVersion", 2},
                                         {"capabilityLeasePolicyVersion", 0}}));
    EXPECT_FALSE(ready.contains("requestId"));
    EXPECT_EQ(epoch.id.substr(0, epoch.id.find(':')), std::to_string(epoch.sequence));
    EXPECT_EQ(storeOpens, 1);
    EXPECT_EQ(service->sessionId(), "session-2");
    EXPECT_EQ(lifecycle->calls, (std::vector<std::string>{"connect", "session:session-1", "session:session-2"}));

    // A new connection reserves the next epoch.
    connectWithSession("session-3");
    EXPECT_EQ(authority->nativeConnectionEpoch()->sequence, epoch.sequence + 1);
    EXPECT_EQ(sentOfType("NATIVE_AUTHORITY_READY"), 2u);
}

TEST_F(ConnectionAuthority, SessionCreatedFromAnotherRoleOrWithoutAnAccountAnnouncesNothing) {
    connect();
    deliver(envelope("SESSION_CREATED", "s-b", "browser", json{{"agentId", "d"}, {"clientId", "o"}}));
    EXPECT_FALSE(service->sessionId());
    service->setUid(std::nullopt);
    deliver(envelope("SESSION_CREATED", "s-1", "server", json{{"agentId", "d"}, {"clientId", "o"}}));
    EXPECT_EQ(sentOfType("NATIVE_AUTHORITY_READY"), 0u);
    EXPECT_EQ(logs.count("[Signaling] Lease receiver unavailable"), 0u);
    EXPECT_EQ(lifecycle->calls.back(), "session:s-1");
}

TEST_F(ConnectionAuthority, AFailingLeaseStoreLeavesTheProtectedFamiliesClosed) {
    failStore = true;
    connectWithSession();
    EXPECT_EQ(logs.count("[Signaling] Lease receiver unavailable; protected lease commands remain disabled"), 1u);
    EXPECT_EQ(sentOfType("NATIVE_AUTHORITY_READY"), 0u);
    EXPECT_FALSE(authority->hasLeaseTransport());
    EXPECT_EQ(lifecycle->calls.back(), "session:session-1");
    // Receivers absent: lease envelopes, chat actions and typed operations are dropped silently.
    logs.clear();
    deliver(envelope("CAPABILITY_LEASE_INSTALL", kSession, "server", json::object(), "l-1"));
    deliver(envelope("CHAT_ACTION", kSession, "server", json::object(), "c-1"));
    deliver(envelope("NATIVE_OPERATION_EXECUTE", kSession, "server", json::object(), "e-1"));
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(ConnectionAuthority, ReadContextsAreCurrentOnlyOnTheSameConnectedAttempt) {
    connectWithSession();
    const auto context = service->readContext();
    EXPECT_TRUE(service->isCurrentRead(context));
    sockets.last().deliver(socket_event::Disconnected{"gone", 1006});
    EXPECT_FALSE(service->isCurrentRead(context)) << "disconnected, all three fields unchanged";
    EXPECT_FALSE(authority->hasLeaseTransport());
    connectWithSession();
    EXPECT_FALSE(service->isCurrentRead(context)) << "same account and session, new attempt";
    EXPECT_TRUE(service->isCurrentRead(service->readContext()));
}

TEST_F(ConnectionAuthority, PowerPreparationNeedsThePreparedConnectedAuthority) {
    authority->setNativePowerController(power);
    KeepAwakeOperation operation;
    auto expectUnavailable = [&] {
        try {
            authority->preparePowerOperation(operation);
            ADD_FAILURE() << "prepared without authority";
        } catch (const authority::NativeOperationFailure& failure) {
            EXPECT_EQ(failure.error(), authority::NativeOperationError::storageUnavailable);
        }
    };
    expectUnavailable();
    connectWithSession();
    authority->preparePowerOperation(operation);
    ASSERT_EQ(power->prepares, 1);
    EXPECT_TRUE(power->contextActive());
    service->disconnect(true);
    expectUnavailable();
    EXPECT_FALSE(power->contextActive()) << "work prepared under the withdrawn connection is stale";
    EXPECT_EQ(power->prepares, 1);
}

TEST_F(ConnectionAuthority, WithdrawalStopsOnlyTheCloudSessionOfItsOwnEpoch) {
    authority->setNativePowerController(power);
    connectWithSession();
    power->session = NativePowerControllerLink::CloudSession{"7:OTHER", std::nullopt};
    service->disconnect(true);
    EXPECT_TRUE(power->stops.empty()) << "the session belongs to another epoch";
    // With no epoch held any current cloud session is stopped.
    authority->withdrawLeaseAuthority();
    EXPECT_EQ(power->stops, std::vector<PowerSessionStopReason>{PowerSessionStopReason::deviceDisconnected});
    connectWithSession();
    power->session = NativePowerControllerLink::CloudSession{authority->nativeConnectionEpoch()->id, std::nullopt};
    service->disconnect(true);
    EXPECT_EQ(power->stops.size(), 2u);
}

TEST_F(ConnectionAuthority, ThePrivateHumanPathAlwaysRefuses) {
    const NativeHumanInputPacket packet{input::NativeRemoteInput::Move{}, {}, input::NativeRemoteInput::Lane::realtime};
    EXPECT_THROW(authority->currentCaptureContext(), NativeHumanCaptureFailure);
    EXPECT_THROW(authority->consumeHumanInput(packet, {}), NativeHumanInputFailure);
    connectWithSession();
    ASSERT_TRUE(authority->humanPeerGate());
    EXPECT_FALSE(authority->humanPeerGate()->relayEnabled()) << "TURN_ENABLED absent";
    try {
        authority->consumeHumanInput(packet, {});
    } catch (const NativeHumanInputFailure& failure) {
        EXPECT_EQ(failure.error(), NativeHumanInputError::stale);
    }
    bool ran = false;
    EXPECT_THROW(authority->withCapturePermit({}, "capture", [&](auto&) { ran = true; }), NativeHumanInputFailure);
    EXPECT_FALSE(ran);
    // Peer envelopes are refused once gate, session, connection and their entry's owner are there.
    deliver(envelope("HUMAN_PEER_OFFER", kSession, "server", json::object(), "p-1"));
    EXPECT_EQ(logs.count("[Signaling] Private human peer envelope rejected"), 1u);
    authority->withdrawHumanControl();
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"withdrawProtectedPeer", "stopCapture"}));
    // A withdrawal with a VM session held withdraws the VM peer first.
    delegate->vmSession = true;
    authority->withdrawLeaseAuthority();
    EXPECT_EQ(delegate->calls.back(), "withdrawVmPeer");
}

TEST_F(ConnectionAuthority, FinishingInputRecoveryAcknowledgesTheDriverThenReconcilesTheDesktop) {
    // Nothing filled in yet: nothing to settle, and nothing fails.
    authority->finishHumanInputRecovery();

    std::vector<std::string> calls;
    bool driverFails = false;
    vantorel::signaling::ConnectionAuthority::HumanInputRecoveryHooks hooks;
    hooks.reconcileHumanDesktop = [&] { calls.push_back("humanDesktop"); };
    hooks.reconcileDesktopOperations = [&] { calls.push_back("desktopOperations"); };
    authority->setHumanInputRecoveryHooks(hooks);
    authority->finishHumanInputRecovery();
    EXPECT_EQ(calls, (std::vector<std::string>{"humanDesktop", "desktopOperations"}));

    // With a driver, its acknowledgement comes first; when it fails, nothing more happens.
    calls.clear();
    hooks.acknowledgeDriver = [&] {
        calls.push_back("driver");
        if (driverFails) throw std::runtime_error("pending");
    };
    authority->setHumanInputRecoveryHooks(hooks);
    authority->finishHumanInputRecovery();
    EXPECT_EQ(calls, (std::vector<std::string>{"driver", "humanDesktop", "desktopOperations"}));
    calls.clear();
    driverFails = true;
    authority->finishHumanInputRecovery();
    EXPECT_EQ(calls, (std::vector<std::string>{"driver"}));
    EXPECT_EQ(logs.count("[Input] Recovery reconciliation remains pending"), 1u);
}

TEST_F(ConnectionAuthority, FinishingInputRecoverySettlesDesktopOperationsTheJournalNoLongerHolds) {
    // A fresh service makes its controller and has nothing to settle.
    authority->finishHumanInputRecovery();
    const auto controller = authority->desktopOperationController();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->pendingCount(), 0u);
    EXPECT_EQ(authority->desktopOperationController(), controller);

    // An operation waiting on its outcome, in the default journal.
    operations::fixtures::Dispatch dispatch(scheduler, "focus", R"({"windowId":"12"})");
    dispatch.run([&](operations::NativeEffectFence& fence,
                     const std::shared_ptr<operations::NativeOperationCompletion>& completion) {
        return controller->perform(dispatch.operation, fence, completion,
                                   [](operations::NativeEffectFence& f, const auto&) {
                                       f.step({}, [] {});
                                       return authority::NativeOperationEffectResult{
                                           authority::NativeOperationEffectResult::Kind::accepted, std::nullopt};
                                   });
    });
    const auto journal = input::NativeInputOwnershipJournal::openDefault();
    ASSERT_TRUE(journal->snapshot().operationPending);

    // Still recorded: recovery leaves it alone.
    authority->finishHumanInputRecovery();
    scheduler.runPending();
    EXPECT_EQ(controller->pendingCount(), 1u);

    // A recovery cleared it: the operation is reported failed and forgotten.
    {
        std::ofstream out(core::authorityFolder() / input::NativeInputOwnershipJournal::kFile,
                          std::ios::binary | std::ios::trunc);
        out << *input::encodeSnapshot(input::NativeInputSnapshot{});
    }
    authority->finishHumanInputRecovery();
    scheduler.runPending();
    EXPECT_EQ(controller->pendingCount(), 0u);
    EXPECT_EQ(dispatch.calls(), (std::vector<operations::fixtures::Call>{operations::fixtures::kStartAccepted,
                                                                        operations::fixtures::kCallbackFailed}));
}

}  // namespace
}  // namespace vantorel::signaling
