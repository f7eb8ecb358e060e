#pragma once
// One request to show an application or one of its windows: it resolves the application and the
// window, raises or opens it, retries with more forceful focus steps, decides at each moment
// which window is the one to show, and checks that the window did not change around a capture or
// a move of the live stream. Errors are ShowAppError cases with their user-facing texts, the
// cancellation of the waiting task, or the caller's own errors passed through unchanged.
// Main thread; waits are scheduler waits.

#include <QCoroTask>
#include <any>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/clock.h"
#include "core/expected.h"
#include "core/scheduler.h"
#include "desktop/desktop_platform.h"
#include "desktop/focus_service.h"
#include "platform/running_applications.h"
#include "protocol/show_app.h"

namespace vantorel::desktop {

// Why a show ended without a window.
struct ShowFailure {
    enum class Kind : std::uint8_t { show, cancelled, caller };
    Kind kind = Kind::show;
    protocol::ShowAppError error = protocol::ShowAppError::missingApp;  // kind show
    std::string message;  // kind caller: the text its reply carries
    std::any cause;       // kind caller: the caller's own error value

    static ShowFailure of(protocol::ShowAppError error) { return {Kind::show, error, {}, {}}; }
    static ShowFailure cancelledTask() { return {Kind::cancelled, protocol::ShowAppError::missingApp, "cancelled", {}}; }
    static ShowFailure caller(std::string message, std::any cause = {}) {
        return {Kind::caller, protocol::ShowAppError::missingApp, std::move(message), std::move(cause)};
    }
    bool is(protocol::ShowAppError e) const { return kind == Kind::show && error == e; }
    // The show error's text, "cancelled", or the caller's message.
    std::string description() const;
};

template <typename T>
using ShowResult = core::Expected<T, ShowFailure>;

class ShowAppTarget : public std::enable_shared_from_this<ShowAppTarget> {
public:
    enum class WindowRequirement : std::uint8_t {
        frontmost,   // the application is frontmost and the window is its front, unobstructed window
        capturable,  // the window is on screen and can be captured
    };

    static constexpr int kMaxTimeoutMs = 15'000;
    static constexpr int kMaxSettleMs = 2'000;
    static constexpr std::chrono::milliseconds kObservationInterval{100};
    static constexpr std::chrono::milliseconds kFirstRetry{500};
    static constexpr std::chrono::milliseconds kSecondRetry{1500};
    static constexpr std::chrono::milliseconds kSecondCapturePause{500};
    static constexpr std::chrono::milliseconds kMinimizedSearchBudget{500};
    static constexpr double kMinimumSide = 50.0;

    using LookupBundle = std::function<std::optional<std::string>(const std::string& name)>;
    using HelperTitle = std::function<bool(std::string_view title)>;
    using Observe = std::function<ShowResult<std::optional<protocol::ShowAppWindow>>()>;
    using Retry = std::function<ShowResult<void>(int attempt)>;
    using Validate = std::function<ShowResult<void>()>;
    using Follow = std::function<QCoro::Task<ShowResult<void>>(std::uint32_t displayID)>;
    template <typename R>
    using Capture = std::function<QCoro::Task<std::optional<R>>(protocol::ShowAppWindow window)>;

    struct Request {
        std::optional<std::string> bundleId = {};
        std::optional<std::string> name = {};
        std::optional<std::string> windowId = {};  // the window number as decimal text
        std::optional<std::string> expectedWindowTitle = {};
        std::optional<std::filesystem::path> installedURL = {};
        bool canLaunch = false;
        LookupBundle lookupBundle = {};  // unset: finds nothing
        HelperTitle isHelperTitle = {};  // unset: no title is a helper's
    };

    // Resolves the application (and window), raises it or opens it.
    static ShowResult<std::shared_ptr<ShowAppTarget>> begin(const DesktopPlatform& platform, Request request);

    std::optional<protocol::ShowAppWindow> currentWindow(WindowRequirement requirement);
    // Waits until the current window under the requirement stays the same for the settle time.
    QCoro::Task<ShowResult<protocol::ShowAppWindow>> waitForWindow(int timeoutMs, int settleMs,
                                                                   WindowRequirement requirement, Validate validate,
                                                                   std::shared_ptr<core::Cancellation> cancellation = {});

    // The waiting loop: observes every 100 ms until one window was observed for the settle time;
    // while nothing is observed, retry 1 may run from 0.5 s and retry 2 from 1.5 s.
    static QCoro::Task<ShowResult<protocol::ShowAppWindow>> waitForWindow(
        core::Scheduler& scheduler, int timeoutMs, int settleMs, Observe observe, Retry retry,
        std::shared_ptr<core::Cancellation> cancellation = {});

    // Observes, captures, observes again; an empty capture is tried once more after 500 ms.
    template <typename R>
    static QCoro::Task<ShowResult<R>> captureVerified(core::Scheduler& scheduler, protocol::ShowAppWindow window,
                                                      Observe observe, Capture<R> capture,
                                                      std::shared_ptr<core::Cancellation> cancellation = {});

    // Observes, runs the follow step with the window's display, observes again.
    static QCoro::Task<ShowResult<void>> followLiveWindow(protocol::ShowAppWindow window, Observe observe,
                                                          Follow follow);

    // The front window of the frontmost application when it has this bundle identifier.
    static std::optional<protocol::ShowAppWindow> observedFrontWindow(const DesktopPlatform& platform,
                                                                      const std::string& bundleId,
                                                                      HelperTitle isHelperTitle);
    // An application that shows no task-bar windows, or whose entry is NoDisplay or Hidden.
    static bool isBackgroundApp(const DesktopPlatform& platform, const std::string& bundleId,
                                const std::optional<std::filesystem::path>& installedURL);

    const std::optional<std::string>& bundleId() const { return bundleId_; }
    const std::optional<platform::RunningApplication>& app() const { return app_; }
    std::optional<std::uint32_t> requestedWindow() const { return requestedWindow_; }
    bool openRequested() const { return openRequested_; }
    const std::optional<ShowFailure>& openError() const { return openError_; }

    // Public for std::make_shared; use begin().
    explicit ShowAppTarget(const DesktopPlatform& platform);

private:
    // The eligible windows, top first: on-screen ones, or only the off-screen ones.
    std::vector<protocol::ShowAppWindow> eligibleWindows(bool onScreen);
    std::optional<std::uint32_t> display(const protocol::ScreenRect& rect, protocol::ScreenRect* bounds = nullptr);
    bool hasVisibleWindow(std::int32_t pid);
    ShowResult<void> reopenBundle();
    ShowResult<void> retry(int attempt);
    std::optional<std::uint32_t> appWindowToRaise(std::int32_t pid);
    std::optional<std::uint32_t> minimizedWindow(std::int32_t pid);
    std::vector<std::uint32_t> preferredWindows(std::int32_t pid);
    bool isHelper(std::string_view title) const { return isHelperTitle_ && isHelperTitle_(title); }
    bool isAlive() const;

    DesktopPlatform platform_;
    FocusService focus_;
    std::optional<std::string> bundleId_;
    bool hasExplicitSelection_ = false;
    std::optional<std::uint32_t> requestedWindow_;
    std::optional<std::string> expectedWindowTitle_;
    std::optional<platform::RunningApplication> app_;
    std::optional<ShowFailure> openError_;
    bool openRequested_ = false;
    std::optional<std::filesystem::path> installedURL_;
    bool canReopen_ = false;
    HelperTitle isHelperTitle_;
};

template <typename R>
QCoro::Task<ShowResult<R>> ShowAppTarget::captureVerified(core::Scheduler& scheduler, protocol::ShowAppWindow window,
                                                          Observe observe, Capture<R> capture,
                                                          std::shared_ptr<core::Cancellation> cancellation) {
    for (int attempt = 1;; ++attempt) {
        if (cancellation && cancellation->isCancelled()) co_return core::unexpected(ShowFailure::cancelledTask());
        auto before = observe();
        if (!before) co_return core::unexpected(before.error());
        if (*before != window) co_return core::unexpected(ShowFailure::of(protocol::ShowAppError::displayChanged));
        std::optional<R> result = co_await capture(window);
        if (cancellation && cancellation->isCancelled()) co_return core::unexpected(ShowFailure::cancelledTask());
        auto after = observe();
        if (!after) co_return core::unexpected(after.error());
        if (*after != window) co_return core::unexpected(ShowFailure::of(protocol::ShowAppError::displayChanged));
        if (result) co_return std::move(*result);
        if (attempt == 2) co_return core::unexpected(ShowFailure::of(protocol::ShowAppError::captureFailed));
        co_await core::delay(scheduler, kSecondCapturePause);
    }
}

}  // namespace vantorel::desktop
