// Typed operations against devplane's signalling server, with the road still closed: a valid
// "audio:set" under a live lease is answered "denied" with no receipt, and the volume program
// never runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "authority/capability_lease_authority.h"
#include "authority/capability_lease_records.h"
#include "authority/native_operation_binding.h"
#include "core/log.h"
#include "devplane_rig.h"
#include "operation_handlers/native_operation_host.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::testing::operations_devplane {

inline constexpr char kOperationsProject[] = "demo-coordinator-operations";
inline constexpr const char* kDevice = "COORD-OPS-1";

class CoordinatorOperationsDevplane : public DevplaneSuite<kOperationsProject> {};

TEST_F(CoordinatorOperationsDevplane, AValidVolumeSetUnderALiveLeaseIsDeniedAndNothingRuns) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::LogCapture logs;
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kOperationsProject, clock, scheduler);
    state::AgentState state({rig.config, kDevice, "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);

    // A volume program that records every run.
    const auto pactl = rig.folder.path() / "pactl";
    const auto runs = rig.folder.path() / "runs";
    writeText(pactl, "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\n");
    ::chmod(pactl.c_str(), 0755);
    operations::NativeOperationPlatform platform;
    platform.volume.pactl = pactl.string();
    coordinator->operations().setOperationPlatform(platform);

    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    ASSERT_TRUE(rig.followSignInPage());
    const auto connection = DevplaneRig::waitForConnection(*coordinator, state);
    ASSERT_TRUE(connection) << devplane->output().toStdString();
    const auto& [session, epoch, uid] = *connection;

    const std::string parameters = R"({"volume":40,"mute":false})";
    authority::NativeOperationBinding binding{"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",
                                              uid,
                                              kDevice,
                                              "agent",
                                              "holder-1",
                                              "audio:set",
                                              authority::CapabilityLeaseAuthority::digest(parameters)};
    // A live lease over the audio resource for an agent holder, bound to the one operation.
    auto lease = DevplaneRig::leaseFor(*connection, kDevice, "audio", "agent", {"audio:set"}, clock.wallMillis());
    lease.operationId = binding.operationId;
    lease.parametersHash = binding.parametersHash;
    ASSERT_EQ(rig.inject(*devplane, session, "CAPABILITY_LEASE_INSTALL", "lease-1", lease.toJson()->c_str(), "server"),
              204);
    ASSERT_TRUE(waitUntil([&] { return !DevplaneRig::sentOfType(*devplane, "CAPABILITY_LEASE_ACK").empty(); }));
    ASSERT_EQ(DevplaneRig::sentOfType(*devplane, "CAPABILITY_LEASE_ACK").front()["payload"].toObject()["success"], true)
        << QJsonDocument(DevplaneRig::sentOfType(*devplane, "CAPABILITY_LEASE_ACK").front()).toJson().toStdString();

    QJsonObject command{{"claimId", "claim-1"},
                        {"revision", 1},
                        {"token", "lease-token-1"},
                        {"holder", "holder-1"},
                        {"action", "audio:set"},
                        {"operationId", QString::fromStdString(binding.operationId)},
                        {"parametersJson", QString::fromStdString(parameters)}};
    QJsonObject payload{{"deviceEpoch", QString::fromStdString(epoch)},
                        {"binding", QJsonDocument::fromJson(QByteArray::fromStdString(*binding.toJson())).object()},
                        {"command", command}};
    const auto bytes = QJsonDocument(payload).toJson(QJsonDocument::Compact).toStdString();
    ASSERT_EQ(rig.inject(*devplane, session, "NATIVE_OPERATION_EXECUTE", "exec-1", bytes.c_str(), "server"), 204);
    ASSERT_TRUE(waitUntil([&] { return !DevplaneRig::sentOfType(*devplane, "NATIVE_OPERATION_REPLY").empty(); }))
        << devplane->output().toStdString();

    const auto replies = DevplaneRig::sentOfType(*devplane, "NATIVE_OPERATION_REPLY");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.front()["requestId"], "exec-1");
    const auto reply = replies.front()["payload"].toObject();
    EXPECT_EQ(reply["status"], "denied");
    EXPECT_TRUE(reply["receipt"].isNull() || reply["receipt"].isUndefined())
        << QJsonDocument(reply).toJson().toStdString();
    EXPECT_EQ(reply["deviceEpoch"], QString::fromStdString(epoch));
    EXPECT_FALSE(std::filesystem::exists(runs)) << "the volume program ran";
    EXPECT_EQ(state.cachedVolume(), 50) << "the volume is as it was";
    EXPECT_FALSE(logs.contains("Typed operation envelope rejected"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("lease-token-1"), std::string::npos) << line;

    coordinator->shutdown();
}

}  // namespace vantorel::testing::operations_devplane
