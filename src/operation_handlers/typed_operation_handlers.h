#pragma once
// Turns one decoded typed operation into its prepared effect. Preparation runs on the main thread
// before any effect: it resolves and checks everything the operation names (the window and its
// application, the catalogue entry, the file and its folder grant, the screen lock, the clipboard
// item, the workflow's version, the connection a power change belongs to) and hands back the
// effect's start, which the dispatcher runs inside the operation's fence. The five desktop actions
// run under the desktop operation controller; every platform call is one fence step. One object
// per preparation; it and every closure it returns reach the host only through a weak reference.
// "device:rename" and ticketed file actions are the host's own asynchronous preparation's.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "clipboard/native_clipboard_history.h"
#include "operation_handlers/native_desktop_operation_controller.h"
#include "operation_handlers/native_operation_host.h"
#include "operations/native_prepared_operation.h"
#include "protocol/native_typed_operation.h"

namespace vantorel::operations {

class TypedOperationHandlers final {
public:
    // How long a screen lock is awaited before its outcome counts as unknown.
    static constexpr std::chrono::milliseconds kLockWait{8'000};

    explicit TypedOperationHandlers(std::weak_ptr<NativeOperationHost> coordinator)
        : coordinator_(std::move(coordinator)) {}

    // Main thread (else NativeDispatchFailure(invalidCommand)). Throws the preparation's error:
    // NativeDispatchFailure (unsupported for what cannot be served here or found), the file and
    // grant failures, and the delegated services' own errors unchanged.
    NativePreparedOperation prepare(const protocol::NativeTypedOperation& operation);

    // Runs one of the volume texts ("set volume output volume N", "set volume with output muted",
    // "set volume without output muted") as its pactl run; any other text, a run that fails, exits
    // non-zero or overruns throws NativeDispatchFailure(effectFailed).
    static void script(const desktop::SystemStatusService::VolumeControl& control, std::string_view source);

    // The desktop wrapper: a prepared operation whose start, while the host lives, has its
    // desktop operation controller retry pending settlements and then perform the effect under
    // an input reservation; once the host is gone start throws enforcementNotReady.
    static NativePreparedOperation desktopOperation(std::weak_ptr<NativeOperationHost> host,
                                                    const protocol::NativeTypedOperation& operation,
                                                    NativeDesktopOperationController::Start start);

    // The clipboard history's reach for "clipboard:restore" and "clipboard:pin": the shared
    // database, the folder grants and the file ids while the host lives (none, empty, or
    // enforcementNotReady once it is gone), and the pasteboard write.
    static clipboard::NativeClipboardHistory::IO clipboardHistoryIO(const std::weak_ptr<NativeOperationHost>& host,
                                                                    std::shared_ptr<platform::Pasteboard> pasteboard);
    // Captures the connection a "keep-awake:change" was read on and checks it now (else
    // NativeHumanPowerCommandFailure(contextWithdrawn)); the test answers later whether the
    // connection, the signed-in account and the device are still those.
    static std::function<bool()> humanPowerContext(const std::weak_ptr<NativeOperationHost>& host);

private:
    NativePreparedOperation desktop(const protocol::NativeTypedOperation& operation,
                                    NativeDesktopOperationController::Start start) const;
    std::shared_ptr<NativeOperationHost> host() const;

    NativePreparedOperation focus(const protocol::NativeTypedOperation& operation);
    NativePreparedOperation openApp(const protocol::NativeTypedOperation& operation);
    NativePreparedOperation openFile(const protocol::NativeTypedOperation& operation);
    NativePreparedOperation revealFile(const protocol::NativeTypedOperation& operation);
    NativePreparedOperation lockScreen(const protocol::NativeTypedOperation& operation);
    NativePreparedOperation audio(const protocol::NativeTypedOperation& operation);
    NativePreparedOperation clipboard(const protocol::NativeTypedOperation& operation);
    NativePreparedOperation humanPower(const protocol::NativeTypedOperation& operation);
    NativePreparedOperation job(const protocol::NativeTypedOperation& operation);
    NativePreparedOperation workflow(const protocol::NativeTypedOperation& operation);

    std::weak_ptr<NativeOperationHost> coordinator_;
};

}  // namespace vantorel::operations
