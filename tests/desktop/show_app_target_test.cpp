// The show-app target on an in-memory window manager and virtual time: starting a show, the
// waiting loop and its retries, the window chosen under each requirement, verified captures and
// following the live window.

#include <gtest/gtest.h>

#include "core/log.h"
#include "desktop/fake_desktop.h"
#include "desktop/show_app_target.h"
#include "desktop/window_service.h"
#include "support/temp_home.h"

namespace vantorel::desktop {
namespace {

using protocol::ShowAppError;
using protocol::ShowAppWindow;
using testing::FakeDesktop;
using testing::runTask;
using Requirement = ShowAppTarget::WindowRequirement;

ShowAppTarget::HelperTitle helperTitles() {
    return [](std::string_view title) { return WindowService::isDummyWindow(title); };
}

class ShowApp : public ::testing::Test {
protected:
    ShowResult<std::shared_ptr<ShowAppTarget>> begin(ShowAppTarget::Request request) {
        if (!request.isHelperTitle) request.isHelperTitle = helperTitles();
        return ShowAppTarget::begin(d.platform, std::move(request));
    }
    std::int64_t now() const { return d.clock.uptimeMillis(); }

    FakeDesktop d;
};

TEST_F(ShowApp, TheWaitIsCappedAt15SecondsAndRetriesTwice) {
    std::vector<std::int64_t> retries;
    const std::int64_t start = now();
    auto result = runTask(d.scheduler,
                          ShowAppTarget::waitForWindow(
                              d.scheduler, 20'000, 150, [] { return ShowResult<std::optional<ShowAppWindow>>(std::nullopt); },
                              [&](int attempt) {
                                  retries.push_back(now() - start);
                                  EXPECT_EQ(attempt, static_cast<int>(retries.size()));
                                  return ShowResult<void>{};
                              }),
                          std::chrono::seconds(30));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().is(ShowAppError::notVisible));
    EXPECT_EQ(now() - start, 15'000);
    ASSERT_EQ(retries.size(), 2u) << "never a third retry";
    EXPECT_EQ(retries[0], 500);
    EXPECT_EQ(retries[1], 1500);
}

TEST_F(ShowApp, AWindowMustStayTheSameForTheSettleTime) {
    const ShowAppWindow w{10, 100, 1, {0, 0, 400, 300}, false};
    int round = 0;
    const std::int64_t start = now();
    // Seen, gone, seen again from 300 ms on: settled 250 ms later.
    auto result = runTask(d.scheduler, ShowAppTarget::waitForWindow(
                                           d.scheduler, 5'000, 250,
                                           [&]() -> ShowResult<std::optional<ShowAppWindow>> {
                                               ++round;
                                               if (round == 2 || round == 3) return std::optional<ShowAppWindow>{};
                                               return std::optional(w);
                                           },
                                           {}));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, w);
    EXPECT_EQ(now() - start, 600);

    // A window that keeps moving never settles.
    double x = 0;
    auto moving = runTask(d.scheduler, ShowAppTarget::waitForWindow(
                                           d.scheduler, 1'000, 150,
                                           [&]() -> ShowResult<std::optional<ShowAppWindow>> {
                                               x += 1;
                                               return std::optional(ShowAppWindow{10, 100, 1, {x, 0, 400, 300}, false});
                                           },
                                           {}));
    ASSERT_TRUE(moving);
    EXPECT_TRUE(moving->error().is(ShowAppError::notVisible));
    // Settle time 0 and a negative timeout: the first window observed.
    auto first = runTask(d.scheduler, ShowAppTarget::waitForWindow(
                                          d.scheduler, -5, 0, [&] { return ShowResult<std::optional<ShowAppWindow>>(w); }, {}));
    ASSERT_TRUE(first && *first);
}

TEST_F(ShowApp, StartingRefusesAmbiguousAndMissingTargets) {
    d.window(10, 100, "NotesA", "a");
    d.window(20, 200, "NotesB", "b");
    d.entry("org.example.NotesA.desktop", "Notes", "NotesA");
    d.entry("org.example.NotesB.desktop", "Notes", "NotesB");
    const auto notes = begin({.name = "notes"});
    ASSERT_FALSE(notes);
    EXPECT_TRUE(notes.error().is(ShowAppError::missingApp));
    EXPECT_EQ(notes.error().description(), "The selected application is unavailable.");

    for (const char* id : {"0", "abc", "-1", "99"}) {
        const auto r = begin({.windowId = id});
        ASSERT_FALSE(r) << id;
        EXPECT_TRUE(r.error().is(ShowAppError::missingWindow)) << id;
    }
    EXPECT_TRUE(begin({.expectedWindowTitle = "a"}).error().is(ShowAppError::missingWindow));
    EXPECT_TRUE(begin({.bundleId = "org.example.Gone.desktop"}).error().is(ShowAppError::missingApp));
    EXPECT_TRUE(begin({.bundleId = "org.example.NotesB.desktop", .windowId = "10"}).error().is(ShowAppError::missingWindow));
    EXPECT_TRUE(begin({.name = "Elsewhere", .windowId = "10"}).error().is(ShowAppError::missingWindow));
    ASSERT_TRUE(begin({.name = "10", .windowId = "10"})) << "a name equal to the window id skips the name check";
    ASSERT_TRUE(begin({.bundleId = "org.example.NotesA.desktop", .windowId = "10", .expectedWindowTitle = "a"}));
}

TEST_F(ShowApp, VerifiedCaptureRetriesAnEmptyCaptureOnce) {
    const ShowAppWindow w{10, 100, 1, {0, 0, 400, 300}, false};
    ShowAppTarget::Observe same = [&] { return ShowResult<std::optional<ShowAppWindow>>(w); };
    int calls = 0;
    const std::int64_t start = now();
    ShowAppTarget::Capture<std::string> nilThenImage = [&](ShowAppWindow) -> QCoro::Task<std::optional<std::string>> {
        ++calls;
        co_return calls == 1 ? std::nullopt : std::optional<std::string>("image");
    };
    auto image = runTask(d.scheduler, ShowAppTarget::captureVerified<std::string>(d.scheduler, w, same, nilThenImage));
    ASSERT_TRUE(image && *image);
    EXPECT_EQ(**image, "image");
    EXPECT_EQ(now() - start, 500);

    ShowAppTarget::Capture<std::string> never = [](ShowAppWindow) -> QCoro::Task<std::optional<std::string>> {
        co_return std::nullopt;
    };
    auto failed = runTask(d.scheduler, ShowAppTarget::captureVerified<std::string>(d.scheduler, w, same, never));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error().description(), "Screenshot capture failed after two attempts.");

    ShowAppWindow moved = w;
    moved.bounds.x = 5;
    calls = 0;
    auto changed = runTask(d.scheduler, ShowAppTarget::captureVerified<std::string>(
                                            d.scheduler, w, [&] { return ShowResult<std::optional<ShowAppWindow>>(moved); },
                                            nilThenImage));
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->error().is(ShowAppError::displayChanged));
    EXPECT_EQ(calls, 0) << "nothing is captured";

    auto cancellation = std::make_shared<core::Cancellation>();
    cancellation->cancel();
    auto cancelled =
        runTask(d.scheduler, ShowAppTarget::captureVerified<std::string>(d.scheduler, w, same, nilThenImage, cancellation));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->error().kind, ShowFailure::Kind::cancelled);
}

TEST_F(ShowApp, FollowingTheLiveWindowChecksItBeforeAndAfter) {
    const ShowAppWindow w{10, 100, 7, {0, 0, 400, 300}, false};
    std::optional<ShowAppWindow> observed = w;
    std::vector<std::uint32_t> followed;
    ShowAppTarget::Observe observe = [&] { return ShowResult<std::optional<ShowAppWindow>>(observed); };
    ShowAppTarget::Follow follow = [&](std::uint32_t display) -> QCoro::Task<ShowResult<void>> {
        followed.push_back(display);
        observed->bounds.width = 401;  // resized while the stream moved
        co_return ShowResult<void>{};
    };
    auto result = runTask(d.scheduler, ShowAppTarget::followLiveWindow(w, observe, follow));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error().is(ShowAppError::displayChanged));
    EXPECT_EQ(followed, std::vector<std::uint32_t>{7});
}

TEST_F(ShowApp, FrontmostRequirementWantsTheRequestedWindowInFrontOfItsSiblings) {
    d.displays.attach("DP-2");
    d.window(11, 100, "Editor", "requested", {100, 100, 300, 200});
    d.window(12, 100, "Editor", "sibling, not overlapping", {900, 100, 300, 200});
    d.windows.active = 12;
    auto target = begin({.windowId = "11"});
    ASSERT_TRUE(target);
    // The raise brought 11 forward: it is the front window now.
    EXPECT_EQ((*target)->currentWindow(Requirement::frontmost)->windowID, 11u);
    d.windows.requestRaise(12);
    d.windows.active = 12;
    EXPECT_FALSE((*target)->currentWindow(Requirement::frontmost)) << "a sibling in front on the same display";
    EXPECT_EQ((*target)->currentWindow(Requirement::capturable)->windowID, 11u);
}

TEST_F(ShowApp, CapturableWithoutSelectionNeedsOneWindowWhenNotFrontmost) {
    d.window(10, 100, "Editor", "one", {100, 100, 300, 200});
    d.window(11, 100, "Editor", "two", {600, 100, 300, 200});
    d.window(20, 200, "Notes", "front");
    d.windows.active = 20;
    auto target = begin({.name = "Editor"});
    ASSERT_TRUE(target);
    d.windows.active = 20;  // someone else stays in front
    EXPECT_FALSE((*target)->currentWindow(Requirement::capturable));
    d.windows.remove(11);
    EXPECT_EQ((*target)->currentWindow(Requirement::capturable)->windowID, 10u);
}

TEST_F(ShowApp, AMinimisedOnlyWindowIsFoundByTheFirstRetryAndRestored) {
    auto& only = d.window(10, 100, "Editor", "only window");
    only.hidden = true;
    only.viewable = false;
    d.window(20, 200, "Notes", "front");
    d.windows.active = 20;
    int activations = 0;
    // The window manager ignores the first activation (the application's), then follows.
    d.windows.follows = [&](const platform::ClientWindow&) { return ++activations > 1; };
    auto target = begin({.name = "Editor"});
    ASSERT_TRUE(target);
    EXPECT_FALSE((*target)->requestedWindow());
    auto shown = runTask(d.scheduler, (*target)->waitForWindow(6'000, 150, Requirement::frontmost, {}));
    ASSERT_TRUE(shown && *shown) << (shown ? shown->error().description() : "unfinished");
    EXPECT_EQ((*shown)->windowID, 10u);
    EXPECT_EQ((*target)->requestedWindow(), 10u);
    EXPECT_FALSE(d.windows.find(10)->hidden);
}

TEST_F(ShowApp, ALaunchedApplicationIsOpenedOnceAndShown) {
    d.entry("org.example.Editor.desktop", "Editor", "Editor");
    d.entries.onLaunch = [&](const std::string&) -> core::Expected<std::optional<std::int32_t>, std::string> {
        d.window(10, 555, "Editor", "fresh window");
        return std::optional<std::int32_t>(555);
    };
    auto target = begin({.bundleId = "org.example.Editor.desktop", .canLaunch = true});
    ASSERT_TRUE(target);
    EXPECT_TRUE((*target)->openRequested());
    auto shown = runTask(d.scheduler, (*target)->waitForWindow(6'000, 150, Requirement::frontmost, {}));
    ASSERT_TRUE(shown && *shown) << (shown ? shown->error().description() : "unfinished");
    EXPECT_EQ((*shown)->pid, 555);
    EXPECT_EQ(d.entries.launched.size(), 1u);

    // A launcher that fails ends the wait with its own error.
    FakeDesktop other;
    other.entry("org.example.Broken.desktop", "Broken", "Broken");
    other.entries.onLaunch = [](const std::string&) -> core::Expected<std::optional<std::int32_t>, std::string> {
        return core::unexpected(std::string("Failed to execute child process"));
    };
    auto broken = ShowAppTarget::begin(other.platform, {.bundleId = "org.example.Broken.desktop", .canLaunch = true});
    ASSERT_TRUE(broken);
    auto failed = runTask(other.scheduler, (*broken)->waitForWindow(6'000, 150, Requirement::capturable, {}));
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error().kind, ShowFailure::Kind::caller);
    EXPECT_EQ(failed->error().description(), "Failed to execute child process");
}

TEST_F(ShowApp, TimeoutsSayWhatWasMissing) {
    d.window(10, 100, "Editor", "behind", {0, 0, 400, 300});
    d.window(20, 200, "Notes", "front", {0, 0, 800, 600});
    d.windows.active = 20;
    d.windows.follows = [](const platform::ClientWindow& w) { return w.pid == 200; };
    auto target = begin({.windowId = "10"});
    ASSERT_TRUE(target);
    core::LogCapture logs;
    auto front = runTask(d.scheduler, (*target)->waitForWindow(1'000, 150, Requirement::frontmost, {}));
    ASSERT_TRUE(front);
    EXPECT_TRUE(front->error().is(ShowAppError::notVisible));
    EXPECT_TRUE(logs.contains("[ShowApp] Focus timeout target pid=100 actual pid=200 window=10 visible=true"));
    d.windows.find(10)->viewable = false;
    auto capture = runTask(d.scheduler, (*target)->waitForWindow(1'000, 150, Requirement::capturable, {}));
    EXPECT_TRUE(capture->error().is(ShowAppError::windowNotCapturable));
    d.windows.remove(10);
    auto gone = runTask(d.scheduler, (*target)->waitForWindow(1'000, 150, Requirement::capturable, {}));
    EXPECT_TRUE(gone->error().is(ShowAppError::missingWindow));
}

TEST_F(ShowApp, BackgroundApplications) {
    auto& tray = d.window(10, 100, "Tray", "tray");
    tray.skipTaskbar = true;
    d.entry("org.example.Tray.desktop", "Tray", "Tray");
    EXPECT_TRUE(ShowAppTarget::isBackgroundApp(d.platform, "org.example.Tray.desktop", std::nullopt));
    vantorel::testing::TempDir dir;
    const auto hidden = dir.path() / "hidden.desktop";
    vantorel::testing::writeText(hidden, "[Desktop Entry]\nName=H\nNoDisplay=true\n[Other]\nNoDisplay=false\n");
    const auto shown = dir.path() / "shown.desktop";
    vantorel::testing::writeText(shown, "[Desktop Entry]\nName=S\n[Desktop Action x]\nNoDisplay=true\n");
    EXPECT_TRUE(ShowAppTarget::isBackgroundApp(d.platform, "org.example.H.desktop", hidden));
    EXPECT_FALSE(ShowAppTarget::isBackgroundApp(d.platform, "org.example.S.desktop", shown));
    EXPECT_FALSE(ShowAppTarget::isBackgroundApp(d.platform, "org.example.S.desktop", std::nullopt));
}

}  // namespace
}  // namespace vantorel::desktop
