#include "desktop/show_app_target.h"

#include <QString>
#include <algorithm>
#include <fstream>
#include <set>

#include "core/log.h"
#include "core/text.h"
#include "platform/desktop_entries.h"
#include "platform/display_list.h"
#include "platform/window_elements.h"
#include "platform/window_system.h"

namespace vantorel::desktop {

namespace {

using protocol::ScreenRect;
using protocol::ShowAppError;
using protocol::ShowAppWindow;

ShowFailure failure(ShowAppError error) { return ShowFailure::of(error); }

ScreenRect intersection(const ScreenRect& a, const ScreenRect& b) {
    const double left = std::max(a.x, b.x);
    const double top = std::max(a.y, b.y);
    const double right = std::min(a.x + a.width, b.x + b.width);
    const double bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

bool isEmpty(const ScreenRect& r) { return r.width <= 0 || r.height <= 0; }

bool intersects(const ScreenRect& a, const ScreenRect& b) { return !isEmpty(intersection(a, b)); }

ScreenRect rectOf(const platform::DisplayInfo& d) {
    return {static_cast<double>(d.originX), static_cast<double>(d.originY), static_cast<double>(d.width),
            static_cast<double>(d.height)};
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    if (std::filesystem::equivalent(a, b, error)) return true;
    return a.lexically_normal() == b.lexically_normal();
}

// "true" in the entry's main group for NoDisplay or Hidden.
bool entryIsHidden(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return false;
    std::string line;
    bool mainGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            mainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!mainGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string_view key = core::trimmed(std::string_view(line).substr(0, equals), " \t");
        const std::string_view value = core::trimmed(std::string_view(line).substr(equals + 1), " \t");
        if ((key == "NoDisplay" || key == "Hidden") && value == "true") return true;
    }
    return false;
}

}  // namespace

std::string ShowFailure::description() const {
    switch (kind) {
        case Kind::show:
            return std::string(protocol::description(error));
        case Kind::cancelled:
            return "cancelled";
        case Kind::caller:
            return message;
    }
    return message;
}

ShowAppTarget::ShowAppTarget(const DesktopPlatform& platform) : platform_(platform), focus_(platform) {}

bool ShowAppTarget::isAlive() const { return app_ && !platform_.applications.isTerminated(app_->pid); }

// ---- windows and displays ----

std::optional<std::uint32_t> ShowAppTarget::display(const ScreenRect& rect, ScreenRect* bounds) {
    std::optional<std::uint32_t> kept;
    double keptArea = 0.0;
    std::size_t asked = 0;
    for (const auto& d : platform_.displays.displays()) {
        if (asked++ >= 16) break;
        const ScreenRect area = rectOf(d);
        const ScreenRect common = intersection(rect, area);
        if (isEmpty(common)) continue;
        const double size = common.width * common.height;
        if (!kept || size > keptArea) {
            kept = d.id;
            keptArea = size;
            if (bounds) *bounds = area;
        }
    }
    return kept;
}

std::vector<ShowAppWindow> ShowAppTarget::eligibleWindows(bool onScreen) {
    std::vector<ShowAppWindow> result;
    const auto snapshot = platform_.windows.snapshot();
    if (!snapshot) return result;
    for (const auto& window : snapshot->windows) {
        if (window.kind == platform::WindowKind::desktop) continue;
        if (onScreen != window.isOnScreen) continue;
        if (window.layer != 0 || !(window.alpha > 0.01)) continue;
        const ScreenRect bounds{window.bounds.x, window.bounds.y, window.bounds.width, window.bounds.height};
        if (bounds.width < kMinimumSide || bounds.height < kMinimumSide) continue;
        if (!window.pid) continue;
        ScreenRect displayBounds;
        const auto displayID = display(bounds, &displayBounds);
        if (!displayID) continue;
        const ScreenRect visible = intersection(bounds, displayBounds);
        if (visible.width < kMinimumSide || visible.height < kMinimumSide) continue;
        result.push_back({window.number, *window.pid, *displayID, bounds, isHelper(window.title.value_or(""))});
    }
    return result;
}

bool ShowAppTarget::hasVisibleWindow(std::int32_t pid) {
    for (const auto& w : eligibleWindows(true)) {
        if (w.pid == pid && !w.isHelper) return true;
    }
    return false;
}

// ---- starting ----

ShowResult<std::shared_ptr<ShowAppTarget>> ShowAppTarget::begin(const DesktopPlatform& platform, Request request) {
    auto target = std::make_shared<ShowAppTarget>(platform);
    target->isHelperTitle_ = std::move(request.isHelperTitle);
    auto& apps = platform.applications;
    const bool hasWindowId = request.windowId && !request.windowId->empty();

    if (hasWindowId) {
        const auto number = core::wholeNumber<std::uint32_t>(*request.windowId);
        if (!number || *number == 0) return core::unexpected(failure(ShowAppError::missingWindow));
        const auto owner = target->focus_.ownerForShow(*number, request.expectedWindowTitle);
        if (!owner) return core::unexpected(failure(ShowAppError::missingWindow));
        auto app = apps.application(*owner);
        if (!app || apps.isTerminated(app->pid)) return core::unexpected(failure(ShowAppError::missingWindow));
        if (request.bundleId && !request.bundleId->empty()) {
            if (app->bundleIdentifier != request.bundleId) return core::unexpected(failure(ShowAppError::missingWindow));
        } else if (request.name && !request.name->empty() && *request.name != *request.windowId) {
            const bool matches = app->bundleIdentifier == request.name ||
                                 (app->localizedName && sameIgnoringCase(*app->localizedName, *request.name));
            if (!matches) return core::unexpected(failure(ShowAppError::missingWindow));
        }
        target->bundleId_ = app->bundleIdentifier;
        target->hasExplicitSelection_ = true;
        target->requestedWindow_ = number;
        target->expectedWindowTitle_ = request.expectedWindowTitle;
        target->app_ = std::move(app);
        target->canReopen_ = request.canLaunch;
        if (auto raised = target->focus_.raiseForShow(*number, *target->app_, 0, target->expectedWindowTitle_); !raised)
            return core::unexpected(failure(raised.error()));
        return target;
    }
    if (request.expectedWindowTitle) return core::unexpected(failure(ShowAppError::missingWindow));

    std::vector<platform::RunningApplication> regular;
    for (auto& app : apps.runningApplications()) {
        if (app.activationPolicy == platform::ActivationPolicy::regular && !apps.isTerminated(app.pid))
            regular.push_back(std::move(app));
    }
    std::optional<platform::RunningApplication> app;
    std::optional<std::string> bundleId;
    if (request.bundleId && !request.bundleId->empty()) {
        for (const auto& candidate : regular) {
            if (candidate.bundleIdentifier == request.bundleId) {
                app = candidate;
                break;
            }
        }
        bundleId = request.bundleId;
    } else {
        if (!request.name || request.name->empty()) return core::unexpected(failure(ShowAppError::missingApp));
        std::vector<platform::RunningApplication> candidates;
        for (const auto& candidate : regular) {
            if ((candidate.localizedName && sameIgnoringCase(*candidate.localizedName, *request.name)) ||
                candidate.bundleIdentifier == request.name)
                candidates.push_back(candidate);
        }
        if (candidates.size() > 1) return core::unexpected(failure(ShowAppError::missingApp));
        const auto lookup = [&]() -> std::optional<std::string> {
            return request.lookupBundle ? request.lookupBundle(*request.name) : std::nullopt;
        };
        if (candidates.empty()) {
            bundleId = lookup();
        } else {
            app = candidates.front();
            bundleId = app->bundleIdentifier ? app->bundleIdentifier : lookup();
        }
    }
    target->bundleId_ = std::move(bundleId);
    target->app_ = app;
    target->installedURL_ = request.installedURL;
    target->canReopen_ = request.canLaunch;
    if (!request.canLaunch) {
        if (!app) return core::unexpected(failure(ShowAppError::missingApp));
        target->focus_.activateForShow(*app);
        return target;
    }
    if (app && target->hasVisibleWindow(app->pid)) {
        target->focus_.activateForShow(*app);
        return target;
    }
    if (auto opened = target->reopenBundle(); !opened) return core::unexpected(opened.error());
    return target;
}

// ---- reopening and retrying ----

ShowResult<void> ShowAppTarget::reopenBundle() {
    if (!bundleId_) return core::unexpected(failure(ShowAppError::missingApp));
    const auto entry = platform_.entries.entry(*bundleId_);
    std::optional<std::filesystem::path> location;
    if (app_ && app_->bundleURL) location = app_->bundleURL;
    else if (installedURL_) location = installedURL_;
    else if (entry) location = entry->path;
    if (!location) return core::unexpected(failure(ShowAppError::missingApp));
    // The entry at that location must be exactly this application's.
    if (!entry || !samePath(entry->path, *location)) return core::unexpected(failure(ShowAppError::missingApp));
    if (openRequested_) return {};
    openRequested_ = true;
    auto launched = platform_.entries.launch(*bundleId_);
    // The launcher's answer is taken as a queued call on the main thread.
    std::weak_ptr<ShowAppTarget> weak = weak_from_this();
    platform_.scheduler.post([weak, launched = std::move(launched), entry = *entry]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        if (!launched) {
            self->openError_ = ShowFailure::caller(launched.error());
            return;
        }
        std::optional<platform::RunningApplication> opened;
        if (const auto pid = *launched) {
            // The started process, before it shows any window.
            opened = self->platform_.applications.application(*pid);
            if (!opened) {
                opened = platform::RunningApplication{*pid, entry.name.empty() ? std::nullopt
                                                                               : std::optional<std::string>(entry.name),
                                                      entry.id, entry.path, platform::ActivationPolicy::regular};
            }
        } else {
            // Started through D-Bus: the application is the one showing windows, once it does.
            for (auto& app : self->platform_.applications.runningApplications()) {
                if (app.bundleIdentifier == self->bundleId_ && app.activationPolicy == platform::ActivationPolicy::regular) {
                    opened = std::move(app);
                    break;
                }
            }
            if (!opened) return;
        }
        const bool sameBundle = opened->bundleIdentifier == self->bundleId_;
        if (sameBundle && (!self->requestedWindow_ || (self->app_ && self->app_->pid == opened->pid))) {
            self->app_ = std::move(opened);
        } else {
            self->openError_ = failure(ShowAppError::missingApp);
        }
    });
    return {};
}

std::optional<std::uint32_t> ShowAppTarget::minimizedWindow(std::int32_t pid) {
    const core::Clock& clock = platform_.scheduler.clock();
    const std::int64_t start = clock.uptimeMillis();
    const auto elements = platform_.elements.windowsOf(pid);
    if (!elements) return std::nullopt;
    for (const auto& element : *elements) {
        if (clock.uptimeMillis() - start >= kMinimizedSearchBudget.count()) break;
        if (!element.minimized || isHelper(element.title)) continue;
        if (const auto number = platform::windowNumber(element)) return number;
    }
    return std::nullopt;
}

std::vector<std::uint32_t> ShowAppTarget::preferredWindows(std::int32_t pid) {
    std::vector<std::uint32_t> result;
    for (const auto& element : {platform_.elements.focusedWindowOf(pid), platform_.elements.mainWindowOf(pid)}) {
        if (!element) continue;
        if (const auto number = platform::windowNumber(*element)) result.push_back(*number);
    }
    return result;
}

std::optional<std::uint32_t> ShowAppTarget::appWindowToRaise(std::int32_t pid) {
    for (const auto& w : eligibleWindows(true)) {
        if (w.pid == pid && !w.isHelper) return w.windowID;
    }
    if (const auto minimized = minimizedWindow(pid)) return minimized;
    std::set<std::uint32_t> offscreen;
    for (const auto& w : eligibleWindows(false)) {
        if (w.pid == pid && !w.isHelper) offscreen.insert(w.windowID);
    }
    if (offscreen.size() == 1) return *offscreen.begin();
    if (offscreen.size() > 1) {
        for (const auto number : preferredWindows(pid)) {
            if (offscreen.count(number) != 0) return number;
        }
    }
    return std::nullopt;
}

ShowResult<void> ShowAppTarget::retry(int attempt) {
    if (!isAlive()) return {};
    if (!requestedWindow_) requestedWindow_ = appWindowToRaise(app_->pid);
    if (requestedWindow_) {
        if (auto raised = focus_.raiseForShow(*requestedWindow_, *app_, attempt, expectedWindowTitle_); !raised)
            return core::unexpected(failure(raised.error()));
    }
    if (!canReopen_) return {};
    const auto front = platform_.applications.frontmostApplication();
    if (front && front->pid == app_->pid && hasVisibleWindow(app_->pid)) return {};
    return reopenBundle();
}

// ---- observing ----

std::optional<ShowAppWindow> ShowAppTarget::currentWindow(WindowRequirement requirement) {
    if (!isAlive()) return std::nullopt;
    if (app_->bundleIdentifier != bundleId_) return std::nullopt;
    const std::int32_t pid = app_->pid;
    const auto frontPid = [&]() -> std::optional<std::int32_t> {
        const auto front = platform_.applications.frontmostApplication();
        return front ? std::optional(front->pid) : std::nullopt;
    };
    const auto front = frontPid();

    if (requirement == WindowRequirement::frontmost) {
        if (front != pid) return std::nullopt;
        if (requestedWindow_ && expectedWindowTitle_ &&
            focus_.ownerForShow(*requestedWindow_, expectedWindowTitle_) != pid)
            return std::nullopt;
        const auto windows = eligibleWindows(true);
        if (frontPid() != pid) return std::nullopt;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const auto& candidate = windows[i];
            if (candidate.pid != pid || candidate.isHelper) continue;
            if (requestedWindow_ && candidate.windowID != *requestedWindow_) continue;
            ScreenRect displayBounds;
            for (const auto& d : platform_.displays.displays()) {
                if (d.id == candidate.displayID) displayBounds = rectOf(d);
            }
            const ScreenRect visible = intersection(candidate.bounds, displayBounds);
            if (isEmpty(visible)) continue;
            bool rejected = false;
            for (std::size_t j = 0; j < i && !rejected; ++j) {
                const auto& above = windows[j];
                if (intersects(above.bounds, visible)) rejected = true;
                if (requestedWindow_ && above.pid == pid && !above.isHelper && above.displayID == candidate.displayID)
                    rejected = true;
            }
            if (!rejected) return candidate;
        }
        return std::nullopt;
    }

    if (requestedWindow_ && focus_.ownerForShow(*requestedWindow_, expectedWindowTitle_) != pid) return std::nullopt;
    std::vector<ShowAppWindow> candidates;
    for (const auto& w : eligibleWindows(true)) {
        if (w.pid == pid && !w.isHelper) candidates.push_back(w);
    }
    std::optional<ShowAppWindow> chosen;
    if (hasExplicitSelection_) {
        for (const auto& w : candidates) {
            if (requestedWindow_ && w.windowID == *requestedWindow_) chosen = w;
        }
        return chosen;
    }
    if (front == pid) {
        if (!candidates.empty()) chosen = candidates.front();
    } else if (candidates.size() == 1) {
        chosen = candidates.front();
    }
    if (chosen && requestedWindow_ && chosen->windowID != *requestedWindow_) return std::nullopt;
    return chosen;
}

// ---- waiting ----

QCoro::Task<ShowResult<ShowAppWindow>> ShowAppTarget::waitForWindow(core::Scheduler& scheduler, int timeoutMs,
                                                                     int settleMs, Observe observe, Retry retry,
                                                                     std::shared_ptr<core::Cancellation> cancellation) {
    const core::Clock& clock = scheduler.clock();
    const std::int64_t timeout = std::clamp(timeoutMs, 0, kMaxTimeoutMs);
    const std::int64_t settle = std::clamp(settleMs, 0, kMaxSettleMs);
    const std::int64_t start = clock.uptimeMillis();
    const std::int64_t deadline = start + timeout;
    const std::int64_t retryAt[] = {start + kFirstRetry.count(), start + kSecondRetry.count()};
    int nextRetry = 1;
    std::optional<ShowAppWindow> candidate;
    std::int64_t stableSince = start;
    for (;;) {
        if (cancellation && cancellation->isCancelled()) co_return core::unexpected(ShowFailure::cancelledTask());
        auto observed = observe();
        if (!observed) co_return core::unexpected(observed.error());
        const std::int64_t now = clock.uptimeMillis();
        if (!*observed) {
            candidate.reset();
        } else if (candidate != *observed) {
            candidate = *observed;
            stableSince = now;
        }
        if (*observed && now - stableSince >= settle) co_return **observed;
        if (now >= deadline) co_return core::unexpected(failure(ShowAppError::notVisible));
        if (!*observed && nextRetry <= 2 && now >= retryAt[nextRetry - 1]) {
            const int attempt = nextRetry++;
            if (retry) {
                if (auto retried = retry(attempt); !retried) co_return core::unexpected(retried.error());
            }
        }
        const std::int64_t wake = std::min(now + kObservationInterval.count(), deadline);
        co_await core::delay(scheduler, std::chrono::milliseconds(wake - now));
    }
}

QCoro::Task<ShowResult<ShowAppWindow>> ShowAppTarget::waitForWindow(int timeoutMs, int settleMs,
                                                                     WindowRequirement requirement, Validate validate,
                                                                     std::shared_ptr<core::Cancellation> cancellation) {
    const auto self = shared_from_this();
    Observe observe = [self, requirement, validate]() -> ShowResult<std::optional<ShowAppWindow>> {
        if (validate) {
            if (auto valid = validate(); !valid) return core::unexpected(valid.error());
        }
        if (self->openError_) return core::unexpected(*self->openError_);
        return self->currentWindow(requirement);
    };
    Retry retry = [self](int attempt) { return self->retry(attempt); };
    auto result = co_await waitForWindow(platform_.scheduler, timeoutMs, settleMs, std::move(observe), std::move(retry),
                                         std::move(cancellation));
    if (result || !result.error().is(ShowAppError::notVisible)) co_return result;
    if (requirement == WindowRequirement::frontmost) {
        const auto front = platform_.applications.frontmostApplication();
        bool visible = false;
        for (const auto& w : eligibleWindows(true)) {
            if (app_ && w.pid == app_->pid && !w.isHelper && (!requestedWindow_ || w.windowID == *requestedWindow_))
                visible = true;
        }
        core::log("ShowApp", "Focus timeout target pid=" + std::to_string(app_ ? app_->pid : 0) + " actual pid=" +
                                 std::to_string(front ? front->pid : 0) + " window=" +
                                 std::to_string(requestedWindow_.value_or(0)) + " visible=" + (visible ? "true" : "false"));
        co_return core::unexpected(failure(ShowAppError::notVisible));
    }
    if (hasExplicitSelection_ && requestedWindow_) {
        const auto owner = focus_.ownerForShow(*requestedWindow_, expectedWindowTitle_);
        const std::optional<std::int32_t> appPid = app_ ? std::optional(app_->pid) : std::nullopt;
        if (owner != appPid) co_return core::unexpected(failure(ShowAppError::missingWindow));
    }
    co_return core::unexpected(failure(ShowAppError::windowNotCapturable));
}

QCoro::Task<ShowResult<void>> ShowAppTarget::followLiveWindow(ShowAppWindow window, Observe observe, Follow follow) {
    auto before = observe();
    if (!before) co_return core::unexpected(before.error());
    if (*before != window) co_return core::unexpected(failure(ShowAppError::displayChanged));
    if (follow) {
        auto followed = co_await follow(window.displayID);
        if (!followed) co_return core::unexpected(followed.error());
    }
    auto after = observe();
    if (!after) co_return core::unexpected(after.error());
    if (*after != window) co_return core::unexpected(failure(ShowAppError::displayChanged));
    co_return ShowResult<void>{};
}

// ---- type-level questions ----

std::optional<ShowAppWindow> ShowAppTarget::observedFrontWindow(const DesktopPlatform& platform,
                                                                const std::string& bundleId, HelperTitle isHelperTitle) {
    const auto front = platform.applications.frontmostApplication();
    if (!front || !front->bundleIdentifier || *front->bundleIdentifier != bundleId) return std::nullopt;
    ShowAppTarget target(platform);
    target.bundleId_ = bundleId;
    target.app_ = front;
    target.isHelperTitle_ = std::move(isHelperTitle);
    return target.currentWindow(WindowRequirement::frontmost);
}

bool ShowAppTarget::isBackgroundApp(const DesktopPlatform& platform, const std::string& bundleId,
                                    const std::optional<std::filesystem::path>& installedURL) {
    for (const auto& app : platform.applications.runningApplications()) {
        if (app.bundleIdentifier != bundleId || platform.applications.isTerminated(app.pid)) continue;
        return app.activationPolicy != platform::ActivationPolicy::regular;
    }
    if (!installedURL) return false;
    return entryIsHidden(*installedURL);
}

}  // namespace vantorel::desktop
