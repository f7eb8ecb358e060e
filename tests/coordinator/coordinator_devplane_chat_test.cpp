// Chat actions from devplane's signalling server through the real coordinator: a request for this
// owner, session and device is answered with one "ACTION_RESULT" under its request id; one naming
// another device, another owner or an old connection epoch is dropped without a reply. This agent
// has no power services and no presenter, so what is answered is "unavailable".
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "devplane_rig.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::testing::chat_devplane {

inline constexpr char kChatProject[] = "demo-coordinator-chat";
inline constexpr const char* kDevice = "COORD-CHAT-1";

class CoordinatorChatDevplane : public DevplaneSuite<kChatProject> {};

// Every "ACTION_RESULT" the agent sent, as (request id, payload).
std::vector<std::pair<QString, QJsonObject>> actionResults(DevplaneProcess& devplane) {
    std::vector<std::pair<QString, QJsonObject>> out;
    for (const auto& message : DevplaneRig::sentOfType(devplane, QStringLiteral("ACTION_RESULT")))
        out.emplace_back(message["requestId"].toString(), message["payload"].toObject());
    return out;
}

TEST_F(CoordinatorChatDevplane, RequestsForThisDeviceAreAnsweredOthersDropped) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kChatProject, clock, scheduler);
    state::AgentState state({rig.config, kDevice, "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    const auto connection = DevplaneRig::waitForConnection(*coordinator, state);
    ASSERT_TRUE(connection) << devplane->output().toStdString();
    const auto& [session, epoch, uid] = *connection;

    // The server's envelope: owner, connection epoch, a deadline ten seconds out, the request.
    const auto chat = [&](const std::string& id, const std::string& owner, const std::string& deviceEpoch,
                          const std::string& request) {
        const std::string payload = R"({"ownerId":")" + owner + R"(","deviceEpoch":")" + deviceEpoch +
                                    R"(","expiresAt":)" + std::to_string(clock.wallMillis() + 10'000) +
                                    R"(,"request":)" + request + "}";
        EXPECT_EQ(rig.inject(*devplane, session, "CHAT_ACTION", "vantorel-private-chat-" + id, payload.c_str(), "server"),
                  204);
    };
    const std::string status = std::string(R"({"deviceId":")") + kDevice + "\"}";
    const std::string document = std::string(R"({"deviceId":")") + kDevice +
                                 R"(","operationId":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","action":"documents:open",)"
                                 R"("arguments":{"fileId":"0f8fad5b-d9cb-469f-a165-70867728950e","expectedVersion":")" +
                                 std::string(64, 'a') + R"(","connectionId":"conn_1","scopeFingerprint":")" +
                                 std::string(64, 'a') + "\"}}";

    // Dropped first, so that any reply to them would already be there when the answered ones are.
    chat("0f8fad5b-d9cb-469f-a165-000000000001", uid, epoch, R"({"deviceId":"ANOTHER-DEVICE"})");
    chat("0f8fad5b-d9cb-469f-a165-000000000002", "another-owner", epoch, status);
    chat("0f8fad5b-d9cb-469f-a165-000000000003", uid, "an-old-epoch", status);
    chat("0f8fad5b-d9cb-469f-a165-000000000004", uid, epoch, status);
    chat("0f8fad5b-d9cb-469f-a165-000000000005", uid, epoch, document);
    ASSERT_TRUE(waitUntil([&] { return actionResults(*devplane).size() >= 2; }, 10000))
        << devplane->output().toStdString();

    const auto results = actionResults(*devplane);
    ASSERT_EQ(results.size(), 2u);
    std::map<QString, QJsonObject> byId(results.begin(), results.end());
    for (const char* id : {"vantorel-private-chat-0f8fad5b-d9cb-469f-a165-000000000004",
                           "vantorel-private-chat-0f8fad5b-d9cb-469f-a165-000000000005"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(byId.contains(id));
        const auto& reply = byId[id];
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["command"], "CHAT_ACTION");
        EXPECT_EQ(reply["error"], "CHAT_ACTION_UNAVAILABLE");
    }
    coordinator->shutdown();
}

}  // namespace vantorel::testing::chat_devplane
