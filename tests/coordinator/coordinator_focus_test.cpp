// "FOCUS_WINDOW" and "FOCUS_APP" on fakes and virtual time: a window manager in memory, a
// scriptable list of running applications, and the capture over a fake display capture.
#include "coordinator_fixture.h"
#include "desktop/app_launcher_service.h"
#include "platform/fake/fake_desktop_entries.h"
#include "platform/fake/fake_window_system.h"
#include "platform/window_elements.h"

namespace vantorel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Running applications the test lists; an activation brings the application to the front only
// when the test says the window manager follows it.
class ScriptedApplications final : public platform::RunningApplications {
public:
    std::vector<platform::RunningApplication> runningApplications() override { return apps; }
    std::map<std::int32_t, platform::RunningApplication> applicationsOf(const platform::WindowSnapshot&) override {
        std::map<std::int32_t, platform::RunningApplication> out;
        for (const auto& a : apps) out[a.pid] = a;
        return out;
    }
    std::optional<platform::RunningApplication> application(std::int32_t pid) override {
        for (const auto& a : apps)
            if (a.pid == pid) return a;
        return std::nullopt;
    }
    std::optional<platform::RunningApplication> frontmostApplication() override { return front ? application(*front) : std::nullopt; }
    bool isTerminated(std::int32_t pid) override { return !application(pid); }
    bool activate(std::int32_t pid, std::optional<std::uint32_t>) override {
        activated.push_back(pid);
        if (follows) front = pid;
        return true;
    }

    void add(std::int32_t pid, std::string name, platform::ActivationPolicy policy,
             std::optional<std::string> bundleId = std::nullopt) {
        platform::RunningApplication app;
        app.pid = pid;
        app.localizedName = std::move(name);
        app.activationPolicy = policy;
        app.bundleIdentifier = std::move(bundleId);
        apps.push_back(app);
    }

    std::vector<platform::RunningApplication> apps;
    std::optional<std::int32_t> front;
    bool follows = true;
    std::vector<std::int32_t> activated;
};

struct CoordinatorFocusTest : CoordinatorFixture {
    std::shared_ptr<coordinator::AgentCoordinator> make() {
        auto c = build();
        c->setFocusPlatform(desktop::DesktopPlatform{scheduler, windows, applications, elements, entries, displayList});
        connectSocket(*c);
        return c;
    }
    std::vector<json> repliesTo(const std::string& requestId) const {
        std::vector<json> out;
        for (auto& j : sent())
            if (j.at("type") == "ACTION_RESULT" && j.value("requestId", "") == requestId) out.push_back(j.at("payload"));
        return out;
    }

    platform::FakeWindowSystem windows;
    ScriptedApplications applications;
    platform::ClientWindowElements elements{windows};
    platform::FakeDesktopEntries entries;
};

TEST_F(CoordinatorFocusTest, WithoutADesktopTheFocusRequestsAreNotSupported) {
    auto c = build();
    connectSocket(*c);
    c->didReceiveFocusWindow(c->signalingService(), {"7", std::nullopt, std::nullopt, std::nullopt}, "w", false);
    c->didReceiveFocusApp(c->signalingService(), {"Editor"}, "a", false);
    EXPECT_EQ(repliesTo("w").at(0)["error"], "Not supported on this agent");
    EXPECT_EQ(repliesTo("a").at(0)["error"], "Not supported on this agent");
}

TEST_F(CoordinatorFocusTest, AWindowNamingAnApplicationOrTitleIsServedOnlyThroughTheLiveStream) {
    auto c = make();
    c->didReceiveFocusWindow(c->signalingService(), {"7", std::nullopt, std::string("Editor"), std::nullopt}, "w1",
                             false);
    c->didReceiveFocusWindow(c->signalingService(), {"7", std::nullopt, std::nullopt, std::string("notes")}, "w2",
                             false);
    for (const char* id : {"w1", "w2"})
        EXPECT_EQ(repliesTo(id).at(0), (json{{"success", false},
                                             {"command", "FOCUS_WINDOW"},
                                             {"error", "The live stream changed. Select the app again from Remote."}}))
            << id << ": no durationMs";
}

TEST_F(CoordinatorFocusTest, AWindowOnAnotherDisplayMovesTheStreamThereAndWaitsBeforeFocusing) {
    auto c = make();
    capture.startCapture(1);
    scheduler.runPending();
    ASSERT_EQ(capture.currentDisplayID(), 1u);
    platform::ClientWindow w;
    w.number = 7;
    w.pid = 300;
    w.title = "notes";
    w.kind = platform::WindowKind::normal;
    w.bounds = {2000, 100, 800, 600};  // on the second display
    w.viewable = true;
    w.desktop = 0;
    windows.add(w);
    applications.add(300, "Editor", platform::ActivationPolicy::regular);

    c->didReceiveFocusWindow(c->signalingService(), {"7", std::nullopt, std::nullopt, std::nullopt}, "w", false);
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_WINDOW received — windowId: 7"));
    EXPECT_TRUE(logs.contains("[Coordinator] Window 7 is on display 2, stream is on 1 — switching"));
    scheduler.advance(299ms);
    EXPECT_TRUE(windows.requests.empty()) << "nothing is focused during the pause";
    EXPECT_TRUE(repliesTo("w").empty());
    scheduler.advance(5s);
    const auto replies = repliesTo("w");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_GE(replies[0]["durationMs"].get<double>(), 300.0);
    EXPECT_FALSE(windows.requests.empty());
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_WINDOW result: "));
}

TEST_F(CoordinatorFocusTest, FocusAppMatchesRegularApplicationsInAnyCaseAndCountsOnlyAnActivationSeen) {
    struct Case {
        const char* name;
        bool follows;
        const char* requested;
        bool success;
        const char* error;
        std::vector<std::int32_t> activated;
    };
    const Case cases[] = {
        {"other case, first of two", true, "eDiToR", true, nullptr, {200}},
        {"accessory only", true, "Helper", false, "App 'Helper' not found in running applications", {}},
        {"unknown", true, "Nothing", false, "App 'Nothing' not found in running applications", {}},
        // Refused, and no catalogued entry to open: nothing is launched.
        {"refused without an entry", false, "Editor", false, "Failed to activate 'Editor'", {200}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        applications = {};
        applications.add(100, "Helper", platform::ActivationPolicy::accessory);
        applications.add(150, "Editor", platform::ActivationPolicy::accessory);
        applications.add(200, "Editor", platform::ActivationPolicy::regular);
        applications.add(250, "Editor", platform::ActivationPolicy::regular);
        applications.follows = k.follows;
        auto c = make();
        const std::string id = std::string("a-") + k.name;
        c->didReceiveFocusApp(c->signalingService(), {k.requested}, id, false);
        scheduler.advance(1s);
        const auto replies = repliesTo(id);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0]["success"], k.success);
        if (k.error) {
            EXPECT_EQ(replies[0]["error"], k.error);
        }
        EXPECT_TRUE(replies[0].contains("durationMs"));
        EXPECT_EQ(applications.activated, k.activated);
    }
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_APP — Editor: activated natively"));
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_APP — Editor native activation failed and no bundle URL found"));
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_APP failed — app 'Nothing' not found"));
}

TEST_F(CoordinatorFocusTest, ARefusedActivationOpensOnlyTheApplicationsOwnCataloguedEntry) {
    TempDir caches;
    writeText(caches.path() / "apps" / "org.example.Editor.desktop", "[Desktop Entry]\nName=Editor\n");
    platform::DesktopEntry editor;
    editor.id = "org.example.Editor.desktop";
    editor.name = "Editor";
    editor.path = caches.path() / "apps" / "org.example.Editor.desktop";
    entries.list.push_back(editor);
    applications.add(200, "Editor", platform::ActivationPolicy::regular, std::string("org.example.Editor.desktop"));
    applications.add(300, "Ghost", platform::ActivationPolicy::regular, std::string("org.example.Ghost.desktop"));
    applications.follows = false;
    auto c = make();
    c->setAppLauncherService(std::make_shared<desktop::AppLauncherService>(
        desktop::DesktopPlatform{scheduler, windows, applications, elements, entries, displayList},
        desktop::AppLauncherService::Settings{caches.path(), caches.path() / "system", {}}));

    // No catalogued entry under its own id: nothing is opened.
    c->didReceiveFocusApp(c->signalingService(), {"ghost"}, "ghost", false);
    scheduler.advance(1s);
    EXPECT_EQ(repliesTo("ghost").at(0)["error"], "Failed to activate 'ghost'");
    EXPECT_TRUE(entries.launched.empty());

    // Its own entry is opened; the answer waits for the open to complete.
    c->didReceiveFocusApp(c->signalingService(), {"Editor"}, "editor", false);
    scheduler.advance(200ms);
    EXPECT_EQ(entries.launched, std::vector<std::string>{"org.example.Editor.desktop"});
    EXPECT_TRUE(repliesTo("editor").empty());
    scheduler.advance(1s);
    const auto replies = repliesTo("editor");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["success"], true);
    EXPECT_GE(replies[0]["durationMs"].get<double>(), 500.0);
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_APP — Editor native activation blocked, falling back to openApplication"));
    EXPECT_TRUE(logs.contains("[Coordinator] FOCUS_APP openApplication completed — success: true, error: none"));
}

TEST_F(CoordinatorFocusTest, AFocusAnswerIsNotSentOnALaterConnection) {
    applications.add(200, "Editor", platform::ActivationPolicy::regular);
    applications.follows = false;
    auto c = make();
    c->didReceiveFocusApp(c->signalingService(), {"Editor"}, "late", false);
    // The confirmation wait is under way when the connection is replaced.
    connectSocket(*c);
    scheduler.advance(1s);
    EXPECT_TRUE(repliesTo("late").empty());
}

}  // namespace
}  // namespace vantorel::testing
