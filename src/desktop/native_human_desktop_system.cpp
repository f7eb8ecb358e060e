#include "desktop/native_human_desktop_system.h"

#include <QString>
#include <memory>

#include "core/main_thread.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "desktop/focus_service.h"
#include "operations/native_effect_fence.h"
#include "platform/accessibility_trust.h"
#include "platform/desktop_entries.h"
#include "platform/window_elements.h"
#include "platform/window_system.h"

namespace vantorel::desktop {

namespace {

using input::fail;
using input::NativeHumanDesktopController;
using input::NativeHumanInputError;
using input::NativeRemoteInput;
using Start = NativeHumanDesktopController::Start;

// A window number: decimal digits only, 32 bits, not 0.
std::optional<std::uint32_t> windowNumber(const std::string& text) {
    const auto value = core::wholeNumber<std::uint32_t>(text);
    if (!value || *value == 0) return std::nullopt;
    return value;
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

bool listsWindow(platform::WindowElements& elements, std::int32_t pid, std::uint32_t window) {
    const auto windows = elements.windowsOf(pid);
    if (!windows) return false;
    for (const auto& element : *windows) {
        if (element.number == window) return true;
    }
    return false;
}

}  // namespace

NativeHumanDesktopSystem::NativeHumanDesktopSystem(const DesktopPlatform& platform, FocusService& focus,
                                                   platform::AccessibilityTrust& trust)
    : platform_(platform), focus_(focus), trust_(trust) {}

std::optional<std::int32_t> NativeHumanDesktopSystem::owner(std::uint32_t window) {
    const auto snapshot = platform_.windows.snapshot();
    if (!snapshot) return std::nullopt;
    for (const auto& client : snapshot->windows) {
        if (client.number == window) return client.pid;
    }
    return std::nullopt;
}

platform::RunningApplication NativeHumanDesktopSystem::application(std::optional<std::int32_t> pid,
                                                                   const std::optional<std::string>& bundle) {
    if (!pid) {
        // Only an id of the catalogue, exactly as it is written there.
        if (!bundle || !NativeRemoteInput::validBundleId(*bundle) || !platform_.entries.entry(*bundle))
            fail(NativeHumanInputError::invalid);
        std::optional<platform::RunningApplication> found;
        for (const auto& app : platform_.applications.runningApplications()) {
            if (app.bundleIdentifier != bundle || platform_.applications.isTerminated(app.pid)) continue;
            if (found) fail(NativeHumanInputError::invalid);
            found = app;
        }
        if (!found) fail(NativeHumanInputError::invalid);
        return *found;
    }
    if (bundle || *pid <= 0 || platform_.applications.isTerminated(*pid)) fail(NativeHumanInputError::invalid);
    auto app = platform_.applications.application(*pid);
    if (!app) fail(NativeHumanInputError::invalid);
    return *app;
}

NativeHumanDesktopController::Prepared NativeHumanDesktopSystem::prepare(const NativeRemoteInput& command) {
    if (!core::isMainThread()) fail(NativeHumanInputError::unavailable);
    auto& apps = platform_.applications;
    auto& elements = platform_.elements;
    auto& windows = platform_.windows;
    auto& scheduler = platform_.scheduler;
    auto& trust = trust_;
    auto& focus = focus_;

    if (const auto* focusWindow = std::get_if<NativeRemoteInput::FocusWindow>(&command.event)) {
        const auto window = windowNumber(focusWindow->windowId);
        if (!window || !trust.isProcessTrusted()) fail(NativeHumanInputError::invalid);
        const auto pid = owner(*window);
        if (!pid || apps.isTerminated(*pid)) fail(NativeHumanInputError::invalid);
        const auto app = apps.application(*pid);
        if (!app) fail(NativeHumanInputError::invalid);
        if (!elements.windowsOf(*pid) || !listsWindow(elements, *pid, *window)) fail(NativeHumanInputError::invalid);

        const auto bundle = focusWindow->bundle;
        const auto name = focusWindow->name;
        const auto title = focusWindow->title;
        const std::int32_t process = *pid;
        const std::uint32_t number = *window;
        // Throws stale unless the window is still the same application's, with the title and
        // identity the command named.
        auto check = [&apps, &elements, &trust, &focus, app = *app, process, number, bundle, name, title] {
            if (apps.isTerminated(process) || !trust.isProcessTrusted()) fail(NativeHumanInputError::stale);
            if (focus.ownerForShow(number, title) != std::optional<std::int32_t>(process))
                fail(NativeHumanInputError::stale);
            if (!listsWindow(elements, process, number)) fail(NativeHumanInputError::stale);
            if (bundle) {
                if (!app.bundleIdentifier || *app.bundleIdentifier != *bundle) fail(NativeHumanInputError::stale);
            } else if (name) {
                if (!app.localizedName || !sameIgnoringCase(*app.localizedName, *name))
                    fail(NativeHumanInputError::stale);
            }
        };
        try {
            check();
        } catch (const input::NativeHumanInputFailure&) {
            fail(NativeHumanInputError::stale);
        }
        const bool verifyLater = bundle || name || title;
        return {[&apps, &elements, &windows, &scheduler, check, process, number, verifyLater](
                    operations::NativeEffectFence& fence, std::function<void(bool)> completion) {
            fence.step(check, [&] {
                if (!apps.activate(process)) fail(NativeHumanInputError::unavailable);
            });
            fence.step(check, [&] {
                if (!windows.requestActivation(number)) fail(NativeHumanInputError::unavailable);
            });
            if (!verifyLater) return Start::completed;
            scheduler.callAfter(kLateVerification, [&apps, &elements, check, process, number,
                                                    completion = std::move(completion)] {
                bool focused = false;
                try {
                    check();
                    const auto front = apps.frontmostApplication();
                    const auto element = elements.focusedWindowOf(process);
                    focused = front && front->pid == process && element && element->number == number;
                } catch (...) {
                    focused = false;
                }
                completion(focused);
            });
            return Start::pending;
        }};
    }

    if (const auto* focusApp = std::get_if<NativeRemoteInput::FocusApp>(&command.event)) {
        platform::RunningApplication app;
        if (const auto* bundle = std::get_if<NativeRemoteInput::Bundle>(&focusApp->target)) {
            app = application(std::nullopt, bundle->bundleId);
        } else {
            app = application(std::get<NativeRemoteInput::Process>(focusApp->target).pid, std::nullopt);
        }
        const std::int32_t process = app.pid;
        return {[&apps, process](operations::NativeEffectFence& fence, std::function<void(bool)>) {
            return fence.step(
                [&apps, process] {
                    if (apps.isTerminated(process)) fail(NativeHumanInputError::stale);
                },
                [&] {
                    if (!apps.activate(process)) fail(NativeHumanInputError::unavailable);
                    return Start::completed;
                });
        }};
    }

    if (const auto* openApp = std::get_if<NativeRemoteInput::OpenApp>(&command.event)) {
        const std::string id = openApp->bundleId;
        if (!NativeRemoteInput::validBundleId(id)) fail(NativeHumanInputError::invalid);
        auto& entries = platform_.entries;
        const auto entry = entries.entry(id);
        if (!entry || entry->path.extension() != ".desktop") fail(NativeHumanInputError::invalid);
        const std::filesystem::path location = entry->path;
        // The entry at that location must still be this id.
        auto check = [&entries, id, location] {
            const auto now = entries.entry(id);
            if (!now || now->id != id || now->path != location) fail(NativeHumanInputError::stale);
        };
        check();
        return {[&entries, &apps, &scheduler, check, id](operations::NativeEffectFence& fence,
                                                         std::function<void(bool)> completion) {
            return fence.step(check, [&] {
                const auto launched = entries.launch(id);
                if (!launched) {
                    scheduler.post([completion] { completion(false); });
                    return Start::pending;
                }
                // Looks for a window of the entry's process until the wait is over.
                struct Watch {
                    std::function<void()> poll;
                };
                auto watch = std::make_shared<Watch>();
                const auto deadline = scheduler.clock().uptimeMillis() + kOpenWait.count();
                watch->poll = [&apps, &scheduler, id, deadline, completion, weak = std::weak_ptr(watch)] {
                    for (const auto& app : apps.runningApplications()) {
                        if (app.bundleIdentifier == id && !apps.isTerminated(app.pid)) {
                            completion(true);
                            return;
                        }
                    }
                    if (scheduler.clock().uptimeMillis() >= deadline) {
                        completion(false);
                        return;
                    }
                    scheduler.callAfter(kOpenPoll, [keep = weak.lock()] {
                        if (keep) keep->poll();
                    });
                };
                scheduler.callAfter(kOpenPoll, [watch] { watch->poll(); });
                return Start::pending;
            });
        }};
    }

    fail(NativeHumanInputError::invalid);
}

}  // namespace vantorel::desktop
