#include "ui/agent_integration_sheet.h"

#include <QGuiApplication>

#include "account/auth_service.h"
#include "i18n/i18n.h"
#include "integrations/control_plane_address.h"
#include "integrations/mcp_service.h"
#include "state/agent_state.h"
#include "ui/agent_integration_rules.h"
#include "ui/shell_models.h"
#include "ui/shell_port.h"

namespace vantorel::ui {

namespace rules = agent_integrations;
using integrations::AgentHookConfiguration;
using integrations::AgentIntegrationCatalog;
using integrations::AntigravityPlugin;
using Hooks = integrations::AgentIntegrationEvidence::Hooks;
using MCP = integrations::AgentIntegrationEvidence::MCP;

namespace {

QString t(std::string_view key) { return i18n::I18n::shared().t(key); }
QString q(const std::string& text) { return QString::fromStdString(text); }

QVariantMap row(const char* kind, const QString& text, const QString& action = {}, bool enabled = true) {
    return QVariantMap{{QStringLiteral("kind"), QString::fromLatin1(kind)},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("action"), action},
                       {QStringLiteral("enabled"), enabled}};
}

const AgentIntegrationCatalog::Entry* entryOf(const QString& id) {
    const auto parsed = integrations::entryID(id.toStdString());
    return parsed ? &AgentIntegrationCatalog::entry(*parsed) : nullptr;
}

}  // namespace

void followIntegrationContext(QObject* model, const ShellServices& services, std::function<void()> onStateChange,
                              std::function<void()> onActive) {
    if (services.bridge) QObject::connect(services.bridge, &StateBridge::changed, model, std::move(onStateChange));
    // "Becomes active": the application state turning active.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(app, &QGuiApplication::applicationStateChanged, model,
                         [onActive = std::move(onActive)](Qt::ApplicationState state) {
                             if (state == Qt::ApplicationActive) onActive();
                         });
    }
}

AgentIntegrationSheetModel::AgentIntegrationSheetModel(ShellServices& services, bool showsCloseButton,
                                                       std::optional<EntryID> initialEntry, QObject* parent)
    : QObject(parent),
      services_(services),
      showsCloseButton_(showsCloseButton),
      configuration_(services.integrations ? services.integrations->configuration()
                                           : AgentHookConfiguration::current()),
      antigravityPlugin_(services.integrations ? services.integrations->antigravityPlugin()
                                               : AntigravityPlugin::forHome(configuration_.home)),
      selected_(initialEntry ? &AgentIntegrationCatalog::entry(*initialEntry) : &AgentIntegrationCatalog::entries()[0]),
      configuring_(initialEntry.has_value()) {
    followIntegrationContext(this, services_);
}

AgentIntegrationSheetModel::~AgentIntegrationSheetModel() { lifetime_->cancel(); }

// ---- context and evidence ----

std::optional<AgentIntegrationSheetModel::Context> AgentIntegrationSheetModel::context() const {
    const auto& state = services_.state;
    if (!state.isSignedIn() || !state.isDeviceRegistered()) return std::nullopt;
    auto* auth = services_.integrations ? services_.integrations->authService() : nullptr;
    if (!auth || !auth->isSignedIn()) return std::nullopt;
    const auto uid = auth->uid();
    if (!uid) return std::nullopt;
    return Context{*uid, state.deviceId()};
}

const AgentIntegrationSheetModel::Evidence::State* AgentIntegrationSheetModel::entryEvidence() const {
    if (context() != evidenceContext_) return nullptr;
    const auto found = evidence_.find(selected_->id);
    return found == evidence_.end() ? nullptr : &found->second;
}

void AgentIntegrationSheetModel::updateLocalEvidence() {
    const auto current = context();
    // A name typed for one account or device never carries over to another.
    if (current != evidenceContext_) aliases_.clear();
    evidenceContext_ = current;
    if (current) {
        const auto configuration =
            services_.integrations ? services_.integrations->configuration() : AgentHookConfiguration::current();
        evidence_ = Evidence::local(current->deviceID, current->ownerID, configuration, antigravityPlugin_);
        updateInstallations(current->deviceID);
    } else {
        evidence_.clear();
        installations_.clear();
        registeredClaudeServers_.clear();
        aliases_.clear();
    }
    emit changed();
}

void AgentIntegrationSheetModel::updateInstallations(const std::string& deviceID) {
    installations_.clear();
    auto registered = readClaudeRegistrations();
    registeredClaudeServers_ = registered ? std::move(*registered) : std::set<std::string>{};
    for (const Client client : AgentHookConfiguration::kClients) {
        bool inlineHooks = false;
        if (client == Client::codex) {
            const auto settings = configuration_.codexHookSettings();
            if (!settings) continue;
            inlineHooks = settings->hasInlineHooks;
        }
        const auto state = configuration_.state(client, deviceID, inlineHooks);
        if (!state || state->kind != AgentHookConfiguration::State::Kind::installed || !state->installation) continue;
        installations_[client] = *state->installation;
        if (!aliases_.contains(client)) aliases_[client] = state->installation->server;
    }
    emit changed();
}

AgentHookConfiguration::Result<std::set<std::string>> AgentIntegrationSheetModel::readClaudeRegistrations() const {
    if (services_.integrations) return services_.integrations->registeredClaudeConnections(configuration_);
    return configuration_.registeredClaudeConnections();
}

void AgentIntegrationSheetModel::startRefresh() { refreshEvidence(std::make_shared<core::Cancellation>()); }

QCoro::Task<> AgentIntegrationSheetModel::refreshEvidence(std::shared_ptr<core::Cancellation> cancellation) {
    const auto captured = context();
    auto* auth = services_.integrations ? services_.integrations->authService() : nullptr;
    if (!captured || !auth) {
        updateLocalEvidence();
        co_return;
    }
    if (captured != evidenceContext_) updateLocalEvidence();
    const std::uint64_t request = ++nextRequestID_;
    requestID_ = request;
    emit changed();
    const auto token = liveness_.token();
    const auto lifetime = lifetime_;
    auto stillCurrent = [this, token, lifetime, cancellation, captured, request] {
        if (!token || lifetime->isCancelled() || cancellation->isCancelled()) return false;
        return context() == captured && requestID_ == request;
    };
    auto result = co_await services_.integrations->refresh(*auth, captured->ownerID, captured->deviceID, stillCurrent,
                                                          cancellation);
    if (!token) co_return;
    const bool current = stillCurrent();
    if (requestID_ == request) requestID_.reset();
    if (current) {
        if (result) {
            evidence_ = std::move(*result);
            updateInstallations(captured->deviceID);
        } else {
            updateLocalEvidence();
        }
    }
    emit changed();
}

QCoro::Task<> AgentIntegrationSheetModel::contextTask(std::shared_ptr<core::Cancellation> cancellation) {
    updateLocalEvidence();
    if (configuring_) co_await refreshEvidence(std::move(cancellation));
}

void AgentIntegrationSheetModel::appeared() {
    if (shown_) return;
    shown_ = true;
    taskContext_ = context();
    contextCancellation_ = std::make_shared<core::Cancellation>();
    contextTask(contextCancellation_);
}

void AgentIntegrationSheetModel::contextMayHaveChanged() {
    if (!shown_) return;
    const auto current = context();
    if (current == taskContext_) return;
    taskContext_ = current;
    if (contextCancellation_) contextCancellation_->cancel();
    contextCancellation_ = std::make_shared<core::Cancellation>();
    contextTask(contextCancellation_);
}

void AgentIntegrationSheetModel::applicationBecameActive() {
    if (configuring_ && !requestID_) startRefresh();
}

// ---- pages ----

void AgentIntegrationSheetModel::clearTexts() {
    message_.reset();
    error_.reset();
}

void AgentIntegrationSheetModel::setFailure(const std::string& key) { error_ = t(key); }

void AgentIntegrationSheetModel::startSetup(EntryID id) {
    selected_ = &AgentIntegrationCatalog::entry(id);
    configuring_ = true;
    showManual_ = false;
    showCompatibility_ = false;
    clearTexts();
    emit changed();
    startRefresh();
}

void AgentIntegrationSheetModel::select(const QString& id) {
    if (const auto* entry = entryOf(id)) {
        selected_ = entry;
        emit changed();
    }
}

void AgentIntegrationSheetModel::setUpSelected() { startSetup(selected_->id); }

void AgentIntegrationSheetModel::back() {
    configuring_ = false;
    clearTexts();
    emit changed();
}

void AgentIntegrationSheetModel::close() { emit dismissRequested(); }

void AgentIntegrationSheetModel::setShowManual(bool on) {
    if (showManual_ == on) return;
    showManual_ = on;
    emit changed();
}

void AgentIntegrationSheetModel::setShowCompatibility(bool on) {
    if (showCompatibility_ == on) return;
    showCompatibility_ = on;
    emit changed();
}

// ---- alias ----

QString AgentIntegrationSheetModel::serverAlias(Client client) const {
    const auto found = aliases_.find(client);
    return found == aliases_.end() ? QString::fromUtf8(integrations::kDefaultServerAlias) : q(found->second);
}

std::string AgentIntegrationSheetModel::selectedServerAlias(Client client) const {
    const auto found = aliases_.find(client);
    return rules::selectedAlias(found == aliases_.end() ? std::nullopt : std::optional<std::string>(found->second));
}

void AgentIntegrationSheetModel::setServerAlias(const QString& client, const QString& text) {
    const auto parsed = AgentHookConfiguration::client(client.toStdString());
    if (!parsed) return;
    aliases_[*parsed] = text.toStdString();
    emit changed();
}

std::optional<std::string> AgentIntegrationSheetModel::manualCopyableSnippet() const {
    const auto typed = [this](Client client) {
        const auto found = aliases_.find(client);
        return found == aliases_.end() ? std::optional<std::string>() : std::optional<std::string>(found->second);
    };
    return rules::manualSnippet(selected_->id, rules::snippetAlias(typed(Client::codex)),
                                rules::snippetAlias(typed(Client::claudeCode)));
}

std::string AgentIntegrationSheetModel::language() const {
    return i18n::I18n::shared().currentLanguage().toStdString();
}

std::string AgentIntegrationSheetModel::documentation() const { return rules::documentationURL(language()); }

bool AgentIntegrationSheetModel::antigravityInstalled() const {
    const auto current = context();
    return current && antigravityPlugin_.installation(current->ownerID, current->deviceID).has_value();
}

// ---- actions ----

void AgentIntegrationSheetModel::openLink(const std::string& address) {
    if (!rules::isOpenableLink(address) || !services_.integrations) return;
    services_.integrations->openLink(address);
}

void AgentIntegrationSheetModel::openSelectedClient() {
    if (selected_->appBundleID && services_.integrations &&
        services_.integrations->launchApplication(*selected_->appBundleID + ".desktop"))
        return;
    if (selected_->downloadURL && selected_->downloadURL->starts_with("https://")) openLink(*selected_->downloadURL);
}

void AgentIntegrationSheetModel::addClaudeConnection() {
    if (!context()) return;
    clearTexts();
    const std::string alias = selectedServerAlias(Client::claudeCode);
    if (const auto added = configuration_.addClaudeConnection(alias); !added) {
        setFailure(rules::failureKey(added.error()));
        emit changed();
        return;
    }
    // The write stands: a failing read-back keeps the list as it was and is no failure.
    if (auto registered = readClaudeRegistrations()) registeredClaudeServers_ = std::move(*registered);
    message_ = t("agent_integrations.server_prepared");
    emit changed();
    startRefresh();
}

void AgentIntegrationSheetModel::installAntigravity() {
    const auto current = context();
    if (!current) return;
    clearTexts();
    if (const auto installed = antigravityPlugin_.install(current->ownerID, current->deviceID); !installed) {
        setFailure(rules::failureKey(installed.error()));
        emit changed();
        return;
    }
    updateLocalEvidence();
    message_ = t("agent_integrations.antigravity_installed");
    emit changed();
    startRefresh();
}

void AgentIntegrationSheetModel::installHooks() {
    const auto current = context();
    if (!current || !selected_->hookClient) return;
    clearTexts();
    const Client client = *selected_->hookClient;
    if (const auto installed = configuration_.install(client, current->deviceID, selectedServerAlias(client));
        !installed) {
        setFailure(rules::failureKey(installed.error()));
        emit changed();
        return;
    }
    updateLocalEvidence();
    startRefresh();
}

void AgentIntegrationSheetModel::removeIntegration(const Removal& removal) {
    const auto current = context();
    if (!current) return;
    clearTexts();
    std::optional<std::string> failure;
    switch (removal.kind) {
    case Removal::Kind::antigravity:
        if (const auto done = antigravityPlugin_.uninstall(current->ownerID, current->deviceID); !done)
            failure = rules::failureKey(done.error());
        else
            message_ = t("agent_integrations.antigravity_removed");
        break;
    case Removal::Kind::claude:
        if (const auto done = configuration_.removeClaudeConnection(removal.alias); !done)
            failure = rules::failureKey(done.error());
        else
            message_ = t("agent_integrations.claude_mcp_removed");
        break;
    case Removal::Kind::hooks:
        if (!selected_->hookClient) {
            emit changed();
            return;
        }
        if (const auto done = configuration_.disable(*selected_->hookClient); !done)
            failure = rules::failureKey(done.error());
        break;
    }
    if (failure) {
        setFailure(*failure);
        emit changed();
        return;
    }
    updateLocalEvidence();
    startRefresh();
}

void AgentIntegrationSheetModel::confirmRemoval() {
    if (!removal_) return;
    const Removal removal = *removal_;
    removal_.reset();
    removeIntegration(removal);
    emit changed();
}

void AgentIntegrationSheetModel::cancelRemoval() {
    removal_.reset();
    emit changed();
}

void AgentIntegrationSheetModel::copyValue(const std::string& value, const std::string& feedbackSuffix) {
    // A refused write changes nothing: the old clipboard and the status line stay.
    if (!services_.port.writeClipboardText(q(value))) return;
    message_ = t("agent_integrations." + feedbackSuffix);
    emit changed();
}

void AgentIntegrationSheetModel::copy(const QString& what) {
    if (what == QLatin1String("endpoint")) {
        copyValue(std::string(integrations::kMcpEndpointURL), "endpoint_copied");
    } else if (what == QLatin1String("snippet")) {
        if (const auto snippet = manualCopyableSnippet()) copyValue(*snippet, "setup_copied");
    } else if (what == QLatin1String("codexConfig") && selected_->id == EntryID::codex) {
        const auto found = aliases_.find(Client::codex);
        copyValue(rules::codexConfigEntry(rules::snippetAlias(
                      found == aliases_.end() ? std::nullopt : std::optional<std::string>(found->second))),
                  "setup_copied");
    }
}

void AgentIntegrationSheetModel::perform(const QString& action) {
    const std::string a = action.toStdString();
    if (a == "open") {
        openSelectedClient();
    } else if (a == "addClaude") {
        addClaudeConnection();
    } else if (a == "installAntigravity") {
        installAntigravity();
    } else if (a == "installHooks") {
        installHooks();
    } else if (a == "removeClaude") {
        removal_ = Removal{Removal::Kind::claude, selectedServerAlias(Client::claudeCode)};
        emit changed();
    } else if (a == "removeHooks") {
        removal_ = Removal{Removal::Kind::hooks, {}};
        emit changed();
    } else if (a == "removeAntigravity") {
        removal_ = Removal{Removal::Kind::antigravity, {}};
        emit changed();
    } else if (a == "setUpClaudeCode") {
        startSetup(EntryID::claudeCode);
    } else if (a == "testConnection") {
        if (!requestID_) startRefresh();
    } else if (a == "openMcpReference" && selected_->mcpReference) {
        openLink(*selected_->mcpReference);
    } else if (a == "openHookReference" && selected_->hookReference) {
        openLink(*selected_->hookReference);
    } else if (a == "openUIReference" && selected_->mcpUIReference) {
        openLink(*selected_->mcpUIReference);
    } else if (a == "openMobileReference" && selected_->mobileReference) {
        openLink(*selected_->mobileReference);
    } else if (a == "openConnections") {
        openLink(AgentIntegrationCatalog::connectionsURL());
    } else if (a == "openCursor" && selected_->id == EntryID::cursor) {
        if (const auto url = rules::cursorInstallURL()) openLink(*url);
    } else if (a == "openVSCode" || a == "openVSCodeInsiders") {
        if (const auto url = AgentIntegrationCatalog::vsCodeInstallURL(a == "openVSCodeInsiders")) openLink(*url);
    } else if (a == "openDocumentation") {
        openLink(documentation());
    }
}

// ---- what the view shows ----

QString AgentIntegrationSheetModel::entryDisplayName(const Entry& entry) const {
    return entry.name ? q(*entry.name) : t("agent_integrations.custom");
}

QString AgentIntegrationSheetModel::title() const {
    if (configuring_) return i18n::I18n::shared().t("agent_integrations.configure_named", entryDisplayName(*selected_));
    return t("agent_integrations.add_title");
}

QString AgentIntegrationSheetModel::subtitle() const {
    if (configuring_) return i18n::I18n::shared().t("agent_integrations.setup_subtitle", entryDisplayName(*selected_));
    return t("agent_integrations.add_subtitle");
}

QString AgentIntegrationSheetModel::selectedId() const { return q(std::string(integrations::rawValue(selected_->id))); }

QVariantList AgentIntegrationSheetModel::pickerCells() const {
    QVariantList cells;
    for (const auto& entry : AgentIntegrationCatalog::entries()) {
        cells.append(QVariantMap{
            {QStringLiteral("id"), q(std::string(integrations::rawValue(entry.id)))},
            {QStringLiteral("name"), entryDisplayName(entry)},
            {QStringLiteral("publisher"),
             entry.publisher ? q(*entry.publisher) : t("agent_integrations.compatible_integrations")},
            {QStringLiteral("tag"), t(rules::mobileTagKey(entry))},
            {QStringLiteral("selected"), entry.id == selected_->id},
            {QStringLiteral("icon"), services_.images.url(q(entry.iconAssetName()))},
            {QStringLiteral("template"), services_.images.url(q(entry.iconAssetName())).contains(u"-template")},
            {QStringLiteral("symbol"), q(entry.systemImage)},
        });
    }
    return cells;
}

QVariantList AgentIntegrationSheetModel::mcpActions() const {
    QVariantList rows;
    const auto* evidence = entryEvidence();
    switch (selected_->mcpSetup) {
    case Entry::MCPSetup::clientSettings:
        rows.append(row("text", t("agent_hooks.connect_codex")));
        rows.append(row("button", i18n::I18n::shared().t("agent_integrations.open_named", entryDisplayName(*selected_)),
                        QStringLiteral("open")));
        break;
    case Entry::MCPSetup::localRegistration: {
        const std::string alias = selectedServerAlias(Client::claudeCode);
        if (registeredClaudeServers_.contains(alias)) {
            rows.append(row("text", i18n::I18n::shared().t("agent_integrations.claude_auth_steps", alias)));
            rows.append(row("button", t("agent_integrations.open_claude"), QStringLiteral("open")));
            rows.append(row("destructive", t("agent_integrations.remove_claude_mcp"), QStringLiteral("removeClaude")));
        } else {
            rows.append(row("button", t("agent_integrations.add_claude_mcp"), QStringLiteral("addClaude")));
        }
        break;
    }
    case Entry::MCPSetup::antigravityPlugin:
        rows.append(row("text", t("agent_integrations.antigravity_mcp_setup")));
        if (antigravityInstalled()) {
            if (evidence && evidence->hooks.kind == Hooks::Kind::disabled)
                rows.append(row("text", t("agent_integrations.antigravity_disabled_help")));
            else if (!evidence || evidence->mcp != MCP::connected)
                rows.append(row("text", t("agent_integrations.authorize_antigravity")));
            rows.append(row("button", t("agent_integrations.open_antigravity"), QStringLiteral("open")));
            rows.append(
                row("destructive", t("agent_integrations.remove_antigravity"), QStringLiteral("removeAntigravity")));
        } else {
            rows.append(row("button", t("agent_integrations.install_antigravity"), QStringLiteral("installAntigravity")));
        }
        break;
    case Entry::MCPSetup::manual:
        if (selected_->downloadURL)
            rows.append(row("button",
                            i18n::I18n::shared().t("agent_integrations.open_named", entryDisplayName(*selected_)),
                            QStringLiteral("open")));
        if (selected_->id == EntryID::claude) {
            const auto& code = AgentIntegrationCatalog::entry(EntryID::claudeCode);
            rows.append(row("button",
                            i18n::I18n::shared().t("agent_integrations.set_up_named",
                                                   code.name ? q(*code.name) : QStringLiteral("Claude Code")),
                            QStringLiteral("setUpClaudeCode")));
        }
        if (selected_->id == EntryID::cursor && rules::cursorInstallURL())
            rows.append(row("link", t("agent_integrations.add_to_cursor"), QStringLiteral("openCursor")));
        break;
    }
    return rows;
}

QVariantList AgentIntegrationSheetModel::hookRows() const {
    QVariantList rows;
    const auto* evidence = entryEvidence();
    const auto lastSignal = [&] {
        return i18n::I18n::shared().t("agent_hooks.last_signal",
                                      rules::formatSignalTime(evidence->hooks.lastSignal, language()));
    };
    const bool verified = evidence && evidence->hooks.kind == Hooks::Kind::verified;
    rows.append(row("text", t("agent_integrations.hook_detail_" + std::string(integrations::rawValue(selected_->id)))));
    if (selected_->id == EntryID::antigravity) {
        if (antigravityInstalled() && verified)
            rows.append(row("text", lastSignal()));
        else if (evidence && evidence->hooks.kind == Hooks::Kind::disabled)
            rows.append(row("text", t("agent_integrations.antigravity_disabled_help")));
    } else if (selected_->hookClient) {
        const Client client = *selected_->hookClient;
        const auto installation = installations_.find(client);
        if (installation == installations_.end()) {
            rows.append(row("text", t("agent_hooks.shared_fields")));
            if (evidence && evidence->hooks.kind == Hooks::Kind::manual) rows.append(row("text", t("agent_hooks.adopt")));
            rows.append(row("button", t("agent_integrations.install_hooks"), QStringLiteral("installHooks")));
        } else {
            const auto& server = installation->second.server;
            rows.append(row("text", i18n::I18n::shared().t("agent_integrations.hooks_bound_to", server)));
            rows.append(row("text", t(client == Client::codex ? "agent_hooks.verify_codex" : "agent_hooks.verify_claude")));
            if (verified)
                rows.append(row("text", lastSignal()));
            else if (client == Client::claudeCode && evidence && evidence->hooks.kind == Hooks::Kind::installed)
                rows.append(row("text", t("agent_hooks.waiting")));
            const std::string alias = selectedServerAlias(client);
            if (alias != server) {
                const bool enabled = client == Client::codex || registeredClaudeServers_.contains(alias);
                rows.append(row("button", t("agent_integrations.update_hook_server"), QStringLiteral("installHooks"),
                                enabled));
            }
            rows.append(row("button", t("agent_hooks.disable"), QStringLiteral("removeHooks")));
        }
    }
    if (selected_->hookReference)
        rows.append(row("link", t("agent_integrations.hook_reference"), QStringLiteral("openHookReference")));
    return rows;
}

QVariantMap AgentIntegrationSheetModel::manualBlock() const {
    QVariantMap block;
    block[QStringLiteral("description")] =
        t("agent_integrations.manual_mcp_" + std::string(integrations::rawValue(selected_->id)));
    const auto snippet = manualCopyableSnippet();
    block[QStringLiteral("snippet")] = snippet ? q(*snippet) : QString();
    if (selected_->id == EntryID::codex) {
        const auto found = aliases_.find(Client::codex);
        block[QStringLiteral("codexNote")] = t("agent_integrations.codex_config_file");
        block[QStringLiteral("codexConfig")] = q(rules::codexConfigEntry(
            rules::snippetAlias(found == aliases_.end() ? std::nullopt : std::optional<std::string>(found->second))));
    }
    if (selected_->id == EntryID::copilot) {
        block[QStringLiteral("copilotNote")] = t("agent_integrations.copilot_vscode_instructions");
        block[QStringLiteral("vscode")] = AgentIntegrationCatalog::vsCodeInstallURL(false).has_value();
        block[QStringLiteral("vscodeInsiders")] = AgentIntegrationCatalog::vsCodeInstallURL(true).has_value();
    }
    return block;
}

QVariantMap AgentIntegrationSheetModel::setup() const {
    if (!configuring_) return {};
    const auto* evidence = entryEvidence();
    const std::string raw(integrations::rawValue(selected_->id));
    QVariantMap mcp;
    const auto claude = selectedServerAlias(Client::claudeCode);
    const auto mcpStatus = rules::mcpStatus({selected_->id, selected_->mcpSetup, evidence,
                                             registeredClaudeServers_.contains(claude), antigravityInstalled()});
    mcp[QStringLiteral("status")] = t(mcpStatus.key);
    mcp[QStringLiteral("positive")] = mcpStatus.positive;
    mcp[QStringLiteral("hasAlias")] = selected_->hookClient.has_value();
    if (selected_->hookClient) {
        mcp[QStringLiteral("aliasClient")] = q(std::string(AgentHookConfiguration::rawValue(*selected_->hookClient)));
        mcp[QStringLiteral("alias")] = serverAlias(*selected_->hookClient);
    }
    mcp[QStringLiteral("actions")] = mcpActions();
    mcp[QStringLiteral("endpoint")] = QString::fromUtf8(integrations::kMcpEndpointURL);
    mcp[QStringLiteral("manualInline")] = selected_->id == EntryID::cursor;
    mcp[QStringLiteral("manual")] = manualBlock();
    mcp[QStringLiteral("mcpReference")] = selected_->mcpReference.has_value();

    QVariantMap hooks;
    const auto hookStatus = rules::hookStatus(evidence);
    hooks[QStringLiteral("status")] = t(hookStatus.key);
    hooks[QStringLiteral("positive")] = hookStatus.positive;
    hooks[QStringLiteral("rows")] = hookRows();

    QVariantMap ui;
    ui[QStringLiteral("detail")] = t("agent_integrations.ui_detail_" + raw);
    ui[QStringLiteral("reference")] = selected_->mcpUIReference.has_value();

    QVariantMap mobile;
    const auto profile = selected_->mobileProfile();
    mobile[QStringLiteral("status")] = t(rules::mobileTagKey(*selected_));
    mobile[QStringLiteral("detail")] = t("agent_integrations.mobile_detail_" +
                                         (profile ? std::string(integrations::rawValue(*profile)) : "unknown"));
    mobile[QStringLiteral("reference")] = selected_->mobileReference.has_value();

    QVariantMap verify;
    verify[QStringLiteral("text")] = t(selected_->id == EntryID::antigravity ? "agent_integrations.verify_antigravity"
                                       : !selected_->hookClient             ? "agent_integrations.verify_mcp_only"
                                                                            : "agent_integrations.verify_description");
    verify[QStringLiteral("showsTest")] = selected_->id != EntryID::custom;
    verify[QStringLiteral("testText")] = t(requestID_ ? "agent_hooks.checking" : "agent_integrations.test_connection");
    verify[QStringLiteral("testEnabled")] = !requestID_.has_value();

    return QVariantMap{{QStringLiteral("mcp"), mcp},
                       {QStringLiteral("hooks"), hooks},
                       {QStringLiteral("ui"), ui},
                       {QStringLiteral("mobile"), mobile},
                       {QStringLiteral("verify"), verify}};
}

QVariantMap AgentIntegrationSheetModel::footer() const {
    QVariantMap f;
    f[QStringLiteral("back")] = configuring_;
    f[QStringLiteral("cancel")] = !configuring_ && showsCloseButton_;
    f[QStringLiteral("done")] = configuring_ && showsCloseButton_;
    f[QStringLiteral("setUp")] = !configuring_;
    f[QStringLiteral("setUpTitle")] =
        i18n::I18n::shared().t("agent_integrations.set_up_named", entryDisplayName(*selected_));
    return f;
}

QVariantMap AgentIntegrationSheetModel::removalView() const {
    if (!removal_) return {{QStringLiteral("present"), false}, {QStringLiteral("label"), QString()}};
    QString label, detail;
    switch (removal_->kind) {
    case Removal::Kind::claude:
        label = t("agent_integrations.remove_claude_mcp");
        detail = i18n::I18n::shared().t("agent_integrations.remove_claude_help", removal_->alias);
        break;
    case Removal::Kind::hooks:
        label = t("agent_hooks.disable");
        detail = t("agent_hooks.disable_help");
        break;
    case Removal::Kind::antigravity:
        label = t("agent_integrations.remove_antigravity");
        detail = t("agent_integrations.remove_antigravity_help");
        break;
    }
    return {{QStringLiteral("present"), true}, {QStringLiteral("label"), label}, {QStringLiteral("detail"), detail}};
}

}  // namespace vantorel::ui
