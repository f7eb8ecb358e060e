#pragma once
// The tray interface's QML side, built once per process: one engine with the image providers
// ("qr", "symbol"), the context objects every view reads (`VTTheme`, `I18n`, `shell`) and the
// registry of view slots. The application delegate asks it for the root of each host (popover,
// main window, agent-hooks window) and places it in its windows. Main thread only.

#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QString>
#include <QUrl>
#include <map>
#include <memory>

#include "ui/shell_models.h"

namespace vantorel::ui {

// QML files of the views other parts of the interface bring, by slot name ("onboarding",
// "signIn", "caffeine", "scheduledTasks", "inputRecovery", "agentMonitoring", "agentHooks").
// A slot without a file stays empty.
class ViewSlots {
public:
    void set(const QString& name, QUrl source) { sources_[name] = std::move(source); }
    QUrl source(const QString& name) const {
        const auto found = sources_.find(name);
        return found == sources_.end() ? QUrl() : found->second;
    }

private:
    std::map<QString, QUrl> sources_;
};

// `shell` in QML: makes the per-screen models (fresh view state each time a screen is built).
class ShellContext final : public QObject {
    Q_OBJECT
public:
    ShellContext(ShellServices& services, const ViewSlots& viewSlots, QObject* parent = nullptr)
        : QObject(parent), services_(services), slots_(viewSlots) {}
    Q_INVOKABLE QObject* newControlSurface(bool showsAgentMonitoring);
    Q_INVOKABLE QObject* newAccountMenu();
    Q_INVOKABLE QObject* newOnboarding();
    Q_INVOKABLE QObject* newSignIn();
    // The agent integration sheet, on the picker or (with a catalogue id) on that client's setup.
    Q_INVOKABLE QObject* newAgentIntegrationSheet(bool showsCloseButton, const QString& initialEntry);
    Q_INVOKABLE QObject* newAgentMonitoring();
    Q_INVOKABLE QObject* newKeepAwake();
    Q_INVOKABLE QObject* newScheduledTasks();
    Q_INVOKABLE QObject* newPowerRecovery();
    Q_INVOKABLE QObject* newInputRecovery();
    Q_INVOKABLE QObject* newFileManagerPermission();
    Q_INVOKABLE QUrl slot(const QString& name) const { return slots_.source(name); }
    // Menu and sheet windows of the views go through these, so they open inside the screen.
    Q_INVOKABLE void placeMenu(QObject* menu, QPointF pointer);
    // A menu opened by a field (an item of a shown window) goes beside the field.
    Q_INVOKABLE void placeMenuAtField(QObject* menu, QQuickItem* field);
    Q_INVOKABLE void placeSheet(QObject* sheet, QObject* presenter);

private:
    ShellServices& services_;
    const ViewSlots& slots_;
};

// Lists the views' shown menu windows among the application's accessible children (done once, by
// the first ShellInterface, before any assistive technology asks).
void exposeMenuWindowsToAccessibility();

class ShellInterface {
public:
    // `services.bridge` is made here.
    explicit ShellInterface(ShellServices services);
    ~ShellInterface();
    ShellInterface(const ShellInterface&) = delete;
    ShellInterface& operator=(const ShellInterface&) = delete;

    QQmlEngine& engine() { return *engine_; }
    ShellServices& services() { return services_; }
    ViewSlots& viewSlots() { return slots_; }

    // A `MenuBarPopover` root with its own model; null (and the errors logged) when the QML fails.
    // The caller owns it (parenting it to a window's content item).
    QQuickItem* createPopoverRoot(bool showsAgentMonitoring);
    // The agent-hooks window's content.
    QQuickItem* createAgentHooksRoot();
    // Any view file of the interface by its name ("ControlSurfaceView"), with initial properties.
    QQuickItem* createView(const QString& name, const QVariantMap& properties);

private:
    ShellServices services_;
    std::unique_ptr<StateBridge> bridge_;
    ViewSlots slots_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<ShellContext> context_;
};

}  // namespace vantorel::ui
