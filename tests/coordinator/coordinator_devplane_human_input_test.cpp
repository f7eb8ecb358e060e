// The lease-bound viewer's path against devplane's signalling server, closed as it is: after a
// lease install, a bind is answered "unavailable"; a protected frame posts nothing; a private peer
// envelope is refused with its line.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "authority/capability_lease_authority.h"
#include "authority/capability_lease_records.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/record.h"
#include "devplane_rig.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::testing::human_input_devplane {

inline constexpr char kHumanProject[] = "demo-coordinator-human";
inline constexpr const char* kDevice = "COORD-HUMAN-1";

class CoordinatorHumanInputDevplane : public DevplaneSuite<kHumanProject> {};

TEST_F(CoordinatorHumanInputDevplane, BindsAreUnavailableFramesPostNothingPeersAreRefused) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kHumanProject, clock, scheduler);
    state::AgentState state({rig.config, kDevice, "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    const auto connection = DevplaneRig::waitForConnection(*coordinator, state);
    ASSERT_TRUE(connection) << devplane->output().toStdString();
    const auto& [session, epoch, uid] = *connection;

    // A lease for this connection, as the server installs it.
    const auto lease = DevplaneRig::leaseFor(*connection, kDevice, "input", "human", {"focus"}, clock.wallMillis());
    ASSERT_EQ(rig.inject(*devplane, session, "CAPABILITY_LEASE_INSTALL", "lease-1", lease.toJson()->c_str(), "server"),
              204);
    ASSERT_TRUE(waitUntil([&] { return !DevplaneRig::sentOfType(*devplane, "CAPABILITY_LEASE_ACK").empty(); }));

    const std::string reference = std::string(R"({"deviceEpoch":")") + epoch +
                                  R"(","controllerId":"0F0E0D0C-0B0A-4908-8706-050403020100",)"
                                  R"("peerId":"1a1b1c1d-1e1f-4a2b-8c3d-4e5f60718293","claimId":"claim-1","revision":1,)"
                                  R"("holder":"holder-1","deviceId":")" +
                                  kDevice + R"(","channelTokenHash":")" + std::string(43, 'h') + "\"";
    const std::string bind = reference + R"(,"leaseToken":"lease-token-1"})";
    ASSERT_EQ(rig.inject(*devplane, session, "HUMAN_INPUT_BIND", "bind-1", bind.c_str(), "server"), 204);
    ASSERT_TRUE(waitUntil([&] { return !DevplaneRig::sentOfType(*devplane, "HUMAN_INPUT_ACK").empty(); }))
        << devplane->output().toStdString();
    const auto ack = DevplaneRig::sentOfType(*devplane, "HUMAN_INPUT_ACK").front();
    EXPECT_EQ(ack["requestId"], "bind-1");
    EXPECT_EQ(ack["payload"].toObject()["kind"], "bind");
    EXPECT_EQ(ack["payload"].toObject()["status"], "unavailable");
    EXPECT_EQ(ack["payload"].toObject()["reference"].toObject()["deviceEpoch"], QString::fromStdString(epoch));

    // A protected frame from the browser: no peer is admitted, so nothing is posted or answered.
    const std::string frame = std::string(R"({"lane":"reliable","frame":{"t":"md","x":0.5,"y":0.5,"b":"left",)") +
                              R"("authority":{"reference":)" + reference + R"(},"channelToken":")" +
                              std::string(43, 't') + R"(","sequence":1,"sentAt":)" +
                              std::to_string(clock.wallMillis()) + "}}}";
    ASSERT_EQ(rig.inject(*devplane, session, "HUMAN_INPUT_FRAME", "frame-1", frame.c_str(), "browser"), 204);
    ASSERT_EQ(rig.inject(*devplane, session, "HUMAN_PEER_OFFER", "peer-1", R"({"sdp":"v=0"})", "browser"), 204);
    ASSERT_TRUE(waitUntil([&] { return logs.contains("[Signaling] Private human peer envelope rejected"); }));
    EXPECT_TRUE(rig.poster.events.empty()) << "nothing posted";
    EXPECT_TRUE(DevplaneRig::sentOfType(*devplane, "HUMAN_INPUT_FRAME_ACK").empty());
    EXPECT_FALSE(logs.contains("[Input] Protected frame rejected")) << "dropped before decoding: no peer";
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("lease-token-1"), std::string::npos) << line;

    coordinator->shutdown();
}

}  // namespace vantorel::testing::human_input_devplane
