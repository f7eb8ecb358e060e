// "GET_AUTHORIZED_FOLDERS" from devplane's signalling server: the strict envelope check runs before
// routing, so a valid request reaches the coordinator (which answers it, the catalogue itself not
// being wired to the connection yet) and one with an eighth envelope key gets no answer at all.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "core/log.h"
#include "devplane_rig.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::testing {
namespace {

constexpr char kFilesProject[] = "demo-coordinator-files";

class CoordinatorFilesDevplane : public DevplaneSuite<kFilesProject> {};

TEST_F(CoordinatorFilesDevplane, OnlyAStrictFolderCatalogueRequestIsAnswered) {
    ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    DevplaneRig rig(*devplane, kFilesProject, clock, scheduler);
    state::AgentState state({rig.config, "COORD-FILES-1", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    coordinator->start();
    coordinator->signIn(account::AuthProvider::google);
    ASSERT_TRUE(waitUntil([&] { return !rig.workspace->opened.empty(); }));
    const auto page = httpRequest("GET", QString::fromStdString(rig.workspace->opened.front()));
    ASSERT_EQ(page.status, 302);
    httpRequest("GET", QString::fromUtf8(page.location));
    ASSERT_TRUE(waitUntil([&] {
        return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
    }, 15000)) << devplane->output().toStdString();

    const auto& session = *state.sessionId();
    EXPECT_EQ(rig.inject(*devplane, session, "GET_AUTHORIZED_FOLDERS", "folders-extra", "{}", "server",
                         R"(,"extra":true)"),
              204);
    EXPECT_EQ(rig.inject(*devplane, session, "GET_AUTHORIZED_FOLDERS", "folders-browser", "{}", "browser"), 204);
    EXPECT_EQ(rig.inject(*devplane, session, "GET_AUTHORIZED_FOLDERS", "folders-1", "{}", "server"), 204);
    std::optional<QJsonObject> reply;
    ASSERT_TRUE(waitUntil([&] { return (reply = DevplaneRig::replyTo(*devplane, "folders-1")).has_value(); }))
        << devplane->output().toStdString();
    EXPECT_EQ((*reply)["command"], "GET_AUTHORIZED_FOLDERS");
    EXPECT_EQ((*reply)["success"], false);
    // Messages are handled in order: by now the refused ones would have been answered.
    EXPECT_FALSE(DevplaneRig::replyTo(*devplane, "folders-extra"));
    EXPECT_FALSE(DevplaneRig::replyTo(*devplane, "folders-browser"));
    coordinator->shutdown();
}

}  // namespace
}  // namespace vantorel::testing
