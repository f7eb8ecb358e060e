// The hook relay and the integration evidence against the local control plane as its own process,
// over TLS with a certificate made for the test, trusted through the local-only test setting.
#include <fcntl.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>

#include "account/account_services.h"
#include "account/await_task.h"
#include "core/clock.h"
#include "core/iso8601.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "core/uuid.h"
#include "integration_fakes.h"
#include "integration_fixture.h"
#include "integrations/agent_integration_evidence.h"
#include "integrations/antigravity_hook_relay.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/fake/fake_workspace.h"
#include "support/devplane_process.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"

namespace vantorel::integrations {
namespace {

namespace fs = std::filesystem;
using Evidence = AgentIntegrationEvidence;
using ID = Evidence::EntryID;
using HookKind = Evidence::Hooks::Kind;
using testing::DevplaneProcess;
using testing::httpRequest;

constexpr char kProject[] = "demo-integrations";
constexpr const char* kDevice = "DEVPLANE-DEVICE";

class IntegrationsDevplane : public testing::DevplaneSuite<kProject, true, testing::FixtureHome> {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificate->ok);
        ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
        ASSERT_NE(devplane->controlTlsPort(), 0);
        for (const char* fault : {"owner.status", "owner.hookStatusBytes", "antigravity.status"})
            ASSERT_TRUE(devplane->setFault(fault, ""));
        const auto owner = devplane->signIn();
        ASSERT_FALSE(owner.idToken.isEmpty()) << devplane->output().toStdString();
        uid = owner.uid.toStdString();
        auth = std::make_unique<testing::TokenAuth>(uid, owner.idToken.toStdString());
        plugin.home = home.path();
        const char* source = std::getenv("VT_SOURCE_DIR");
        plugin.package = fs::path(source ? source : ".") / "resources" / AntigravityPlugin::kPackageResourceName;
        ASSERT_TRUE(plugin.install(uid, kDevice));
    }

    config::Config configFor(const std::string& appEnv) const {
        return config::Config::fromMap({{"APP_ENV", appEnv},
                                        {"CONTROL_PLANE_URL", devplane->controlTlsURL().toStdString()},
                                        {"TLS_TEST_CA_FILE", certificate->certificate.toStdString()},
                                        {"FIREBASE_PROJECT_ID", kProject}});
    }
    // The application's own HTTP client for that configuration.
    std::shared_ptr<account::HttpClient> httpFor(const config::Config& config) {
        services.push_back(std::make_unique<account::AccountServices>(
            account::makeAccountServices({scheduler, config, secrets, workspace, defaults})));
        return services.back()->http;
    }

    fs::path dropEvent(const std::string& conversation) {
        const fs::path file = plugin.inbox() / (core::uuidUpper() + ".json");
        testing::writeText(file, R"({"conversationId":")" + conversation + R"(","event":"stop","executionNum":2,"terminationReason":"interrupted"})");
        return file;
    }

    void relayOnce(AntigravityHookRelay& relay) {
        relay.poll(*auth, kDevice, [] { return true; });
        ASSERT_TRUE(relay.isSending());
        ASSERT_TRUE(testing::waitUntil([&] { return !relay.isSending(); }, 15000)) << devplane->output().toStdString();
    }

    QJsonArray posts() {
        const auto answer = httpRequest("GET", devplane->controlURL() + "/__devplane/owner/antigravity-hooks");
        EXPECT_EQ(answer.status, 200);
        return QJsonDocument::fromJson(answer.body).object()["hooks"].toArray();
    }

    Evidence::States refresh(const config::Config& config) {
        Evidence::RefreshContext context;
        context.controlPlane = {config, httpFor(config)};
        context.scheduler = &scheduler;
        context.configuration = [this] { return configuration(); };
        context.plugin = [this](const fs::path&) { return plugin; };
        auto result = account::tasks::awaitTask(
            Evidence::refresh(context, *auth, uid, kDevice, [] { return true; }), 20000);
        EXPECT_TRUE(result && *result) << devplane->output().toStdString();
        return result && *result ? **result : Evidence::States{};
    }


    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    testing::TempDir folder;
    core::UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    std::vector<std::unique_ptr<account::AccountServices>> services;
    std::string uid;
    std::unique_ptr<testing::TokenAuth> auth;
    AntigravityPlugin plugin;
};

TEST_F(IntegrationsDevplane, ARelayedEventVerifiesTheAntigravityHooks) {
    const config::Config config = configFor("local");
    AntigravityHookRelay relay({plugin, config, httpFor(config), scheduler});
    const qsizetype before = posts().size();
    const fs::path file = dropEvent("conversation-1");
    relayOnce(relay);
    EXPECT_FALSE(fs::exists(file));
    const QJsonArray listed = posts();
    ASSERT_EQ(listed.size(), before + 1);
    const QJsonObject post = listed.last().toObject();
    EXPECT_EQ(post["uid"].toString().toStdString(), uid);
    EXPECT_EQ(post["deviceId"].toString(), kDevice);
    EXPECT_EQ(post["status"].toInt(), 204);
    const QJsonObject report = post["report"].toObject();
    EXPECT_EQ(report["conversationId"].toString(), "conversation-1");
    EXPECT_EQ(report["terminationReason"].toString(), "interrupted");
    EXPECT_EQ(report["executionNum"].toInt(), 2);
    std::string setup = plugin.localInstallation()->setupId;
    for (char& c : setup) c = char(std::tolower(c));
    EXPECT_EQ(report["setupId"].toString().toStdString(), setup);

    // The owner's state lists a live Claude Code connection of this device, and Codex's hooks
    // have signalled.
    ASSERT_TRUE(configuration().install(AgentHookConfiguration::Client::codex, kDevice, "vantorel"));
    const std::string codexSetup =
        configuration().state(AgentHookConfiguration::Client::codex, kDevice, false)->installation->setupId;
    const QByteArray state = R"({"devices":[{"id":"DEVPLANE-DEVICE"}],"connections":[{"clientName":"Claude Code",)"
                             R"("devices":["DEVPLANE-DEVICE"],"scopes":["devices:read"]}]})";
    ASSERT_EQ(httpRequest("PUT", devplane->controlURL() + "/__devplane/owner/state?uid=" + QString::fromStdString(uid),
                          state)
                  .status,
              204);
    ASSERT_EQ(httpRequest("PUT",
                          devplane->controlURL() + "/__devplane/owner/hook-status?uid=" + QString::fromStdString(uid) +
                              "&deviceId=" + kDevice + "&setupId=" + QString::fromStdString(codexSetup),
                          R"({"lastSignals":{"codex":"2026-01-02T03:04:05.678Z"}})")
                  .status,
              204);

    const auto states = refresh(config);
    ASSERT_EQ(states.size(), 9u);
    EXPECT_EQ(states.at(ID::antigravity).hooks.kind, HookKind::verified);
    EXPECT_LE(std::llabs(states.at(ID::antigravity).hooks.lastSignal - clock.wallMillis()), 60'000);
    EXPECT_EQ(states.at(ID::codex).hooks, Evidence::Hooks::verified(*core::parseIso8601Millis("2026-01-02T03:04:05.678Z")));
    EXPECT_EQ(states.at(ID::claudeCode).mcp, Evidence::MCP::connected);
    EXPECT_EQ(states.at(ID::codex).mcp, Evidence::MCP::notConnected);
    const auto shown = Evidence::displayedEntries(states);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].id, ID::claudeCode);
    EXPECT_EQ(shown[1].id, ID::antigravity);
}

TEST_F(IntegrationsDevplane, ReadsRefuseRedirectsOtherStatusesAndOversizedBodies) {
    const config::Config config = configFor("local");
    AntigravityHookRelay relay({plugin, config, httpFor(config), scheduler});
    dropEvent("conversation-2");
    relayOnce(relay);
    ASSERT_EQ(refresh(config).at(ID::antigravity).hooks.kind, HookKind::verified);

    for (const char* status : {"302", "204", "500"}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(devplane->setFault("owner.status", status));
        const auto states = refresh(config);
        EXPECT_EQ(states.at(ID::antigravity).hooks.kind, HookKind::installed);
        EXPECT_EQ(states.at(ID::codex).mcp, Evidence::MCP::unavailable);
    }
    ASSERT_TRUE(devplane->setFault("owner.status", ""));
    ASSERT_TRUE(devplane->setFault("owner.hookStatusBytes", "4096"));
    EXPECT_EQ(refresh(config).at(ID::antigravity).hooks.kind, HookKind::verified);
    ASSERT_TRUE(devplane->setFault("owner.hookStatusBytes", "4097"));
    EXPECT_EQ(refresh(config).at(ID::antigravity).hooks.kind, HookKind::installed);
    ASSERT_TRUE(devplane->setFault("owner.hookStatusBytes", ""));

    // The test authority is trusted only where APP_ENV is "local".
    EXPECT_EQ(refresh(configFor("production")).at(ID::antigravity).hooks.kind, HookKind::installed);
    EXPECT_EQ(refresh(config).at(ID::antigravity).hooks.kind, HookKind::verified);
}

TEST_F(IntegrationsDevplane, AnEventTheControlPlaneDoesNotAcceptIsPostedAgain) {
    const config::Config config = configFor("local");
    AntigravityHookRelay relay({plugin, config, httpFor(config), scheduler});
    ASSERT_TRUE(devplane->setFault("antigravity.status", "200"));
    const qsizetype before = posts().size();
    const fs::path file = dropEvent("conversation-3");
    relayOnce(relay);
    EXPECT_TRUE(fs::exists(file));
    relayOnce(relay);
    EXPECT_TRUE(fs::exists(file));
    ASSERT_TRUE(devplane->setFault("antigravity.status", "422"));
    relayOnce(relay);
    EXPECT_FALSE(fs::exists(file));
    const QJsonArray listed = posts();
    ASSERT_EQ(listed.size(), before + 3);
    EXPECT_EQ(listed[before].toObject()["report"].toObject()["eventId"],
              listed[before + 2].toObject()["report"].toObject()["eventId"]);
}

}  // namespace
}  // namespace vantorel::integrations
