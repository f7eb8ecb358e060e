#include "ui/agent_monitoring_model.h"

#include "account/auth_service.h"
#include "i18n/i18n.h"
#include "state/agent_state.h"
#include "ui/agent_integration_rules.h"
#include "ui/agent_integration_sheet.h"
#include "ui/shell_models.h"

namespace vantorel::ui {

using integrations::AgentIntegrationCatalog;
using integrations::AgentIntegrationEvidence;

namespace {
QString t(std::string_view key) { return i18n::I18n::shared().t(key); }
QString q(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

AgentMonitoringModel::AgentMonitoringModel(ShellServices& services, QObject* parent)
    : QObject(parent), services_(services) {
    followIntegrationContext(this, services_);
}

AgentMonitoringModel::~AgentMonitoringModel() {
    if (cancellation_) cancellation_->cancel();
}

AgentMonitoringModel::Context AgentMonitoringModel::context() const {
    const auto& state = services_.state;
    Context c{std::nullopt, state.deviceId(), refreshCount_};
    auto* auth = services_.integrations ? services_.integrations->authService() : nullptr;
    if (state.isSignedIn() && state.isDeviceRegistered() && auth) c.ownerID = auth->uid();
    return c;
}

const AgentMonitoringModel::Snapshot* AgentMonitoringModel::deviceSnapshot() const {
    if (!snapshot_) return nullptr;
    const auto current = context();
    if (snapshot_->context.ownerID != current.ownerID || snapshot_->context.deviceID != current.deviceID) return nullptr;
    return &*snapshot_;
}

QCoro::Task<> AgentMonitoringModel::load(Context loaded, std::shared_ptr<core::Cancellation> cancellation) {
    auto* auth = services_.integrations ? services_.integrations->authService() : nullptr;
    if (!loaded.ownerID || !auth) {
        snapshot_.reset();
        emit changed();
        co_return;
    }
    const auto token = liveness_.token();
    const std::string owner = *loaded.ownerID;
    auto stillCurrent = [this, token, cancellation, loaded, auth, owner] {
        if (!token || cancellation->isCancelled()) return false;
        return context() == loaded && auth->uid() == owner;
    };
    auto result = co_await services_.integrations->refresh(*auth, owner, loaded.deviceID, stillCurrent, cancellation);
    if (!token || !stillCurrent()) co_return;
    snapshot_ = Snapshot{loaded, result ? std::move(*result) : States{}};
    emit changed();
}

void AgentMonitoringModel::appeared() {
    if (shown_) return;
    shown_ = true;
    contextMayHaveChanged();
}

void AgentMonitoringModel::contextMayHaveChanged() {
    if (!shown_) return;
    const auto current = context();
    if (taskContext_ == current) return;
    taskContext_ = current;
    if (cancellation_) cancellation_->cancel();
    cancellation_ = std::make_shared<core::Cancellation>();
    load(current, cancellation_);
}

QString AgentMonitoringModel::line() const {
    const auto* snapshot = deviceSnapshot();
    const States empty;
    const States& states = snapshot ? snapshot->states : empty;
    const auto displayed = AgentIntegrationEvidence::displayedEntries(states);
    const auto custom = states.find(EntryID::custom);
    const bool unlisted = custom != states.end() && !custom->second.unlistedClients.empty();
    if (!displayed.empty() || unlisted) return {};
    if (!context().ownerID) return t("agent_hooks.sign_in");
    if (!snapshot) return t("agent_integrations.checking_connections");
    return t("agent_integrations.connections_unavailable");
}

QVariantList AgentMonitoringModel::pills() const {
    QVariantList out;
    const auto* snapshot = deviceSnapshot();
    if (!snapshot) return out;
    const auto& states = snapshot->states;
    for (const auto& entry : AgentIntegrationEvidence::displayedEntries(states)) {
        const auto found = states.find(entry.id);
        const auto* state = found == states.end() ? nullptr : &found->second;
        const auto status = agent_integrations::pillStatus(entry, state);
        const QString name = entry.name ? q(*entry.name) : t("agent_integrations.custom");
        out.append(QVariantMap{
            {QStringLiteral("kind"), QStringLiteral("entry")},
            {QStringLiteral("id"), q(std::string(integrations::rawValue(entry.id)))},
            {QStringLiteral("name"), name},
            {QStringLiteral("status"), t(status.key)},
            {QStringLiteral("connected"), status.connected},
            {QStringLiteral("tooltip"), name + QStringLiteral(" \u00B7 ") + t(status.key)},
            {QStringLiteral("icon"), services_.images.url(q(entry.iconAssetName()))},
            {QStringLiteral("symbol"), q(entry.systemImage)},
        });
    }
    if (const auto custom = states.find(EntryID::custom); custom != states.end()) {
        const auto& entry = AgentIntegrationCatalog::entry(EntryID::custom);
        for (const auto& name : custom->second.unlistedClients) {
            out.append(QVariantMap{
                {QStringLiteral("kind"), QStringLiteral("unlisted")},
                {QStringLiteral("id"), q(name)},
                {QStringLiteral("name"), q(name)},
                {QStringLiteral("status"), t("agent_integrations.connected")},
                {QStringLiteral("connected"), true},
                {QStringLiteral("tooltip"), t("agent_integrations.view_connections")},
                {QStringLiteral("icon"), services_.images.url(q(entry.iconAssetName()))},
                {QStringLiteral("symbol"), q(entry.systemImage)},
            });
        }
    }
    return out;
}

QString AgentMonitoringModel::sheetIdentity() const {
    if (!sheet_) return {};
    return q(agent_integrations::sheetRouteIdentity(*sheet_));
}

void AgentMonitoringModel::addAgent() {
    sheet_ = SheetRoute{};
    emit changed();
}

void AgentMonitoringModel::openPill(const QString& id) {
    const auto parsed = integrations::entryID(id.toStdString());
    if (!parsed) return;
    sheet_ = SheetRoute{*parsed};
    emit changed();
}

void AgentMonitoringModel::openConnections() {
    const auto address = AgentIntegrationCatalog::connectionsURL();
    if (services_.integrations && agent_integrations::isOpenableLink(address)) services_.integrations->openLink(address);
}

QObject* AgentMonitoringModel::newSheet() {
    if (!sheet_) return nullptr;
    return new AgentIntegrationSheetModel(services_, true, *sheet_);
}

void AgentMonitoringModel::sheetDismissed() {
    if (!sheet_) return;
    sheet_.reset();
    ++refreshCount_;
    contextMayHaveChanged();
    emit changed();
}

void AgentMonitoringModel::applicationBecameActive() {
    if (sheet_) return;
    ++refreshCount_;
    contextMayHaveChanged();
    emit changed();
}

}  // namespace vantorel::ui
