#pragma once
// The integration views' fixture: a real application state, a fixture home for the clients'
// files (Codex, Claude Code, the Antigravity plugin), a scripted control-plane refresh that answers
// after a virtual delay, and a recording shell port. No network, no real time.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/scheduler.h"
#include "i18n/i18n.h"
#include "integrations/agent_integration_evidence.h"
#include "integrations/antigravity_plugin.h"
#include "integrations/integration_fakes.h"
#include "state/agent_state.h"
#include "support/temp_home.h"
#include "ui/agent_integration_sheet.h"
#include "ui/fake_shell_port.h"
#include "ui/shell_models.h"
#include "ui/shell_port.h"

namespace vantorel::ui::testing {

using Evidence = integrations::AgentIntegrationEvidence;
using EntryID = integrations::AgentIntegrationCatalog::Entry::ID;

class ScriptedIntegrationServices final : public AgentIntegrationServices {
public:
    struct Answer {
        std::chrono::milliseconds after{1000};
        core::Expected<States, RefreshError> result = core::unexpected(RefreshError::unavailable);
    };
    struct Call {
        std::string owner, device;
        std::function<bool()> stillCurrent;
    };

    ScriptedIntegrationServices(core::Scheduler& scheduler, std::filesystem::path home)
        : scheduler_(scheduler), home_(std::move(home)) {}

    account::AuthService* authService() override { return auth.get(); }
    integrations::AgentHookConfiguration configuration() override { return {home_, environment}; }
    integrations::AntigravityPlugin antigravityPlugin() override {
        integrations::AntigravityPlugin plugin;
        plugin.home = home_;
        plugin.package = std::filesystem::path(std::getenv("VT_SOURCE_DIR")) / "resources/VantorelAntigravityPlugin";
        plugin.previousDigests = {};
        return plugin;
    }
    QCoro::Task<core::Expected<States, RefreshError>> refresh(account::AuthService&, std::string ownerID,
                                                              std::string deviceID, std::function<bool()> stillCurrent,
                                                              std::shared_ptr<core::Cancellation> cancel) override {
        Answer answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        calls.push_back({ownerID, deviceID, stillCurrent});
        co_await core::delay(scheduler_, answer.after, cancel);
        co_return answer.result;
    }
    bool launchApplication(const std::string& desktopId) override {
        launched.push_back(desktopId);
        return installedApps.contains(desktopId);
    }
    void openLink(const std::string& address) override { opened.push_back(address); }
    integrations::AgentHookConfiguration::Result<std::set<std::string>> registeredClaudeConnections(
        const integrations::AgentHookConfiguration& configuration) override {
        if (failRegistrationReads) return core::unexpected(integrations::AgentHookConfiguration::Error::system(EIO));
        return configuration.registeredClaudeConnections();
    }

    std::unique_ptr<vantorel::testing::TokenAuth> auth = std::make_unique<vantorel::testing::TokenAuth>("owner-1");
    std::map<std::string, std::string> environment;
    std::deque<Answer> answers;
    std::vector<Call> calls;
    std::set<std::string> installedApps;
    std::vector<std::string> launched, opened;
    bool failRegistrationReads = false;

private:
    core::Scheduler& scheduler_;
    std::filesystem::path home_;
};

// One answer: every entry `unavailable` but the given ones.
inline Evidence::States statesWith(std::map<EntryID, Evidence::State> given) {
    Evidence::States out;
    for (const auto& entry : integrations::AgentIntegrationCatalog::entries()) out[entry.id] = Evidence::State{};
    for (auto& [id, state] : given) out[id] = state;
    return out;
}

inline Evidence::State stateOf(Evidence::MCP mcp, Evidence::Hooks hooks = Evidence::Hooks::of(Evidence::Hooks::Kind::notConfigured)) {
    Evidence::State s;
    s.mcp = mcp;
    s.hooks = hooks;
    return s;
}

struct IntegrationViews : ::testing::Test {
    IntegrationViews() {
        state::AgentState::Dependencies d{config::Config::fromMap({{"APP_ENV", "production"}}), "dev-1", "Studio", {},
                                          nullptr, {}, {}, false, {}};
        state = std::make_unique<state::AgentState>(std::move(d));
        bridge = std::make_unique<StateBridge>(*state, port);
        services = std::make_unique<ShellServices>(
            ShellServices{*state, port, notices, scheduler, NamedImages(QString()), bridge.get(), &integrations});
        i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    }
    ~IntegrationViews() override { i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en")); }

    void signInAndRegister() {
        state->setIsSignedIn(true);
        state->setIsDeviceRegistered(true);
    }
    std::filesystem::path claudeJson() const { return home.path() / ".claude.json"; }

    vantorel::testing::TempDir home;
    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    testing::FakeShellPort port;
    ShellNotices notices;
    ScriptedIntegrationServices integrations{scheduler, home.path()};
    std::unique_ptr<state::AgentState> state;
    std::unique_ptr<StateBridge> bridge;
    std::unique_ptr<ShellServices> services;
};

}  // namespace vantorel::ui::testing
