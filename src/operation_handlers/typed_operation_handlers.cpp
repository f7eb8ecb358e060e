#include "operation_handlers/typed_operation_handlers.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "authority/authority_errors.h"
#include "authority/capability_lease_persistence.h"
#include "authority/native_supervised_job_store.h"
#include "clipboard/native_clipboard_history.h"
#include "clipboard/native_clipboard_pasteboard.h"
#include "core/clock.h"
#include "core/failure.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "files/grants/native_file_reference.h"
#include "operations/native_dispatch_error.h"
#include "operations/native_effect_fence_adapters.h"
#include "operations/native_workflow_control.h"
#include "platform/child_process.h"
#include "platform/window_elements.h"
#include "power/ownership/native_human_power_commands.h"
#include "storage/local_database.h"

namespace vantorel::operations {

using authority::NativeOperationEffectResult;
using Kind = protocol::NativeTypedOperation::Kind;
using protocol::NativeTypedOperation;

namespace {

[[noreturn]] void dispatchFailure(NativeDispatchError error) { throw NativeDispatchFailure(error); }
[[noreturn]] void fileFailure(files::NativeFileError error) { throw core::NativeFailure<files::NativeFileError>(error); }
[[noreturn]] void fileAccessFailure(const files::NativeFileAccessError& error) {
    if (const auto* file = std::get_if<files::NativeFileError>(&error)) fileFailure(*file);
    throw core::NativeFailure<files::NativeFolderGrantError>(std::get<files::NativeFolderGrantError>(error));
}

// The file an operation names, checked against the grants as they stand now: the grant revision
// it is authorised under and its reference.
struct AuthorisedFile {
    std::string revision;
    std::shared_ptr<const files::NativeFileReference> reference;
};

template <typename Payload>
AuthorisedFile authoriseFile(NativeOperationHost& host, const Payload& payload) {
    const auto url = host.resolveFile(payload.fileId);
    if (!url) fileFailure(files::NativeFileError::unreadable);
    auto revision = host.folderAccessRevision();
    auto made = files::NativeFileReference::make(*url, host.activeFolderRoots(), payload.expectedVersion);
    if (!made) fileAccessFailure(made.error());
    return {std::move(revision), std::move(*made)};
}

// Runs one platform call as a fence step with no extra check.
template <typename Body>
decltype(auto) inStep(NativeEffectFence& fence, Body&& body) {
    return fence.step({}, std::forward<Body>(body));
}

NativeOperationEffectResult succeeded() { return {NativeOperationEffectResult::Kind::succeeded, std::nullopt}; }
NativeOperationEffectResult accepted() { return {NativeOperationEffectResult::Kind::accepted, std::nullopt}; }

// One to ten decimal digits that fit in 32 bits.
std::optional<std::uint32_t> windowNumberOf(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Posts the signal to the main queue while the host lives; a platform callback may run anywhere.
void postSignal(const std::weak_ptr<NativeOperationHost>& weakHost, NativeDesktopOperationSignalCallback signal,
                NativeDesktopOperationSignal value) {
    if (const auto host = weakHost.lock()) host->mainQueue().post([signal = std::move(signal), value] { signal(value); });
}

// The session's lock: the login manager's lock of this session, else the screensaver's.
class NativeLockMethod final {
public:
    explicit NativeLockMethod(std::shared_ptr<platform::ScreenLocker> locker) : locker_(std::move(locker)) {}
    // Throws effectFailed when neither lock could be asked for.
    void action() const {
        if (!locker_->lockSession()) return;
        if (!locker_->lockScreensaver()) return;
        dispatchFailure(NativeDispatchError::effectFailed);
    }
    const std::shared_ptr<platform::ScreenLocker>& locker() const { return locker_; }

private:
    std::shared_ptr<platform::ScreenLocker> locker_;
};

// One registration for lock changes; a cancel before the install makes the install drop its own.
class NativeLockObservation final {
public:
    void install(std::shared_ptr<void> token) {
        std::unique_lock guard(lock_);
        if (cancelled_) {
            guard.unlock();
            token.reset();
            return;
        }
        token_ = std::move(token);
    }
    void cancel() {
        std::shared_ptr<void> taken;
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
            taken = std::move(token_);
        }
        taken.reset();
    }
    bool cancelled() {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

private:
    std::mutex lock_;
    std::shared_ptr<void> token_;
    bool cancelled_ = false;
};

}  // namespace

std::shared_ptr<NativeOperationHost> TypedOperationHandlers::host() const {
    auto held = coordinator_.lock();
    if (!held) dispatchFailure(NativeDispatchError::unsupported);
    return held;
}

NativePreparedOperation TypedOperationHandlers::prepare(const NativeTypedOperation& operation) {
    if (!core::isMainThread()) dispatchFailure(NativeDispatchError::invalidCommand);
    switch (operation.kind()) {
        case Kind::focus: return focus(operation);
        case Kind::openApp: return openApp(operation);
        case Kind::openFile: return openFile(operation);
        case Kind::revealFile: return revealFile(operation);
        case Kind::lockScreen: return lockScreen(operation);
        case Kind::audio: return audio(operation);
        case Kind::scopedFile:
        case Kind::rename: dispatchFailure(NativeDispatchError::unsupported);
        case Kind::setClipboard:
        case Kind::clearClipboard:
        case Kind::deleteClipboard:
        case Kind::restoreClipboard:
        case Kind::pinClipboard: return clipboard(operation);
        case Kind::keepAwake: return host()->preparePowerOperation(operation);
        case Kind::humanPower: return humanPower(operation);
        case Kind::submitJob:
        case Kind::cancelJob: return job(operation);
        case Kind::workflowTrack:
        case Kind::workflowUpdate:
        case Kind::workflowConfigure: return workflow(operation);
    }
    dispatchFailure(NativeDispatchError::unsupported);
}

NativePreparedOperation TypedOperationHandlers::desktop(const NativeTypedOperation& operation,
                                                        NativeDesktopOperationController::Start start) const {
    return desktopOperation(coordinator_, operation, std::move(start));
}

NativePreparedOperation TypedOperationHandlers::desktopOperation(std::weak_ptr<NativeOperationHost> host,
                                                                 const NativeTypedOperation& operation,
                                                                 NativeDesktopOperationController::Start start) {
    NativePreparedOperation prepared;
    prepared.start = [weakHost = std::move(host), operation, start = std::move(start)](
                         NativeEffectFence& fence, const std::shared_ptr<NativeOperationCompletion>& completion) {
        const auto host = weakHost.lock();
        if (!host) dispatchFailure(NativeDispatchError::enforcementNotReady);
        const auto controller = host->desktopOperationController();
        if (!controller) dispatchFailure(NativeDispatchError::enforcementNotReady);
        controller->retrySettlements();
        return controller->perform(operation, fence, completion, start);
    };
    return prepared;
}

// ---- "focus" ----

NativePreparedOperation TypedOperationHandlers::focus(const NativeTypedOperation& operation) {
    const auto& windowId = std::get<NativeTypedOperation::Focus>(operation.payload).windowId;
    const auto held = host();
    const auto& platform = held->operationPlatform();
    if (!platform.accessibility || !platform.accessibility->isProcessTrusted())
        dispatchFailure(NativeDispatchError::unsupported);
    const auto number = windowNumberOf(windowId);
    if (!number || !platform.windowSystem || !platform.applications) dispatchFailure(NativeDispatchError::unsupported);
    const auto snapshot = platform.windowSystem->snapshot();
    if (!snapshot) dispatchFailure(NativeDispatchError::unsupported);
    const platform::ClientWindow* window = nullptr;
    for (const auto& candidate : snapshot->windows)
        if (candidate.number == *number) {
            window = &candidate;
            break;
        }
    if (!window || !window->pid) dispatchFailure(NativeDispatchError::unsupported);
    const std::int32_t pid = *window->pid;
    if (!platform.applications->application(pid)) dispatchFailure(NativeDispatchError::unsupported);
    bool listed = false;
    for (const auto& element : platform::ClientWindowElements::elementsOf(pid, *snapshot))
        if (platform::windowNumber(element) == number) listed = true;
    if (!listed) dispatchFailure(NativeDispatchError::unsupported);

    return desktop(operation, [applications = platform.applications, windows = platform.windowSystem, pid,
                               id = *number](NativeEffectFence& fence, const NativeDesktopOperationSignalCallback&) {
        inStep(fence, [&] {
            if (!applications->activate(pid)) dispatchFailure(NativeDispatchError::effectFailed);
        });
        inStep(fence, [&] {
            if (!windows->requestActivation(id) || !windows->requestRaise(id))
                dispatchFailure(NativeDispatchError::effectFailed);
        });
        return succeeded();
    });
}

// ---- "apps:open" ----

NativePreparedOperation TypedOperationHandlers::openApp(const NativeTypedOperation& operation) {
    const auto bundleId = std::get<NativeTypedOperation::OpenApp>(operation.payload).bundleId;
    const auto held = host();
    const auto entries = held->operationPlatform().desktopEntries;
    // Only an exact catalogue id: never a path, never another spelling of an id.
    if (!entries || !platform::isBundleStyleId(bundleId) || !bundleId.ends_with(".desktop"))
        dispatchFailure(NativeDispatchError::unsupported);
    const auto entry = entries->entry(bundleId);
    if (!entry || entry->path.extension() != ".desktop" || entry->id != bundleId)
        dispatchFailure(NativeDispatchError::unsupported);

    return desktop(operation, [weakHost = coordinator_, entries, bundleId](
                                  NativeEffectFence& fence, const NativeDesktopOperationSignalCallback& signal) {
        const auto launched = inStep(fence, [&] { return entries->launch(bundleId); });
        const bool ok = launched.has_value() && launched->has_value();
        postSignal(weakHost, signal, NativeDesktopOperationSignal::settled(ok));
        return accepted();
    });
}

// ---- "files:open" and "files:reveal" ----

NativePreparedOperation TypedOperationHandlers::openFile(const NativeTypedOperation& operation) {
    const auto& payload = std::get<NativeTypedOperation::OpenFile>(operation.payload);
    const auto held = host();
    auto [revision, reference] = authoriseFile(*held, payload);
    if (!reference->canOpen()) fileFailure(files::NativeFileError::unsupported);
    const auto opener = held->operationPlatform().fileOpener;
    if (!opener) dispatchFailure(NativeDispatchError::unsupported);

    return desktop(operation, [weakHost = coordinator_, revision, reference, opener](
                                  NativeEffectFence& fence, const NativeDesktopOperationSignalCallback& signal) {
        const auto current = weakHost.lock();
        if (!current) dispatchFailure(NativeDispatchError::enforcementNotReady);
        if (current->folderAccessRevision() != revision) fileFailure(files::NativeFileError::permission);
        const auto launch = reference->launchReference(current->activeFolderRoots(), true);
        if (!launch) fileAccessFailure(launch.error());
        const platform::FileReferenceURL target{launch->path, launch->device, launch->inode};
        inStep(fence, [&] {
            files::VTOpenFileReference(*opener, target, [weakHost, revision, reference, signal](bool opened) {
                const auto host = weakHost.lock();
                if (!host) return;
                host->mainQueue().post([weakHost, revision, reference, signal, opened] {
                    const auto now = weakHost.lock();
                    // The grant must still be the one the file was authorised under, and the file
                    // still reachable under it.
                    const bool ok = opened && now && now->folderAccessRevision() == revision &&
                                    reference->launchReference(now->activeFolderRoots(), true).has_value();
                    signal(NativeDesktopOperationSignal::settled(ok));
                });
            });
        });
        return accepted();
    });
}

NativePreparedOperation TypedOperationHandlers::revealFile(const NativeTypedOperation& operation) {
    const auto& payload = std::get<NativeTypedOperation::RevealFile>(operation.payload);
    const auto held = host();
    auto [revision, reference] = authoriseFile(*held, payload);

    const std::weak_ptr<NativeOperationHost> weakHost = coordinator_;
    auto effect = files::FileManagerReveal::prepare(
        held->operationPlatform().reveal, reference, revision,
        [weakHost] {
            const auto now = weakHost.lock();
            return now ? now->activeFolderRoots() : files::GrantedRoots{};
        },
        [weakHost] {
            const auto now = weakHost.lock();
            return now ? now->folderAccessRevision() : std::string();
        },
        [] {});
    if (!effect) fileFailure(effect.error());
    return desktop(operation, std::move(*effect));
}

// ---- "screen:lock" ----

NativePreparedOperation TypedOperationHandlers::lockScreen(const NativeTypedOperation& operation) {
    const auto held = host();
    const auto& platform = held->operationPlatform();
    if (!platform.screenLocker) dispatchFailure(NativeDispatchError::unsupported);
    auto method = std::make_shared<NativeLockMethod>(platform.screenLocker);

    return desktop(operation, [weakHost = coordinator_, method, observe = platform.observeLock](
                                  NativeEffectFence& fence, const NativeDesktopOperationSignalCallback& signal) {
        const auto current = weakHost.lock();
        if (!current) dispatchFailure(NativeDispatchError::enforcementNotReady);
        auto observation = std::make_shared<NativeLockObservation>();
        if (observe) {
            const std::weak_ptr<NativeLockObservation> weakObservation = observation;
            const std::weak_ptr<platform::ScreenLocker> weakLocker = method->locker();
            observation->install(observe([weakObservation, weakLocker, signal] {
                const auto seen = weakObservation.lock();
                const auto locker = weakLocker.lock();
                if (!seen || seen->cancelled() || !locker || !locker->isLockSeen()) return;
                seen->cancel();
                signal(NativeDesktopOperationSignal::settled(true));
            }));
        }
        try {
            inStep(fence, [&] { method->action(); });
        } catch (...) {
            observation->cancel();
            throw;
        }
        current->mainQueue().callAfter(kLockWait, [observation, signal] {
            observation->cancel();
            signal(NativeDesktopOperationSignal::uncertain());
        });
        return accepted();
    });
}

// ---- "audio:set" ----

void TypedOperationHandlers::script(const desktop::SystemStatusService::VolumeControl& control,
                                    std::string_view source) {
    static constexpr std::string_view kVolumePrefix = "set volume output volume ";
    std::vector<std::string> arguments;
    if (source == desktop::SystemStatusService::kMute || source == desktop::SystemStatusService::kUnmute) {
        arguments = {"set-sink-mute", "@DEFAULT_SINK@", source == desktop::SystemStatusService::kMute ? "1" : "0"};
    } else if (source.starts_with(kVolumePrefix)) {
        const auto digits = source.substr(kVolumePrefix.size());
        if (digits.empty() || digits.size() > 3) dispatchFailure(NativeDispatchError::effectFailed);
        int value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') dispatchFailure(NativeDispatchError::effectFailed);
            value = value * 10 + (c - '0');
        }
        if (value > 100) dispatchFailure(NativeDispatchError::effectFailed);
        arguments = {"set-sink-volume", "@DEFAULT_SINK@", std::to_string(value) + "%"};
    } else {
        dispatchFailure(NativeDispatchError::effectFailed);
    }
    platform::SpawnSpec spec;
    spec.executable = control.pactl;
    spec.arguments = std::move(arguments);
    spec.environment = control.environment;
    const auto run = platform::runCommand(spec, control.limit);
    if (!run || run->exitCode != 0) dispatchFailure(NativeDispatchError::effectFailed);
}

NativePreparedOperation TypedOperationHandlers::audio(const NativeTypedOperation& operation) {
    const auto payload = std::get<NativeTypedOperation::Audio>(operation.payload);
    const auto control = host()->operationPlatform().volume;
    NativePreparedOperation prepared;
    prepared.start = [weakHost = coordinator_, payload, control](NativeEffectFence& fence,
                                                                 const std::shared_ptr<NativeOperationCompletion>&) {
        if (payload.volume) {
            inStep(fence, [&] { script(control, "set volume output volume " + std::to_string(*payload.volume)); });
            if (const auto host = weakHost.lock(); host && host->cachedVolume() != payload.volume)
                host->setCachedVolume(*payload.volume);
        }
        if (payload.mute) {
            inStep(fence, [&] {
                script(control, *payload.mute ? desktop::SystemStatusService::kMute
                                               : desktop::SystemStatusService::kUnmute);
            });
            if (const auto host = weakHost.lock(); host && host->cachedIsMuted() != payload.mute)
                host->setCachedIsMuted(*payload.mute);
        }
        return succeeded();
    };
    return prepared;
}

// ---- clipboard ----

NativePreparedOperation TypedOperationHandlers::clipboard(const NativeTypedOperation& operation) {
    const auto held = host();
    const auto pasteboard = held->operationPlatform().pasteboard;
    NativePreparedOperation prepared;
    switch (operation.kind()) {
        case Kind::setClipboard: {
            if (!pasteboard) dispatchFailure(NativeDispatchError::unsupported);
            // One write replaces the whole content: a refused write keeps what was there.
            auto content = clipboard::NativeClipboardPasteboard::textContent(
                std::get<NativeTypedOperation::SetClipboard>(operation.payload).text);
            prepared.start = [pasteboard, content = std::move(content)](
                                 NativeEffectFence& fence, const std::shared_ptr<NativeOperationCompletion>&) {
                inStep(fence, [&] {
                    if (!pasteboard->write(content)) dispatchFailure(NativeDispatchError::effectFailed);
                });
                return succeeded();
            };
            return prepared;
        }
        case Kind::clearClipboard:
            if (!pasteboard) dispatchFailure(NativeDispatchError::unsupported);
            prepared.start = [pasteboard](NativeEffectFence& fence, const std::shared_ptr<NativeOperationCompletion>&) {
                inStep(fence, [&] {
                    if (!pasteboard->clear()) dispatchFailure(NativeDispatchError::effectFailed);
                });
                return succeeded();
            };
            return prepared;
        case Kind::deleteClipboard: {
            const auto itemId = std::get<NativeTypedOperation::DeleteClipboard>(operation.payload).itemId;
            auto* database = held->localDatabase();
            if (!database || !database->getClipboardItem(itemId)) dispatchFailure(NativeDispatchError::unsupported);
            prepared.start = [weakHost = coordinator_, itemId](NativeEffectFence& fence,
                                                               const std::shared_ptr<NativeOperationCompletion>&) {
                const auto host = weakHost.lock();
                auto* db = host ? host->localDatabase() : nullptr;
                if (!db) dispatchFailure(NativeDispatchError::enforcementNotReady);
                const bool deleted = inStep(fence, [&] { return db->deleteClipboardItemConfirmed(itemId); });
                if (!deleted) dispatchFailure(NativeDispatchError::effectFailed);
                return succeeded();
            };
            return prepared;
        }
        default: break;
    }

    // "clipboard:restore" and "clipboard:pin": the history service owns their rules.
    return clipboard::NativeClipboardHistory::prepare(operation, clipboardHistoryIO(coordinator_, pasteboard));
}

clipboard::NativeClipboardHistory::IO TypedOperationHandlers::clipboardHistoryIO(
    const std::weak_ptr<NativeOperationHost>& weakHost, std::shared_ptr<platform::Pasteboard> pasteboard) {
    const auto database = [weakHost]() -> storage::LocalDatabase& {
        const auto host = weakHost.lock();
        auto* db = host ? host->localDatabase() : nullptr;
        if (!db) dispatchFailure(NativeDispatchError::enforcementNotReady);
        return *db;
    };
    clipboard::NativeClipboardHistory::IO io;
    io.load = [database](std::int64_t id) { return database().getClipboardItem(id); };
    io.original = [database](std::int64_t id, const std::string& digest) {
        return database().clipboardOriginal(id, digest);
    };
    io.pin = [database](std::int64_t id, const std::string& expectedVersion, bool pinned) {
        return database().pinClipboardItemConfirmed(id, expectedVersion, pinned);
    };
    io.roots = [weakHost] {
        const auto host = weakHost.lock();
        return host ? host->activeFolderRoots() : files::GrantedRoots{};
    };
    io.revision = [weakHost] {
        const auto host = weakHost.lock();
        return host ? host->folderAccessRevision() : std::string();
    };
    io.resolve = [weakHost](const std::string& fileId) -> std::optional<std::filesystem::path> {
        const auto host = weakHost.lock();
        if (!host) return std::nullopt;
        return host->resolveFile(fileId);
    };
    io.prepareWrite = [pasteboard](const std::vector<std::map<std::string, std::string>>& items) {
        return clipboard::NativeClipboardPasteboard::prepare(pasteboard, items);
    };
    return io;
}

// ---- "keep-awake:change" ----

std::function<bool()> TypedOperationHandlers::humanPowerContext(const std::weak_ptr<NativeOperationHost>& weakHost) {
    const auto withdrawn = [] {
        throw power::NativeHumanPowerCommandFailure(power::NativeHumanPowerCommandError::contextWithdrawn);
    };
    const auto held = weakHost.lock();
    if (!held) withdrawn();
    const auto context = held->readContext();
    const auto deviceId = held->deviceId();
    if (!context.uid) withdrawn();
    if (held->signedInUserId() != context.uid) withdrawn();
    if (!held->isSignalingConnected() || !(held->readContext() == context)) withdrawn();

    // Whether the request still belongs to the connection, account and device it was read on.
    return [weakHost, context, deviceId] {
        const auto host = weakHost.lock();
        return host && host->isSignalingConnected() && host->readContext() == context &&
               host->signedInUserId() == context.uid && host->deviceId() == deviceId;
    };
}

NativePreparedOperation TypedOperationHandlers::humanPower(const NativeTypedOperation& operation) {
    auto contextCurrent = humanPowerContext(coordinator_);
    const auto commands = host()->humanPowerCommands();
    if (!commands)
        throw power::NativeHumanPowerCommandFailure(power::NativeHumanPowerCommandError::contextWithdrawn);
    return commands->prepare(operation, std::move(contextCurrent));
}

// ---- "jobs:submit" and "jobs:cancel" ----

NativePreparedOperation TypedOperationHandlers::job(const NativeTypedOperation& operation) {
    const auto held = host();
    auto persistence = held->nativeJobPersistence();
    if (!persistence) throw authority::NativeOperationFailure(authority::NativeOperationError::storageUnavailable);
    const core::Clock& clock = held->clock();
    auto start = authority::prepareSupervisedJob(std::move(persistence), operation, clock,
                                                 [&clock] { return clock.wallMillis(); });
    NativePreparedOperation prepared;
    prepared.start = [start = std::move(start)](NativeEffectFence& fence,
                                                const std::shared_ptr<NativeOperationCompletion>&) {
        // The fence outlives this call; the job fence only borrows it.
        NativeJobFence jobFence(std::shared_ptr<NativeEffectFence>(std::shared_ptr<void>(), &fence));
        return start(jobFence);
    };
    return prepared;
}

// ---- workflows ----

NativePreparedOperation TypedOperationHandlers::workflow(const NativeTypedOperation& operation) {
    const auto held = host();
    const std::weak_ptr<NativeOperationHost> weakHost = coordinator_;
    const auto service = [weakHost] {
        auto host = weakHost.lock();
        if (!host) dispatchFailure(NativeDispatchError::enforcementNotReady);
        return host;
    };

    const auto sessionLevel = [&](const std::string& sessionId, const std::string& expectedVersion,
                                  NativeWorkflowChange change) {
        const auto current = service()->nativeWorkflowConfiguration(sessionId);
        if (current.sessionId != sessionId || current.version() != expectedVersion)
            dispatchFailure(NativeDispatchError::invalidCommand);
        return NativeWorkflowControl::prepare(
            sessionId, expectedVersion, std::move(change),
            [service, sessionId] { return service()->nativeWorkflowConfiguration(sessionId); },
            [service](const NativeWorkflowConfiguration& configuration, const NativeWorkflowChange& wanted,
                      NativeEffectFence& fence) {
                return service()->applyNativeWorkflowChange(configuration, wanted, fence);
            });
    };

    if (const auto* track = std::get_if<NativeTypedOperation::WorkflowTrack>(&operation.payload))
        return sessionLevel(track->sessionId, track->expectedVersion, NativeWorkflowTrackingChange{track->tracked});
    if (const auto* update = std::get_if<NativeTypedOperation::WorkflowUpdate>(&operation.payload))
        return sessionLevel(update->sessionId, update->expectedVersion,
                            NativeWorkflowMetadataChange{update->name, update->description, update->kind});
    const auto& configure = std::get<NativeTypedOperation::WorkflowConfigure>(operation.payload);
    if (!configure.windowFingerprint)
        return sessionLevel(configure.sessionId, configure.expectedVersion,
                            NativeWorkflowConfigurationChange{configure.tracked, configure.name,
                                                              configure.description, configure.kind});

    // Window level: only the window's name, description and kind; `tracked` is not used.
    const auto sessionId = configure.sessionId;
    const auto fingerprint = *configure.windowFingerprint;
    const auto current = service()->nativeWorkflowWindowConfiguration(sessionId, fingerprint);
    if (current.sessionId != sessionId || current.fingerprint != fingerprint ||
        workflowVersion(current) != configure.expectedVersion)
        dispatchFailure(NativeDispatchError::invalidCommand);
    return NativeWorkflowWindowControl::prepare(
        sessionId, fingerprint, configure.expectedVersion, configure.name, configure.description, configure.kind,
        [service, sessionId, fingerprint] { return service()->nativeWorkflowWindowConfiguration(sessionId, fingerprint); },
        [service, name = configure.name, description = configure.description, kind = configure.kind](
            const NativeWorkflowWindowConfiguration& configuration, NativeEffectFence& fence) {
            return service()->applyNativeWorkflowWindowChange(configuration, name, description, kind, fence);
        });
}

}  // namespace vantorel::operations
