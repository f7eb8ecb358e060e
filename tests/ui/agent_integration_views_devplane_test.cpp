// The integration views against the local control plane as its own process, over TLS with a
// certificate made for the test: the monitoring section's pill for a live connection of this
// device, and the sheet's Hooks status once the installed Antigravity plugin's event is relayed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/account_services.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "core/uuid.h"
#include "i18n/i18n.h"
#include "integrations/agent_integration_evidence.h"
#include "integrations/antigravity_hook_relay.h"
#include "integrations/integration_fakes.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/fake/fake_workspace.h"
#include "state/agent_state.h"
#include "support/devplane_process.h"
#include "support/devplane_suite.h"
#include "support/event_loop.h"
#include "support/temp_home.h"
#include "ui/agent_integration_sheet.h"
#include "ui/agent_monitoring_model.h"
#include "ui/fake_shell_port.h"
#include "ui/shell_models.h"
#include "ui/shell_port.h"

namespace vantorel::ui {
namespace {

namespace fs = std::filesystem;
using Evidence = integrations::AgentIntegrationEvidence;
using EntryID = integrations::AgentIntegrationCatalog::Entry::ID;
using vantorel::testing::DevplaneProcess;
using vantorel::testing::httpRequest;

constexpr char kProject[] = "demo-integration-views";
constexpr const char* kDevice = "DEVPLANE-VIEWS";

// The real evidence refresh over the application's HTTP client, on a fixture home.
class DevplaneServices final : public AgentIntegrationServices {
public:
    DevplaneServices(core::Scheduler& scheduler, config::Config config, std::shared_ptr<account::HttpClient> http,
                     integrations::AntigravityPlugin plugin)
        : scheduler_(scheduler), config_(std::move(config)), http_(std::move(http)), plugin_(std::move(plugin)) {}
    account::AuthService* authService() override { return auth.get(); }
    integrations::AgentHookConfiguration configuration() override { return {plugin_.home, {}}; }
    integrations::AntigravityPlugin antigravityPlugin() override { return plugin_; }
    QCoro::Task<core::Expected<States, RefreshError>> refresh(account::AuthService& a, std::string owner,
                                                              std::string device, std::function<bool()> stillCurrent,
                                                              std::shared_ptr<core::Cancellation> cancel) override {
        Evidence::RefreshContext context;
        context.controlPlane = {config_, http_};
        context.scheduler = &scheduler_;
        context.configuration = [this] { return configuration(); };
        context.plugin = [this](const fs::path&) { return plugin_; };
        co_return co_await Evidence::refresh(std::move(context), a, std::move(owner), std::move(device),
                                             std::move(stillCurrent), std::move(cancel));
    }
    bool launchApplication(const std::string&) override { return false; }
    void openLink(const std::string&) override {}

    std::unique_ptr<vantorel::testing::TokenAuth> auth;

private:
    core::Scheduler& scheduler_;
    config::Config config_;
    std::shared_ptr<account::HttpClient> http_;
    integrations::AntigravityPlugin plugin_;
};

class ViewsDevplane : public vantorel::testing::DevplaneSuite<kProject, true> {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificate->ok);
        ASSERT_TRUE(devplane->ok()) << devplane->output().toStdString();
        const auto owner = devplane->signIn();
        ASSERT_FALSE(owner.idToken.isEmpty()) << devplane->output().toStdString();
        uid = owner.uid.toStdString();
        config = config::Config::fromMap({{"APP_ENV", "local"},
                                          {"CONTROL_PLANE_URL", devplane->controlTlsURL().toStdString()},
                                          {"TLS_TEST_CA_FILE", certificate->certificate.toStdString()},
                                          {"FIREBASE_PROJECT_ID", kProject}});
        account = std::make_unique<account::AccountServices>(
            account::makeAccountServices({scheduler, config, secrets, workspace, defaults}));
        plugin.home = home.path();
        const char* source = std::getenv("VT_SOURCE_DIR");
        plugin.package = fs::path(source ? source : ".") / "resources" / integrations::AntigravityPlugin::kPackageResourceName;
        integrations = std::make_unique<DevplaneServices>(scheduler, config, account->http, plugin);
        integrations->auth = std::make_unique<vantorel::testing::TokenAuth>(uid, owner.idToken.toStdString());
        state = std::make_unique<state::AgentState>(state::AgentState::Dependencies{
            config, kDevice, "Studio", {}, nullptr, {}, {}, false, {}});
        state->setIsSignedIn(true);
        state->setIsDeviceRegistered(true);
        bridge = std::make_unique<StateBridge>(*state, port);
        services = std::make_unique<ShellServices>(
            ShellServices{*state, port, notices, scheduler, NamedImages(QString()), bridge.get(), integrations.get()});
        i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    }


    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    vantorel::testing::TempDir home;
    vantorel::testing::TempDir folder;
    core::UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
    std::shared_ptr<platform::FakeWorkspace> workspace = std::make_shared<platform::FakeWorkspace>();
    std::string uid;
    config::Config config;
    std::unique_ptr<account::AccountServices> account;
    integrations::AntigravityPlugin plugin;
    std::unique_ptr<DevplaneServices> integrations;
    testing::FakeShellPort port;
    ShellNotices notices;
    std::unique_ptr<state::AgentState> state;
    std::unique_ptr<StateBridge> bridge;
    std::unique_ptr<ShellServices> services;
};

TEST_F(ViewsDevplane, ALiveConnectionOfThisDeviceShowsAsAConnectedPill) {
    const QByteArray owner = QByteArray(R"({"devices":[{"id":")") + kDevice +
                             R"("}],"connections":[{"clientName":"Claude Code","devices":[")" + kDevice +
                             R"("],"scopes":["devices:read"]}]})";
    ASSERT_EQ(httpRequest("PUT", devplane->controlURL() + "/__devplane/owner/state?uid=" + QString::fromStdString(uid),
                          owner)
                  .status,
              204);
    AgentMonitoringModel monitoring(*services);
    monitoring.appeared();
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !monitoring.pills().isEmpty(); }, 15000))
        << monitoring.line().toStdString() << devplane->output().toStdString();
    const auto pills = monitoring.pills();
    ASSERT_EQ(pills.size(), 1);
    const auto pill = pills[0].toMap();
    EXPECT_EQ(pill["name"].toString(), "Claude Code");
    EXPECT_EQ(pill["status"].toString(), "Connected");
    EXPECT_TRUE(pill["connected"].toBool());
}

TEST_F(ViewsDevplane, ARelayedAntigravityEventTurnsItsHooksToTrackingActive) {
    ASSERT_TRUE(plugin.install(uid, kDevice));
    integrations::AntigravityHookRelay relay({plugin, config, account->http, scheduler});
    vantorel::testing::writeText(plugin.inbox() / (core::uuidUpper() + ".json"),
                                 R"({"conversationId":"c-1","event":"stop","executionNum":1})");
    relay.poll(*integrations->auth, kDevice, [] { return true; });
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !relay.isSending(); }, 15000));

    AgentIntegrationSheetModel sheet(*services, true, EntryID::antigravity);
    sheet.appeared();
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !sheet.refreshing(); }, 15000));
    const auto hooks = sheet.setup()["hooks"].toMap();
    EXPECT_EQ(hooks["status"].toString(), "Tracking active") << devplane->output().toStdString();
    EXPECT_TRUE(hooks["positive"].toBool());
}

}  // namespace
}  // namespace vantorel::ui
