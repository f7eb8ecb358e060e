// The focus ladder on an in-memory window manager and virtual time: the route that ends it, the
// failures, a ladder that raised nothing, desktops, and the accessibility matching.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "desktop/fake_desktop.h"
#include "desktop/focus_service.h"

namespace vantorel::desktop {
namespace {

using platform::FakeWindowSystem;
using testing::FakeDesktop;
using testing::runTask;

class Focus : public ::testing::Test {
protected:
    FocusResult focus(const std::string& id) {
        auto result = runTask(d.scheduler, service.focusWindow(id));
        EXPECT_TRUE(result) << "the ladder did not finish";
        return result.value_or(FocusResult{});
    }
    static bool routeIs(const FocusResult& r, const std::string& route) {
        // "<route> <digits>ms"
        const std::string& d = r.detail;
        if (!d.starts_with(route + " ") || !d.ends_with("ms")) return false;
        const std::string digits = d.substr(route.size() + 1, d.size() - route.size() - 3);
        return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
    }

    FakeDesktop d;
    FocusService service{d.platform};
};

TEST_F(Focus, AWindowOfThisDesktopIsRaisedAndActive) {
    d.window(10, 100, "Editor", "main.cpp");
    d.window(20, 200, "Notes", "today");
    d.windows.active = 20;
    const auto result = focus("10");
    EXPECT_TRUE(result.success) << result.detail;
    EXPECT_TRUE(routeIs(result, "same-Space/CGS")) << result.detail;
    EXPECT_EQ(d.windows.active, 10u);
    EXPECT_EQ(d.windows.windows.front().number, 10u);
}

TEST_F(Focus, UnknownWindowsAndOwners) {
    const auto missing = focus("pid-abc");
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.detail, "Window not found: pid-abc");
    EXPECT_EQ(focus("4242").detail, "Window not found: 4242");
    // pid-N names an application directly; one that owns no window is no application.
    EXPECT_EQ(focus("pid-555").detail, "No app for PID 555");
}

TEST_F(Focus, APidIdentifierRaisesTheApplicationsFirstWindow) {
    d.window(11, 4242, "Editor", "second");
    d.window(10, 4242, "Editor", "first");
    d.window(20, 200, "Notes", "today");
    const auto result = focus("pid-4242");
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(routeIs(result, "same-Space/AX-pre")) << result.detail;
    EXPECT_EQ(d.windows.active, 10u) << "the first element, front first";
    EXPECT_TRUE(std::none_of(d.windows.requests.begin(), d.windows.requests.end(),
                             [](const auto& r) { return r.kind == FakeWindowSystem::Request::Kind::raise; }));
}

TEST_F(Focus, ALadderThatRaisedNothingIsNoSuccess) {
    d.window(10, 100, "Loose", "no desktop entry");
    d.window(20, 200, "Notes", "today");
    d.windows.active = 20;
    d.windows.follows = [](const platform::ClientWindow& w) { return w.pid != 100; };
    core::LogCapture logs;
    const auto result = focus("10");
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(routeIs(result, "same-Space/fallback")) << result.detail;
    EXPECT_TRUE(logs.contains("[FocusService] ⚠️ AX raised but app not frontmost"));
    EXPECT_TRUE(d.entries.launched.empty());
}

TEST_F(Focus, AnApplicationWithAnEntryIsRelaunchedAsTheLastRung) {
    d.entry("org.example.Stuck.desktop", "Stuck", "Stuck");
    d.window(10, 100, "Stuck", "never comes forward");
    d.windows.follows = [](const platform::ClientWindow& w) { return w.pid != 100; };
    core::LogCapture logs;
    const auto result = focus("10");
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(routeIs(result, "same-Space/bundle-relaunch")) << result.detail;
    EXPECT_EQ(d.entries.launched, std::vector<std::string>{"org.example.Stuck.desktop"});
    d.scheduler.runPending();
    EXPECT_TRUE(logs.contains("[FocusService] ✅ Bundle relaunch succeeded"));
}

TEST_F(Focus, AWindowOnAnotherDesktopBringsItsDesktop) {
    d.window(10, 100, "Editor", "far away").desktop = 2;
    d.window(20, 200, "Notes", "today");
    d.windows.active = 20;
    const auto result = focus("10");
    EXPECT_TRUE(result.success) << result.detail;
    EXPECT_TRUE(result.detail.starts_with("cross-Space/native+")) << result.detail;
    EXPECT_EQ(d.windows.current, 2u);
    EXPECT_EQ(d.windows.active, 10u);
}

TEST_F(Focus, AcrossDesktopsAWindowThatNeverComesIsNoSuccessWithoutAnEntry) {
    d.window(10, 100, "Loose", "far away").desktop = 2;
    d.windows.follows = [](const platform::ClientWindow&) { return false; };
    core::LogCapture logs;
    const auto result = focus("10");
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(routeIs(result, "cross-Space/openApp")) << result.detail;
    EXPECT_TRUE(logs.contains("[FocusService] CGS: Switching to Space 3..."));
    EXPECT_EQ(d.windows.current, 2u) << "the window's desktop was switched to";
}

TEST_F(Focus, BoundsMatchNeedsMoreThan1000SquarePoints) {
    for (const double height : {10.0, 10.01}) {
        FakeDesktop fresh;
        FocusService local{fresh.platform};
        fresh.window(31, 100, "Editor", "beta", {0, 0, 100, 100});
        fresh.window(30, 100, "Editor", "alpha", {500, 500, 300, 300});
        // A window of the application that accessibility does not list (a utility window).
        auto& utility = fresh.window(32, 100, "Editor", "", {0, 0, 100, height});
        utility.kind = platform::WindowKind::utility;
        utility.layer = platform::layerOf(platform::WindowKind::utility);
        fresh.windows.raiseAvailable = false;
        core::LogCapture logs;
        auto result = runTask(fresh.scheduler, local.focusWindow("32"));
        ASSERT_TRUE(result);
        EXPECT_TRUE(routeIs(*result, "same-Space/AX-pre")) << result->detail;
        if (height == 10.0) {
            EXPECT_TRUE(logs.contains("[FocusService] No match found — returning first AX window"));
            EXPECT_EQ(fresh.windows.active, 30u) << "the first element is raised";
        } else {
            EXPECT_TRUE(logs.contains("[FocusService] ✓ Bounds match found (overlap: 1001px²)"));
            EXPECT_EQ(fresh.windows.active, 31u);
        }
    }
}

TEST_F(Focus, ShowOwnerCheckComparesTitlesExactly) {
    d.window(10, 100, "Editor", "Report \"Q3\" \\ draft");
    d.window(11, 100, "Editor", "");
    EXPECT_EQ(service.ownerForShow(10, std::nullopt), 100);
    EXPECT_EQ(service.ownerForShow(10, "Report \"Q3\" \\ draft"), 100);
    EXPECT_EQ(service.ownerForShow(10, "Report"), std::nullopt);
    EXPECT_EQ(service.ownerForShow(11, std::string("")), 100) << "the accessibility title, also empty";
    EXPECT_EQ(service.ownerForShow(99, std::nullopt), std::nullopt);
}

TEST_F(Focus, UniqueTitleRaiseNeedsTheAutomationStandInAndOneMatch) {
    d.window(10, 100, "Editor", "same");
    d.window(11, 100, "Editor", "other");
    d.window(20, 200, "Notes", "today");
    d.windows.active = 20;
    const auto owner = *d.applications.application(100);
    d.windows.follows = [](const platform::ClientWindow& w) { return w.number != 11; };
    d.windows.requests.clear();
    ASSERT_TRUE(service.raiseForShow(10, owner, 2, std::nullopt));
    const auto activations = [&] {
        return std::count_if(d.windows.requests.begin(), d.windows.requests.end(), [](const auto& r) {
            return r.kind == FakeWindowSystem::Request::Kind::activate && r.target == 10;
        });
    };
    const auto without = activations();
    d.automation.permitted = true;
    d.windows.requests.clear();
    ASSERT_TRUE(service.raiseForShow(10, owner, 2, std::nullopt));
    EXPECT_EQ(activations(), without + 1) << "the unique-title raise adds one activation";
    d.window(12, 100, "Editor", "same");
    d.windows.requests.clear();
    ASSERT_TRUE(service.raiseForShow(10, owner, 2, std::nullopt));
    EXPECT_EQ(activations(), without) << "two windows with that title: nothing more";
    EXPECT_EQ(service.raiseForShow(10, owner, 0, std::string("renamed")).error(), protocol::ShowAppError::missingWindow);
}

}  // namespace
}  // namespace vantorel::desktop
