// The desktop side of the viewer's desktop commands on an in-memory window manager and desktop
// entries, on virtual time: what each command refuses before acting, the fenced steps that re-check
// the target, and the late reports.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/focus_service.h"
#include "desktop/native_human_desktop_system.h"
#include "fake_desktop.h"
#include "operations/native_dispatch_error.h"
#include "operations/native_effect_fence.h"
#include "platform/fake/fake_accessibility_trust.h"

namespace vantorel::testing::human_desktop_system {

using input::NativeHumanDesktopController;
using input::NativeHumanInputFailure;
using input::NativeRemoteInput;
using Start = NativeHumanDesktopController::Start;

class HumanDesktopSystemTest : public ::testing::Test {
protected:
    HumanDesktopSystemTest() {
        trust.trusted = true;  // XTest present
        desk.entry("org.example.Editor.desktop", "Editor", "Editor");
        desk.entry("org.example.Viewer.desktop", "Viewer", "Viewer");
        desk.window(0x400001, 4001, "Editor", "notes.txt");
        desk.window(0x500001, 5001, "Viewer", "photo.png");
    }

    // "ok", the error's name, or "invalidCommand".
    std::string prepareOutcome(const NativeRemoteInput& command) {
        try {
            prepared = system.prepare(command);
            return "ok";
        } catch (const NativeHumanInputFailure& failure) {
            return std::string(input::toString(failure.error()));
        }
    }
    // Starts the prepared command inside a fresh fence: "completed", "pending" or the error.
    std::string start() {
        auto fence = operations::NativeEffectFence::create(desk.scheduler, [] {});
        try {
            const Start answer = prepared->start(*fence, [this](bool ok) { reports.push_back(ok); });
            return answer == Start::completed ? "completed" : "pending";
        } catch (const NativeHumanInputFailure& failure) {
            return std::string(input::toString(failure.error()));
        } catch (const operations::NativeDispatchFailure&) {
            return "invalidCommand";
        }
    }
    static NativeRemoteInput focusWindow(std::string id, std::optional<std::string> bundle = std::nullopt,
                                         std::optional<std::string> name = std::nullopt,
                                         std::optional<std::string> title = std::nullopt) {
        return NativeRemoteInput::FocusWindow{std::move(id), "r-1", std::move(bundle), std::move(name), std::move(title)};
    }

    FakeDesktop desk;
    platform::FakeAccessibilityTrust trust;
    desktop::FocusService focus{desk.platform};
    desktop::NativeHumanDesktopSystem system{desk.platform, focus, trust};
    std::optional<NativeHumanDesktopController::Prepared> prepared;
    std::vector<bool> reports;
};

TEST_F(HumanDesktopSystemTest, AWindowCommandNamingNothingIsInvalidBeforeAnyDesktopCall) {
    for (const char* id : {"0", "", "12a", "-5", "4294967296"}) {
        desk.windows.snapshotReads = 0;
        EXPECT_EQ(prepareOutcome(focusWindow(id)), "invalid") << id;
        EXPECT_EQ(desk.windows.snapshotReads, 0) << id;
    }
    EXPECT_EQ(prepareOutcome(focusWindow("12345")), "invalid") << "no such window";
    trust.trusted = false;
    EXPECT_EQ(prepareOutcome(focusWindow(std::to_string(0x400001))), "invalid") << "no input trust";
    trust.trusted = true;
    desk.live.erase(4001);
    EXPECT_EQ(prepareOutcome(focusWindow(std::to_string(0x400001))), "invalid") << "its application quit";
}

TEST_F(HumanDesktopSystemTest, AWindowIsActivatedAndRaisedAndVerifiedLaterWhenItWasNamed) {
    const std::string id = std::to_string(0x400001);
    ASSERT_EQ(prepareOutcome(focusWindow(id)), "ok");
    EXPECT_EQ(start(), "completed");
    EXPECT_EQ(desk.windows.active, 0x400001u);
    EXPECT_TRUE(reports.empty());

    desk.windows.active = 0x500001;
    ASSERT_EQ(prepareOutcome(focusWindow(id, std::nullopt, "editor", "notes.txt")), "ok") << "names ignore case";
    EXPECT_EQ(start(), "pending");
    desk.scheduler.advance(std::chrono::milliseconds(199));
    EXPECT_TRUE(reports.empty());
    desk.scheduler.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(reports, std::vector<bool>{true});

    // Focus taken away before the late check: reported false.
    ASSERT_EQ(prepareOutcome(focusWindow(id, "org.example.Editor.desktop")), "ok");
    EXPECT_EQ(start(), "pending");
    desk.windows.active = 0x500001;
    desk.scheduler.advance(std::chrono::milliseconds(200));
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
}

TEST_F(HumanDesktopSystemTest, ATargetThatChangedIsStale) {
    const std::string id = std::to_string(0x400001);
    EXPECT_EQ(prepareOutcome(focusWindow(id, "org.example.editor.desktop")), "stale") << "bundles match exactly";
    EXPECT_EQ(prepareOutcome(focusWindow(id, std::nullopt, "Viewer")), "stale");
    EXPECT_EQ(prepareOutcome(focusWindow(id, std::nullopt, std::nullopt, "other.txt")), "stale");

    ASSERT_EQ(prepareOutcome(focusWindow(id, std::nullopt, std::nullopt, "notes.txt")), "ok");
    desk.windows.find(0x400001)->title = "renamed.txt";
    EXPECT_EQ(start(), "stale");
    EXPECT_TRUE(desk.windows.requests.empty()) << "nothing was asked of the window manager";

    desk.windows.find(0x400001)->title = "notes.txt";
    ASSERT_EQ(prepareOutcome(focusWindow(id)), "ok");
    desk.live.erase(4001);
    EXPECT_EQ(start(), "stale") << "quit between prepare and start";

    // A step outside its fence's thread or after it closed.
    desk.live.insert(4001);
    ASSERT_EQ(prepareOutcome(focusWindow(id)), "ok");
    auto fence = operations::NativeEffectFence::create(desk.scheduler, [] {});
    fence->close();
    EXPECT_THROW(prepared->start(*fence, [](bool) {}), operations::NativeDispatchFailure);
}

TEST_F(HumanDesktopSystemTest, ApplicationsAreTakenOnlyFromTheCatalogueAndOnlyWhenThereIsOne) {
    ASSERT_EQ(prepareOutcome(NativeRemoteInput::FocusApp{NativeRemoteInput::Bundle{"org.example.Viewer.desktop"}, "r"}),
              "ok");
    EXPECT_EQ(start(), "completed");
    EXPECT_EQ(desk.windows.active, 0x500001u);
    ASSERT_EQ(prepareOutcome(NativeRemoteInput::FocusApp{NativeRemoteInput::Process{4001}, "r"}), "ok");
    EXPECT_EQ(start(), "completed");
    EXPECT_EQ(desk.windows.active, 0x400001u);

    EXPECT_EQ(prepareOutcome(NativeRemoteInput::FocusApp{NativeRemoteInput::Process{0}, "r"}), "invalid");
    EXPECT_EQ(prepareOutcome(NativeRemoteInput::FocusApp{NativeRemoteInput::Process{9999}, "r"}), "invalid");
    EXPECT_EQ(prepareOutcome(NativeRemoteInput::FocusApp{NativeRemoteInput::Bundle{"org.example.Missing.desktop"}, "r"}),
              "invalid");
    desk.window(0x600001, 6001, "Viewer", "second viewer");
    EXPECT_EQ(prepareOutcome(NativeRemoteInput::FocusApp{NativeRemoteInput::Bundle{"org.example.Viewer.desktop"}, "r"}),
              "invalid")
        << "two running applications share the id";

    ASSERT_EQ(prepareOutcome(NativeRemoteInput::FocusApp{NativeRemoteInput::Process{4001}, "r"}), "ok");
    desk.live.erase(4001);
    EXPECT_EQ(start(), "stale");
}

TEST_F(HumanDesktopSystemTest, OpeningAnApplicationSucceedsOnceAProcessOfItsEntryShowsAWindow) {
    desk.entry("org.example.Mail.desktop", "Mail", "Mail");
    EXPECT_EQ(prepareOutcome(NativeRemoteInput::OpenApp{"org.example.Nothing.desktop", "r"}), "invalid");
    EXPECT_EQ(prepareOutcome(NativeRemoteInput::OpenApp{"../etc/passwd", "r"}), "invalid");
    desk.entry("org.example.Odd.desktop", "Odd", "Odd").path = "/usr/share/applications/odd.txt";
    EXPECT_EQ(prepareOutcome(NativeRemoteInput::OpenApp{"org.example.Odd.desktop", "r"}), "invalid");

    ASSERT_EQ(prepareOutcome(NativeRemoteInput::OpenApp{"org.example.Mail.desktop", "r"}), "ok");
    EXPECT_EQ(start(), "pending");
    EXPECT_EQ(desk.entries.launched, std::vector<std::string>{"org.example.Mail.desktop"});
    desk.scheduler.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(reports.empty());
    desk.window(0x700001, 7001, "Mail", "Inbox");
    desk.scheduler.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(reports, std::vector<bool>{true});

    // No window within the wait: false.
    desk.entry("org.example.Quiet.desktop", "Quiet", "Quiet");
    ASSERT_EQ(prepareOutcome(NativeRemoteInput::OpenApp{"org.example.Quiet.desktop", "r"}), "ok");
    EXPECT_EQ(start(), "pending");
    desk.scheduler.advance(desktop::NativeHumanDesktopSystem::kOpenWait + std::chrono::milliseconds(200));
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));

    // The entry at the location changed between prepare and start: stale, nothing launched.
    ASSERT_EQ(prepareOutcome(NativeRemoteInput::OpenApp{"org.example.Mail.desktop", "r"}), "ok");
    for (auto& e : desk.entries.list)
        if (e.id == "org.example.Mail.desktop") e.path = "/opt/other/org.example.Mail.desktop";
    EXPECT_EQ(start(), "stale");
    EXPECT_EQ(desk.entries.launched.size(), 2u);
}

}  // namespace vantorel::testing::human_desktop_system
