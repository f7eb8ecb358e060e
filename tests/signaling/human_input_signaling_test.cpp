// The lease-bound viewer's path as the connection routes it: binds and unbinds answered with
// "HUMAN_INPUT_ACK", protected frames dropped without a peer, the bindings' callbacks reaching a
// driver in the connection's slot after the owner's protected capture rests, and the desktop
// commands' controller made on first use.
#include "connection_fixture.h"

#include "core/record.h"
#include "input/native_input_ownership_journal.h"
#include "input/native_input_sink.h"

namespace vantorel::testing::human_input_signaling {

using nlohmann::json;
using signaling::NativeHumanInputDriver;
using signaling::NativeHumanInputError;
using signaling::NativeHumanInputFailure;
using signaling::SignalingService;

class HumanInputSignaling : public ConnectionFixture {
protected:
    input::NativeHumanInputReference reference() const {
        return {authority->nativeConnectionEpoch()->id, "0F0E0D0C-0B0A-4908-8706-050403020100",
                "1a1b1c1d-1e1f-4a2b-8c3d-4e5f60718293", "claim-1", 1, "holder-1", "device-1", std::string(43, 'h')};
    }
    json flatPayload(bool withToken) const {
        json payload = json::parse(*core::encodeRecord(reference()));
        if (withToken) payload["leaseToken"] = "lease-token-secret";
        return payload;
    }
    std::vector<json> sentOf(const std::string& type) const {
        std::vector<json> out;
        for (auto& j : sentAfterRegister())
            if (j.at("type") == type) out.push_back(j);
        return out;
    }
};

TEST_F(HumanInputSignaling, BindsAreAnsweredUnavailableAndUnbindsDenied) {
    connectWithSession();
    ASSERT_TRUE(authority->humanInputTransport());
    EXPECT_FALSE(authority->humanInputDriver()) << "no driver is made";
    deliver(envelope("HUMAN_INPUT_BIND", kSession, "server", flatPayload(true), "bind-1"));
    deliver(envelope("HUMAN_INPUT_UNBIND", kSession, "server", flatPayload(false), "unbind-1"));
    const auto acks = sentOf("HUMAN_INPUT_ACK");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].at("requestId"), "bind-1");
    EXPECT_EQ(acks[0].at("payload"),
              (json{{"kind", "bind"}, {"status", "unavailable"}, {"reference", json::parse(*core::encodeRecord(reference()))}}));
    EXPECT_EQ(acks[1].at("requestId"), "unbind-1");
    EXPECT_EQ(acks[1].at("payload").at("status"), "denied");

    // Refused envelopes get no answer; the lease token never reaches the log.
    deliver(envelope("HUMAN_INPUT_BIND", kSession, "browser", flatPayload(true), "bind-2"));
    deliver(envelope("HUMAN_INPUT_BIND", kSession, "server", flatPayload(true), "bind-1"));
    EXPECT_EQ(logs.count("[Signaling] Private human input envelope rejected"), 2u);
    EXPECT_EQ(sentOf("HUMAN_INPUT_ACK").size(), 2u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("lease-token-secret"), std::string::npos) << line;
}

TEST_F(HumanInputSignaling, ProtectedFramesAndPeerEnvelopesAreRefused) {
    connectWithSession();
    json authority{{"reference", json::parse(*core::encodeRecord(reference()))},
                   {"channelToken", std::string(43, 't')},
                   {"sequence", 1},
                   {"sentAt", clock.wallMillis()}};
    json frame{{"t", "md"}, {"x", 0.5}, {"y", 0.5}, {"b", "left"}, {"authority", authority}};
    deliver(envelope("HUMAN_INPUT_FRAME", kSession, "browser", json{{"lane", "reliable"}, {"frame", frame}}, "f-1"));
    EXPECT_FALSE(logs.contains("[Input] Protected frame rejected")) << "no admitted peer: dropped silently";
    EXPECT_EQ(sentOf("HUMAN_INPUT_FRAME_ACK").size(), 0u);
    deliver(envelope("HUMAN_PEER_ICE", kSession, "browser", json::object(), "ice-1"));
    EXPECT_EQ(logs.count("[Signaling] Private human peer envelope rejected"), 1u);

    // The consumption step refuses whatever reaches it.
    const auto packet = input::NativeHumanInputPacket::decodeSignaling(
        envelope("HUMAN_INPUT_FRAME", kSession, "browser", json{{"lane", "reliable"}, {"frame", frame}}, "f-2").dump(),
        kSession, clock.wallMillis());
    try {
        this->authority->consumeHumanInput(packet, {});
        ADD_FAILURE() << "consumed";
    } catch (const NativeHumanInputFailure& failure) {
        EXPECT_EQ(failure.error(), NativeHumanInputError::stale);
    }
    service->disconnect(true);
    try {
        this->authority->consumeHumanInput(packet, {});
        ADD_FAILURE() << "consumed";
    } catch (const NativeHumanInputFailure& failure) {
        EXPECT_EQ(failure.error(), NativeHumanInputError::unavailable);
    }
}

TEST_F(HumanInputSignaling, TheBindingsReachADriverInTheSlotAfterTheOwnersCaptureRests) {
    connectWithSession();
    auto journal = input::NativeInputOwnershipJournal::open(folder.path() / "input-journal");
    std::vector<std::string> posted;
    input::NativeHumanInputDriver::Sink sink;
    sink.check = [] {};
    sink.physicalDown = [](const auto&) { return false; };
    sink.post = [&](const input::NativeInputEffect&, const input::NativeInputOwner&) { posted.push_back("cleanup"); };
    auto driver = std::make_shared<NativeHumanInputDriver>(journal, sink, [](const auto&) { return true; });
    authority->setHumanInputDriverForTesting(driver);
    std::vector<input::NativeInputOwner> rested;
    bool restLater = false;
    std::function<void()> later;
    authority->setProtectedCaptureRest([&](const input::NativeInputOwner& owner, std::function<void()> done) {
        rested.push_back(owner);
        if (restLater) {
            later = std::move(done);
        } else {
            done();
        }
    });

    // A binding in force (as a bind step would leave it) is admitted by the driver directly.
    driver->bind(reference());
    authority->humanInputBindings()->setCurrentForTesting(reference(), "lease-token");
    ASSERT_TRUE(journal->snapshot().owner);
    // Withdrawing human control unbinds: the capture rests first, then the driver withdraws.
    authority->withdrawHumanControl();
    ASSERT_EQ(rested.size(), 1u);
    EXPECT_EQ(rested[0], driver->ownerOf(reference()));
    EXPECT_FALSE(driver->owner());
    EXPECT_FALSE(journal->snapshot().owner);

    // The connection's end invalidates the bindings: the driver disconnects once capture rests.
    driver->bind(reference());
    restLater = true;
    authority->withdrawLeaseAuthority();
    EXPECT_FALSE(authority->humanInputDriver()) << "the slot goes with the connection";
    EXPECT_TRUE(driver->owner()) << "still waiting for capture";
    ASSERT_TRUE(later);
    later();
    EXPECT_FALSE(driver->owner());
    EXPECT_FALSE(journal->snapshot().owner);
}

TEST_F(HumanInputSignaling, RecoveryAcknowledgesTheDriverThenTheDesktopControllerIsMadeAndReconciles) {
    // Made on first use, with nothing in flight.
    auto& controller = authority->humanDesktopController();
    EXPECT_EQ(&controller, &authority->humanDesktopController());
    EXPECT_EQ(controller.entryCount(), 0u);
    // Its operations: nothing is current, nothing is published, commands are refused without the
    // desktop side, and the time-out can be cancelled.
    EXPECT_FALSE(controller.io().current({}));
    connectWithSession();
    const auto ref = reference();  // the waits below outlast the connection's pong time-out
    controller.io().publish({}, "r-1", "focusWindow", input::NativeHumanDesktopOutcome::completed);
    EXPECT_EQ(sentOf("HUMAN_DESKTOP_RESULT").size(), 0u);
    EXPECT_THROW(controller.io().prepare(input::NativeRemoteInput::OpenApp{"org.example.App.desktop", "r"}),
                 NativeHumanInputFailure);
    bool fired = false;
    auto cancel = controller.io().timeout([&] { fired = true; });
    cancel();
    scheduler.advance(signaling::ConnectionAuthority::kHumanDesktopTimeout);
    EXPECT_FALSE(fired);
    controller.io().timeout([&] { fired = true; });
    scheduler.advance(signaling::ConnectionAuthority::kHumanDesktopTimeout);
    EXPECT_TRUE(fired);

    // With a driver whose owner the journal still records, the reconciliation waits.
    auto journal = input::NativeInputOwnershipJournal::open(folder.path() / "input-journal");
    auto driver = std::make_shared<NativeHumanInputDriver>(journal, input::NativeHumanInputDriver::Sink{},
                                                           [](const auto&) { return true; });
    authority->setHumanInputDriverForTesting(driver);
    driver->bind(ref);
    std::vector<std::string> calls;
    signaling::ConnectionAuthority::HumanInputRecoveryHooks hooks;
    hooks.reconcileDesktopOperations = [&] { calls.push_back("desktopOperations"); };
    authority->setHumanInputRecoveryHooks(hooks);
    authority->finishHumanInputRecovery();
    EXPECT_EQ(logs.count("[Input] Recovery reconciliation remains pending"), 1u);
    EXPECT_TRUE(calls.empty());
    driver->disconnect();
    authority->finishHumanInputRecovery();
    EXPECT_EQ(calls, std::vector<std::string>{"desktopOperations"});
}

}  // namespace vantorel::testing::human_input_signaling
