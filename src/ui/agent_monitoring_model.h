#pragma once
// The agent monitoring section of the main window: which coding-agent clients reach this device
// through the product's MCP service, as a row of pills, with the way into the integration sheet.
// One load per context (owner, device, reload count); a result that comes back for a context,
// account or run that is no longer current is dropped. Main thread only.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "integrations/agent_integration_catalog.h"
#include "integrations/agent_integration_evidence.h"

namespace vantorel::ui {

struct ShellServices;

class AgentMonitoringModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString line READ line NOTIFY changed)
    Q_PROPERTY(QVariantList pills READ pills NOTIFY changed)
    Q_PROPERTY(bool sheetOpen READ sheetOpen NOTIFY changed)
    Q_PROPERTY(QString sheetIdentity READ sheetIdentity NOTIFY changed)

public:
    using EntryID = integrations::AgentIntegrationCatalog::Entry::ID;
    using States = integrations::AgentIntegrationEvidence::States;

    struct Context {
        std::optional<std::string> ownerID;
        std::string deviceID;
        std::int64_t refreshCount = 0;
        bool operator==(const Context&) const = default;
    };
    struct Snapshot {
        Context context;
        States states;
    };
    // none: the picker; an entry: that client's setup.
    using SheetRoute = std::optional<EntryID>;

    explicit AgentMonitoringModel(ShellServices& services, QObject* parent = nullptr);
    ~AgentMonitoringModel() override;

    Context context() const;
    // The snapshot when it belongs to the current owner and device.
    const Snapshot* deviceSnapshot() const;
    // The second line under the description; empty when pills show.
    QString line() const;
    QVariantList pills() const;
    bool sheetOpen() const { return sheet_.has_value(); }
    const std::optional<SheetRoute>& sheet() const { return sheet_; }
    QString sheetIdentity() const;
    std::int64_t refreshCount() const { return refreshCount_; }

    Q_INVOKABLE void appeared();
    Q_INVOKABLE void addAgent();
    // An entry pill, by the entry's raw id.
    Q_INVOKABLE void openPill(const QString& id);
    // An unlisted pill: the web application's MCP connections page.
    Q_INVOKABLE void openConnections();
    // The sheet for the current route (owned by the caller), or null without one.
    Q_INVOKABLE QObject* newSheet();
    Q_INVOKABLE void sheetDismissed();
    Q_INVOKABLE void applicationBecameActive();
    // The application state changed: the context is read again where it may differ.
    void contextMayHaveChanged();

signals:
    void changed();

private:
    QCoro::Task<> load(Context context, std::shared_ptr<core::Cancellation> cancellation);

    ShellServices& services_;
    std::optional<SheetRoute> sheet_;
    std::int64_t refreshCount_ = 0;
    std::optional<Snapshot> snapshot_;
    bool shown_ = false;
    std::optional<Context> taskContext_;
    std::shared_ptr<core::Cancellation> cancellation_;
    core::Liveness liveness_;
};

}  // namespace vantorel::ui
