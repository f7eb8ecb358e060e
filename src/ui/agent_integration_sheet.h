#pragma once
// The agent integration sheet: the client picker, the setup page of the selected client (MCP
// server, hooks, MCP UI, mobile and verification sections, manual setup) and the footer, as one
// view model over the application state and the coding-agent integration services.
//
// Evidence is keyed by a context (owner and device): a change of context cancels the running
// load and starts a new one; every control-plane refresh captures its context and request number
// and writes only while both are still current, so a slow answer for an earlier account, device
// or request never reaches the screen. Main thread only.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/async.h"
#include "core/expected.h"
#include "integrations/agent_hook_configuration.h"
#include "integrations/agent_integration_catalog.h"
#include "integrations/agent_integration_evidence.h"
#include "integrations/antigravity_plugin.h"

namespace vantorel::account {
class AuthService;
}

namespace vantorel::ui {

struct ShellServices;

// What the integration views reach of the running agent. The application binds it to the real
// services; tests use fixture homes and a scripted refresh.
class AgentIntegrationServices {
public:
    using States = integrations::AgentIntegrationEvidence::States;
    using RefreshError = integrations::AgentIntegrationEvidence::RefreshError;

    virtual ~AgentIntegrationServices() = default;
    // The active sign-in service; null without one.
    virtual account::AuthService* authService() = 0;
    // The current user's client settings and Antigravity plugin, built afresh.
    virtual integrations::AgentHookConfiguration configuration() = 0;
    virtual integrations::AntigravityPlugin antigravityPlugin() = 0;
    // The control plane's evidence (local states with the owner's MCP connections and signals).
    virtual QCoro::Task<core::Expected<States, RefreshError>> refresh(account::AuthService& auth, std::string ownerID,
                                                                      std::string deviceID,
                                                                      std::function<bool()> stillCurrent,
                                                                      std::shared_ptr<core::Cancellation> cancel) = 0;
    // Starts the installed application with exactly this desktop id; false when none is catalogued.
    virtual bool launchApplication(const std::string& desktopId) = 0;
    // Hands a link (https, cursor, vscode, vscode-insiders only; checked by the caller) to the system.
    virtual void openLink(const std::string& address) = 0;
    // The aliases of the product's server in Claude Code's registration (a read of its file).
    virtual integrations::AgentHookConfiguration::Result<std::set<std::string>> registeredClaudeConnections(
        const integrations::AgentHookConfiguration& configuration) {
        return configuration.registeredClaudeConnections();
    }
};

// The integration views' context: `onStateChange` on every change of the application state,
// `onActive` each time the application becomes active, both for as long as `model` lives.
void followIntegrationContext(QObject* model, const ShellServices& services, std::function<void()> onStateChange,
                              std::function<void()> onActive);
// The same for an integration view model: a state change re-reads its context, then announces
// `changed`; becoming active is its `applicationBecameActive`.
template <typename Model>
void followIntegrationContext(Model* model, const ShellServices& services) {
    followIntegrationContext(
        model, services,
        [model] {
            model->contextMayHaveChanged();
            emit model->changed();
        },
        [model] { model->applicationBecameActive(); });
}

class AgentIntegrationSheetModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showsCloseButton READ showsCloseButton CONSTANT)
    Q_PROPERTY(bool configuring READ configuring NOTIFY changed)
    Q_PROPERTY(bool hasContext READ hasContext NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString selectedId READ selectedId NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QVariantList pickerCells READ pickerCells NOTIFY changed)
    Q_PROPERTY(QVariantMap setup READ setup NOTIFY changed)
    Q_PROPERTY(QVariantMap footer READ footer NOTIFY changed)
    Q_PROPERTY(QVariantMap removal READ removalView NOTIFY changed)
    Q_PROPERTY(bool showManual READ showManual WRITE setShowManual NOTIFY changed)
    Q_PROPERTY(bool showCompatibility READ showCompatibility WRITE setShowCompatibility NOTIFY changed)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)

public:
    using Entry = integrations::AgentIntegrationCatalog::Entry;
    using EntryID = Entry::ID;
    using Client = integrations::AgentHookConfiguration::Client;
    using Evidence = integrations::AgentIntegrationEvidence;

    struct Context {
        std::string ownerID;
        std::string deviceID;
        bool operator==(const Context&) const = default;
    };
    struct Removal {
        enum class Kind { claude, hooks, antigravity };
        Kind kind = Kind::hooks;
        std::string alias;  // claude only
        bool operator==(const Removal&) const = default;
    };

    AgentIntegrationSheetModel(ShellServices& services, bool showsCloseButton,
                               std::optional<EntryID> initialEntry = std::nullopt, QObject* parent = nullptr);
    ~AgentIntegrationSheetModel() override;

    // ---- view state ----
    bool showsCloseButton() const { return showsCloseButton_; }
    bool configuring() const { return configuring_; }
    bool hasContext() const { return context().has_value(); }
    QString title() const;
    QString subtitle() const;
    QString selectedId() const;
    QString message() const { return message_.value_or(QString()); }
    QString error() const { return error_.value_or(QString()); }
    bool hasMessage() const { return message_.has_value(); }
    bool hasError() const { return error_.has_value(); }
    QVariantList pickerCells() const;
    QVariantMap setup() const;
    QVariantMap footer() const;
    QVariantMap removalView() const;
    bool showManual() const { return showManual_; }
    void setShowManual(bool on);
    bool showCompatibility() const { return showCompatibility_; }
    void setShowCompatibility(bool on);
    bool refreshing() const { return requestID_.has_value(); }

    // ---- the sheet's state, for its sections and tests ----
    const Entry& selected() const { return *selected_; }
    std::optional<Context> context() const;
    const Evidence::State* entryEvidence() const;
    const Evidence::States& evidence() const { return evidence_; }
    const std::map<Client, integrations::AgentHookConfiguration::Installation>& installations() const {
        return installations_;
    }
    const std::set<std::string>& registeredClaudeServers() const { return registeredClaudeServers_; }
    const std::map<Client, std::string>& aliases() const { return aliases_; }
    const std::optional<Removal>& pendingRemoval() const { return removal_; }
    bool antigravityInstalled() const;
    // The alias as typed ("vantorel" when none) and as used (trimmed).
    QString serverAlias(Client client) const;
    std::string selectedServerAlias(Client client) const;
    std::optional<std::string> manualCopyableSnippet() const;
    std::string documentation() const;

    // ---- operations ----
    void updateLocalEvidence();
    void updateInstallations(const std::string& deviceID);
    // Starts a refresh; it runs on by itself.
    void startRefresh();
    void removeIntegration(const Removal& removal);
    void startSetup(EntryID id);
    void openSelectedClient();
    void addClaudeConnection();
    void installAntigravity();
    void installHooks();
    // Copies the value on the general clipboard; the confirmation only after an accepted write.
    void copyValue(const std::string& value, const std::string& feedbackSuffix);

    // ---- what the view calls ----
    // Shown: starts the context load.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void select(const QString& id);
    Q_INVOKABLE void setUpSelected();
    Q_INVOKABLE void back();
    Q_INVOKABLE void close();
    Q_INVOKABLE void setServerAlias(const QString& client, const QString& text);
    // A named action of the setup page (see setup()'s "action" fields).
    Q_INVOKABLE void perform(const QString& action);
    // "endpoint", "snippet" or "codexConfig".
    Q_INVOKABLE void copy(const QString& what);
    Q_INVOKABLE void confirmRemoval();
    Q_INVOKABLE void cancelRemoval();
    // The application became active.
    Q_INVOKABLE void applicationBecameActive();
    // The application state changed: the context is read again where it may differ.
    void contextMayHaveChanged();

signals:
    void changed();
    // Cancel or Done: the window or sheet owner closes it.
    void dismissRequested();

private:
    QCoro::Task<> refreshEvidence(std::shared_ptr<core::Cancellation> cancellation);
    QCoro::Task<> contextTask(std::shared_ptr<core::Cancellation> cancellation);
    integrations::AgentHookConfiguration::Result<std::set<std::string>> readClaudeRegistrations() const;
    void clearTexts();
    void setFailure(const std::string& key);
    void openLink(const std::string& address);
    QVariantList mcpActions() const;
    QVariantList hookRows() const;
    QVariantMap manualBlock() const;
    QString entryDisplayName(const Entry& entry) const;
    std::string language() const;

    ShellServices& services_;
    const bool showsCloseButton_;
    integrations::AgentHookConfiguration configuration_;
    integrations::AntigravityPlugin antigravityPlugin_;
    const Entry* selected_;
    bool configuring_;
    std::map<Client, std::string> aliases_;
    std::map<Client, integrations::AgentHookConfiguration::Installation> installations_;
    std::set<std::string> registeredClaudeServers_;
    Evidence::States evidence_;
    std::optional<Context> evidenceContext_;
    std::optional<std::uint64_t> requestID_;
    std::uint64_t nextRequestID_ = 0;
    std::optional<Removal> removal_;
    bool showManual_ = false;
    bool showCompatibility_ = false;
    std::optional<QString> message_;
    std::optional<QString> error_;

    bool shown_ = false;
    std::optional<Context> taskContext_;
    std::shared_ptr<core::Cancellation> contextCancellation_;
    std::shared_ptr<core::Cancellation> lifetime_ = std::make_shared<core::Cancellation>();
    core::Liveness liveness_;
};

}  // namespace vantorel::ui
