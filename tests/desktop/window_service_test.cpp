// The window inventory on an in-memory window manager: which windows and applications are listed,
// the lock-screen answer, the helper-title test and the accessibility probe cache.

#include <gtest/gtest.h>

#include "core/log.h"
#include "desktop/fake_desktop.h"
#include "desktop/window_service.h"
#include "input/native_remote_input.h"
#include "platform/system_presence.h"

namespace vantorel::desktop {
namespace {

using platform::WindowKind;
using testing::FakeDesktop;

class Inventory : public ::testing::Test {
protected:
    const protocol::AppEntry* app(const protocol::AppsUpdatedPayload& p, std::int64_t pid) {
        for (const auto& a : p.apps) {
            if (a.pid == pid) return &a;
        }
        return nullptr;
    }
    std::vector<std::string> windowIds(const protocol::AppEntry& a) {
        std::vector<std::string> ids;
        for (const auto& w : a.windows) ids.push_back(w.windowId);
        return ids;
    }

    FakeDesktop d;
    platform::FakeScreenLockState lock;
    WindowService service{d.platform, d.clock, &lock};
};

TEST_F(Inventory, ListsWhatAViewerCanUseAndLeavesOutPanelsHelpersAndSlivers) {
    d.entry("org.example.Editor.desktop", "Editor", "Editor");
    d.window(10, 100, "Editor", "main.cpp — Editor");
    auto& dock = d.window(11, 101, "Panel", "panel", {0, 0, 1920, 40});
    dock.kind = WindowKind::dock;
    dock.layer = platform::layerOf(WindowKind::dock);
    d.window(12, 102, "Browser", "DevTools - x");
    d.window(13, 103, "Narrow", "narrow", {0, 0, 49, 300});
    d.window(14, 104, "Fifty", "fifty", {0, 0, 50, 300});
    d.window(15, 105, "FiftyOne", "fifty-one", {0, 0, 51, 300});
    d.window(16, 106, "Away", "elsewhere", {0, 0, 400, 300}).desktop = 2;
    d.window(17, 107, "Dock", "named like the system dock");
    core::LogCapture logs;

    const auto payload = service.getEnrichedInventory();

    ASSERT_NE(app(payload, 100), nullptr);
    EXPECT_EQ(app(payload, 100)->appName, "Editor");
    EXPECT_EQ(app(payload, 100)->bundleId, "org.example.Editor.desktop");
    EXPECT_EQ(app(payload, 100)->capabilities.activationPolicy, "regular");
    EXPECT_TRUE(app(payload, 100)->capabilities.canBeFocused);
    EXPECT_EQ(app(payload, 101), nullptr) << "a dock-type window is on another layer; its process is an accessory";
    ASSERT_NE(app(payload, 107), nullptr) << "a skipped owner's windows are not collected; the application still is";
    EXPECT_TRUE(app(payload, 107)->windows.empty());
    ASSERT_NE(app(payload, 102), nullptr) << "a helper window hides only itself";
    EXPECT_TRUE(app(payload, 102)->windows.empty());
    ASSERT_NE(app(payload, 103), nullptr);
    EXPECT_TRUE(app(payload, 103)->windows.empty()) << "49 points wide is not collected";
    ASSERT_NE(app(payload, 104), nullptr);
    EXPECT_FALSE(app(payload, 104)->capabilities.hasVisibleWindow) << "50 points wide is collected but not visible";
    EXPECT_EQ(windowIds(*app(payload, 104)), std::vector<std::string>{"14"});
    EXPECT_TRUE(app(payload, 105)->capabilities.hasVisibleWindow);
    ASSERT_EQ(app(payload, 106)->windows.size(), 1u);
    EXPECT_FALSE(app(payload, 106)->windows[0].isOnScreen) << "a titled window on another desktop";
    EXPECT_FALSE(app(payload, 106)->capabilities.hasVisibleWindow);

    const auto& window = app(payload, 100)->windows.at(0);
    EXPECT_EQ(window.windowId, "10");
    EXPECT_EQ(window.windowTitle, "main.cpp — Editor");
    EXPECT_EQ(window.bounds.width, 400);
    EXPECT_EQ(window.alpha, 1.0);
    EXPECT_EQ(window.displayID, 1u);
    EXPECT_EQ(payload.screenLocked, false);
    EXPECT_EQ(payload.activeDisplayID, 1u) << "the main display when the caller names none";
    ASSERT_EQ(logs.count("[WindowService] Enriched inventory — "), 1u);
    EXPECT_TRUE(logs.contains(" apps, ")) << "apps, windows and displays are counted";
}

TEST_F(Inventory, TheLockedScreenIsOneEntryAndReadsNoWindow) {
    d.window(10, 100, "Editor", "main.cpp");
    d.displays.attach("HDMI-1");
    lock.locked = true;
    core::LogCapture logs;
    const int reads = d.windows.snapshotReads;

    const auto payload = service.getEnrichedInventory();

    ASSERT_EQ(payload.apps.size(), 1u);
    const auto& entry = payload.apps[0];
    EXPECT_EQ(entry.appName, "Lock Screen");
    EXPECT_EQ(entry.pid, 0);
    EXPECT_EQ(entry.bundleId, "com.apple.loginwindow.lockscreen");
    EXPECT_EQ(entry.capabilities.activationPolicy, "prohibited");
    EXPECT_TRUE(entry.capabilities.hasVisibleWindow);
    EXPECT_FALSE(entry.capabilities.canBeFocused);
    EXPECT_TRUE(entry.windows.empty());
    EXPECT_EQ(payload.screenLocked, true);
    EXPECT_EQ(payload.activeDisplayID, 1u) << "the primary display";
    EXPECT_EQ(payload.displays->size(), 2u);
    EXPECT_TRUE(logs.contains("[WindowService] Screen is locked — returning Lock Screen entry"));
    EXPECT_EQ(d.windows.snapshotReads, reads);
    EXPECT_EQ(service.getEnrichedInventory(77).activeDisplayID, 77u) << "a caller's display passes through";
}

TEST(DummyWindowTitles, FragmentsAfterLowerCasingAndTrimming) {
    const std::pair<const char*, bool> table[] = {
        {"  Launchpad ", true}, {"DEVTOOLS", true},          {"DevTools - example.com", true},
        {"Picture-in-Picture", true}, {"extension: Tabs", true}, {"", false},
        {"   ", false},          {"\n\t", false},             {"Notes", false},
    };
    for (const auto& [title, dummy] : table) EXPECT_EQ(WindowService::isDummyWindow(title), dummy) << '"' << title << '"';
}

TEST_F(Inventory, ProbesEachApplicationOnceIn30SecondsAndForgetsOnesThatQuit) {
    d.window(10, 100, "Editor", "a");
    d.window(20, 200, "Notes", "b");
    service.getEnrichedInventory();
    d.clock.advance(29'000);
    service.getEnrichedInventory();
    EXPECT_EQ(d.elements.reads[100], 3) << "one probe, then one window build per inventory";
    EXPECT_EQ(d.elements.reads[200], 3);
    EXPECT_EQ(service.cachedProbeCount(), 2u);

    d.clock.advance(1'000);
    service.getEnrichedInventory();
    EXPECT_EQ(d.elements.reads[100], 5) << "30 seconds old: probed again";

    d.windows.remove(20);
    d.live.erase(200);
    service.getEnrichedInventory();
    EXPECT_EQ(service.cachedProbeCount(), 1u);
}

TEST_F(Inventory, AccessoriesUnknownProcessesAndActivity) {
    auto& skip = d.window(10, 100, "Tray", "tray popup");
    skip.skipTaskbar = true;
    d.window(20, 200, "Other", "someone else's");
    d.live.erase(200);  // not a process of ours
    d.window(30, 300, "Editor", "x");
    WindowService::ActivityByPid activity;
    activity[300].activityScore = 7;

    const auto payload = service.getEnrichedInventory(std::nullopt, activity);

    EXPECT_EQ(app(payload, 100), nullptr) << "an accessory application is never listed";
    const auto* unknown = app(payload, 200);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->capabilities.activationPolicy, "unknown");
    EXPECT_EQ(unknown->appName, "Other");
    EXPECT_FALSE(unknown->bundleId);
    EXPECT_FALSE(unknown->capabilities.canBeFocused);
    EXPECT_FALSE(unknown->activity);
    ASSERT_TRUE(app(payload, 300)->activity);
    EXPECT_EQ(app(payload, 300)->activity->activityScore, 7);
}

TEST_F(Inventory, MinimisedAndUntitledWindowsComeThroughAccessibility) {
    // Minimised and untitled: the window list drops it, accessibility lists it off screen.
    auto& minimised = d.window(10, 100, "Editor", "", {0, 0, 800, 600});
    minimised.hidden = true;
    minimised.viewable = false;
    d.window(11, 100, "Editor", "visible one");
    // Only a sliver: collected by neither.
    d.window(12, 100, "Editor", "", {0, 0, 40, 40}).hidden = true;

    const auto payload = service.getEnrichedInventory();
    const auto* editor = app(payload, 100);
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(windowIds(*editor), (std::vector<std::string>{"11", "10"}));
    const auto& fromAX = editor->windows[1];
    EXPECT_FALSE(fromAX.isOnScreen);
    EXPECT_EQ(fromAX.alpha, 1.0);
    EXPECT_EQ(fromAX.layer, 0);
    EXPECT_EQ(fromAX.bounds.width, 800);
}

TEST_F(Inventory, WithoutAccessibilityOnlyTitledWindowsAndNoFocus) {
    d.window(10, 100, "Editor", "titled");
    d.window(11, 100, "Editor", "");
    d.elements.unreadable.insert(100);
    const auto payload = service.getEnrichedInventory();
    const auto* editor = app(payload, 100);
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(editor->capabilities.canBeFocused);
    EXPECT_EQ(windowIds(*editor), std::vector<std::string>{"10"});
}

TEST(BundleStyleIds, DesktopIdsFollowRemoteInputsRule) {
    for (const char* id : {"org.example.Editor.desktop", "firefox-esr.desktop", "a.b", "x.desktop"}) {
        EXPECT_TRUE(platform::isBundleStyleId(id)) << id;
        EXPECT_TRUE(input::NativeRemoteInput::validBundleId(id)) << id;
    }
    for (const char* id : {"", "desktop", "../../bin/sh", "a..b", ".a.b", "a.b.", "snap_code.desktop", "a b.desktop",
                           "é.desktop"}) {
        EXPECT_FALSE(platform::isBundleStyleId(id)) << id;
        EXPECT_FALSE(input::NativeRemoteInput::validBundleId(id)) << id;
    }
    EXPECT_FALSE(platform::isBundleStyleId(std::string(250, 'a') + ".desktop"));
}

}  // namespace
}  // namespace vantorel::desktop
