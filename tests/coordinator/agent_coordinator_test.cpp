// AgentCoordinator on fakes and virtual time: the active sign-in service, start and shutdown, the
// permission reports, the offer's re-sent state, the stream idle timer, input and the cursor.
#include "coordinator_fixture.h"
#include "desktop/fake_desktop.h"
#include "desktop/window_service.h"
#include "platform/system_presence.h"
#include "storage/local_database.h"
#include "support/temp_home.h"

namespace vantorel::testing {
namespace {

using account::AuthProvider;
using namespace std::chrono_literals;

struct CoordinatorTest : CoordinatorFixture {};

TEST_F(CoordinatorTest, ActiveSignInServiceFollowsStoredCredentials) {
    struct Case {
        const char* name;
        bool google, apple, email;
        const char* active;
        bool signedIn;
    };
    const std::vector<Case> cases = {
        {"none", false, false, false, "google", false},
        {"email only", false, false, true, "email", true},
        {"apple and google", true, true, false, "google", true},
        {"apple only", false, true, false, "apple", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        google = std::make_shared<FakeAuth>();
        apple = std::make_shared<FakeAuth>();
        email = std::make_shared<FakeAuth>();
        if (c.google) google->storeCredentials(AuthProvider::google, "g-uid", "g@example.com");
        if (c.apple) apple->storeCredentials(AuthProvider::apple, "a-uid", "a@example.com");
        if (c.email) email->storeCredentials(AuthProvider::email, "e-uid", "e@example.com");
        auto coordinator = build();
        const std::map<std::string, account::AuthService*> byName = {
            {"google", google.get()}, {"apple", apple.get()}, {"email", email.get()}};
        EXPECT_EQ(&coordinator->activeAuthService(), byName.at(c.active));
        EXPECT_EQ(coordinator->screenshotUploadService().authService().get(), byName.at(c.active));
        EXPECT_EQ(state->isSignedIn(), c.signedIn);
        EXPECT_EQ(state->isDeviceRegistered(), c.signedIn);
        EXPECT_EQ(coordinator->signalingService().uid().has_value(), c.signedIn);
        // Construction sends nothing and starts nothing.
        EXPECT_TRUE(sockets.made.empty());
    }
}

TEST_F(CoordinatorTest, SignedOutStartWaitsAndAllGrantedPermissionsAreReportedInOrder) {
    screen->granted = true;
    trust->trusted = true;
    fda->granted = true;
    auto coordinator = build();
    connectSocket(*coordinator);
    logs.clear();
    coordinator->start();

    EXPECT_TRUE(logs.contains("[AgentState] Connection status → Disconnected"));
    EXPECT_TRUE(logs.contains("[Coordinator] Waiting for user to sign in and register before connecting."));
    // Start-up says what Linux did, not which macOS facility it stands in for.
    EXPECT_TRUE(logs.contains("[Coordinator] Screen capture ready — X11 shared-memory capture needs no warm-up"));
    EXPECT_FALSE(logs.contains("ScreenCaptureKit"));
    EXPECT_EQ(sentTypes(), (std::vector<std::string>{"PERMISSIONS_STATUS", "AGENT_READY", "APPS_UPDATED"}));
    const auto messages = sent();
    EXPECT_EQ(messages[0]["payload"], (nlohmann::json{{"screenRecording", "granted"},
                                                      {"accessibility", "granted"},
                                                      {"fullDiskAccess", "granted"}}));
    EXPECT_EQ(messages[2]["payload"]["displays"].size(), 2u);
    EXPECT_EQ(messages[2]["payload"]["activeDisplayID"], 1);
    EXPECT_EQ(state->accessibilityPermission(), protocol::PermissionState::granted);
    // Both core permissions granted: the first tick stops the poll and reports nothing more.
    scheduler.advance(5s);
    EXPECT_FALSE(coordinator->permissions().service().isPolling());
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_TRUE(analytics == std::vector<std::string>{"mac_ready_for_control"});
}

TEST_F(CoordinatorTest, PermissionPollingReportsChangesWithAnalytics) {
    trust->trusted = true;
    auto coordinator = build();
    sessionCreated(connectSocket(*coordinator));
    coordinator->start();
    EXPECT_TRUE(coordinator->permissions().service().isPolling());
    const size_t reported = sentTypes().size();
    scheduler.advance(5s);
    EXPECT_EQ(sentTypes().size(), reported);  // nothing changed
    screen->granted = true;
    scheduler.advance(5s);
    EXPECT_EQ(sentTypes().back(), "PERMISSIONS_STATUS");
    EXPECT_EQ(std::count(analytics.begin(), analytics.end(), "permission_granted"), 1);
    EXPECT_FALSE(coordinator->permissions().service().isPolling());
}

TEST_F(CoordinatorTest, OfferResendsStateBeforeTheNewPeer) {
    auto coordinator = build();
    connectSocket(*coordinator);
    state->updatePermissions(protocol::PermissionState::missing, protocol::PermissionState::missing,
                             protocol::PermissionState::needsRelaunch);
    coordinator->stream().offer({"v=0 offer", std::nullopt}, std::nullopt,
                                bound(*coordinator, protocol::MessageType::webrtcOffer, std::nullopt));
    EXPECT_EQ(sentTypes(), (std::vector<std::string>{"PERMISSIONS_STATUS", "AGENT_READY", "APPS_UPDATED"}));
    EXPECT_EQ(sent()[1]["payload"], (nlohmann::json{{"screenRecording", "granted"},
                                                    {"accessibility", "granted"},
                                                    {"fullDiskAccess", "needs_relaunch"}}));
    EXPECT_EQ(peer->calls, (std::vector<std::string>{"offer:v=0 offer"}));
    // The screen lock is the session's as logind reports it, unknown reading as unlocked.
    EXPECT_EQ(sent()[2]["payload"]["screenLocked"], false);
    EXPECT_TRUE(logs.contains("[Coordinator] Re-sent state to browser peer (0 apps, locked: false)"));
    screenLock.locked = true;
    coordinator->stream().offer({"v=0 locked", std::nullopt}, std::nullopt,
                                bound(*coordinator, protocol::MessageType::webrtcOffer, std::nullopt));
    EXPECT_EQ(sent()[5]["payload"]["screenLocked"], true);
    EXPECT_TRUE(logs.contains("[Coordinator] Re-sent state to browser peer (0 apps, locked: true)"));
    screenLock.locked = std::nullopt;
    peer->calls.clear();
    sockets.last().sent.clear();

    // A restart offer only renegotiates: nothing is sent, capture is not stopped.
    protocol::VmHumanSession restart;
    restart.restartFrom = "relay-1";
    coordinator->stream().offer({"v=0 again", restart}, restart,
                                bound(*coordinator, protocol::MessageType::webrtcOffer, std::nullopt));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(peer->calls.back(), "restart:v=0 again");

    coordinator->stream().iceCandidate({"candidate:1", std::nullopt, std::nullopt});
    EXPECT_EQ(peer->calls.back(), "ice:candidate:1:0");
}

TEST_F(CoordinatorTest, TheInventoryCarriesTheWindowServicesApplications) {
    vantorel::testing::FakeDesktop desk;
    desk.entry("org.example.Editor.desktop", "Editor", "Editor");
    desk.window(10, 100, "Editor", "main.cpp");
    platform::FakeScreenLockState lock;
    auto coordinator = build();
    coordinator->desktop().setWindowService(std::make_shared<desktop::WindowService>(desk.platform, clock, &lock));
    connectSocket(*coordinator);
    coordinator->stream().offer({"v=0 offer", std::nullopt}, std::nullopt,
                                bound(*coordinator, protocol::MessageType::webrtcOffer, std::nullopt));
    ASSERT_EQ(sentTypes().back(), "APPS_UPDATED");
    const auto apps = sent().back()["payload"]["apps"];
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0]["appName"], "Editor");
    EXPECT_EQ(apps[0]["bundleId"], "org.example.Editor.desktop");
    EXPECT_EQ(apps[0]["windows"][0]["windowId"], "10");
    EXPECT_TRUE(logs.contains("[Coordinator] Re-sent state to browser peer (1 apps, locked: false)"));

    lock.locked = true;
    coordinator->desktop().getWindows(bound(*coordinator, protocol::MessageType::getWindows, "r-locked"));
    const auto locked = sent().back();
    EXPECT_EQ(locked["requestId"], "r-locked");
    EXPECT_EQ(locked["payload"]["apps"][0]["appName"], "Lock Screen");
    EXPECT_EQ(locked["payload"]["screenLocked"], true);
    EXPECT_TRUE(logs.contains("[Coordinator] Emitting APPS_UPDATED with 1 apps, 1 display(s)"));
}

// Polling runs from each session until the connection is lost or the owner signs out.
TEST_F(CoordinatorTest, PermissionPollingStopsOnConnectionLossAndSignOut) {
    google->storeCredentials(AuthProvider::google, "owner-1", "o@example.com");
    auto coordinator = build();
    coordinator->start();
    scheduler.runPending();
    EXPECT_TRUE(coordinator->permissions().service().isPolling());
    proofs->complete(proofs->requests.size() - 1, kProof);
    sockets.last().deliver(signaling::socket_event::Connected{});
    sessionCreated(sockets.last());
    ASSERT_EQ(state->connectionStatus(), state::ConnectionStatus::connected);
    EXPECT_TRUE(coordinator->permissions().service().isPolling());

    sockets.last().deliver(signaling::socket_event::Disconnected{"gone", 1006});
    scheduler.runPending();
    EXPECT_FALSE(coordinator->permissions().service().isPolling()) << "a lost connection stops the poll";

    // The next session polls again; the sign-out stops it.
    scheduler.advance(1500ms);
    proofs->complete(proofs->requests.size() - 1, kProof);
    sockets.last().deliver(signaling::socket_event::Connected{});
    sessionCreated(sockets.last());
    EXPECT_TRUE(coordinator->permissions().service().isPolling());
    coordinator->account().signOut();
    EXPECT_FALSE(coordinator->permissions().service().isPolling());
}

// An accepted MCP activity snapshot is kept in the local activity database, and its revision goes
// out in the telemetry.
TEST_F(CoordinatorTest, McpActivitySnapshotsAreStoredInTheLocalDatabase) {
    google->storeCredentials(AuthProvider::google, "owner-1", "o@example.com");
    auto coordinator = build();
    const storage::McpActivitySnapshot snapshot{"owner-1", "device-1", {}};
    coordinator->agentWorker().didReceiveMcpActivity(coordinator->signalingService(), snapshot);
    EXPECT_FALSE(coordinator->agentWorker().activityMarker()) << "no database: nothing kept";
    EXPECT_TRUE(logs.contains("[AgentWorker] Could not persist MCP activity"));

    TempDir folder;
    const auto database = storage::LocalDatabase::open(folder.path(), clock);
    coordinator->operations().setLocalDatabase(database.get());
    coordinator->agentWorker().didReceiveMcpActivity(coordinator->signalingService(), snapshot);
    const auto& marker = coordinator->agentWorker().activityMarker();
    ASSERT_TRUE(marker);
    // The row is there: storing the same reports again keeps its revision.
    EXPECT_EQ(database->storeMcpActivity(snapshot), marker->revision);
    EXPECT_EQ(coordinator->agentWorker().collectSystemInfo().mcpActivityRevision, marker->revision);
}

// The snapshot's state-owned fields come from the application state: permissions as telemetry words,
// the preferences while keep-awake is off, the dimming status, the requested lid-closed mode.
TEST_F(CoordinatorTest, TelemetryIsFilledFromTheApplicationState) {
    auto coordinator = build();
    state->updatePermissions(protocol::PermissionState::granted, protocol::PermissionState::needsRelaunch,
                             protocol::PermissionState::unknown);
    state->setPrefPreventDisplaySleep(false);
    state->setPrefDimWhenIdle(true);
    state->setPrefDimIdleThreshold(180);
    state->setCachedVolume(35);
    state->setCachedIsMuted(true);
    coordinator->power().setScreenBrightness([] { return std::optional<double>(0.25); });
    const auto info = coordinator->agentWorker().collectSystemInfo();
    EXPECT_EQ(info.screenRecordingPermission, "granted");
    EXPECT_EQ(info.accessibilityPermission, "missing");
    EXPECT_EQ(info.fullDiskAccessPermission, "missing");
    EXPECT_FALSE(info.caffeineActive);
    EXPECT_FALSE(info.caffeinePreventDisplaySleep);
    EXPECT_EQ(info.caffeineClamshellRequested, state->prefClamshell());
    EXPECT_EQ(info.caffeineClamshell, state->prefClamshell());
    EXPECT_TRUE(info.dimWhenIdleEnabled);
    EXPECT_EQ(info.dimIdleThresholdSeconds, 180);
    EXPECT_EQ(info.dimWhenIdleStatus, "inactive");
    EXPECT_EQ(info.volume, 35);
    EXPECT_TRUE(info.isMuted);
    EXPECT_EQ(info.screenBrightness, 0.25);
    EXPECT_FALSE(info.caffeineExpiresAt);
}

TEST_F(CoordinatorTest, StreamIdleTimerStopsOnceAndInputRearmsIt) {
    trust->trusted = true;
    auto coordinator = build();
    connectSocket(*coordinator);
    auto& s = coordinator->signalingService();

    // Input while no stream runs does not arm the timer.
    coordinator->stream().inputClick({0.1, 0.1, protocol::MouseButton::left, 1, std::nullopt},
                                     bound(s, protocol::MessageType::inputClick, "c0"));
    EXPECT_FALSE(coordinator->stream().idleTimerRunning());

    coordinator->stream().startStream(bound(s, protocol::MessageType::startStream, "r1"));
    EXPECT_TRUE(coordinator->stream().idleTimerRunning());
    scheduler.advance(300s);
    coordinator->stream().inputMouseMove({0.5, 0.5, std::nullopt},
                                         bound(s, protocol::MessageType::inputMouseMove, "m1"));
    scheduler.advance(599s);
    EXPECT_EQ(logs.count("Stream idle for 600s"), 0u);
    scheduler.advance(1s);
    scheduler.advance(1200s);
    EXPECT_EQ(logs.count("[Coordinator] ⚠️ Stream idle for 600s — auto-stopping capture"), 1u);
    size_t stopped = 0;
    for (const auto& j : sent())
        if (j["type"] == "ACTION_RESULT" && j["payload"]["command"] == "STREAM_STOPPED") {
            ++stopped;
            EXPECT_EQ(j["payload"]["success"], false);
            EXPECT_EQ(j["payload"]["error"], "Video stopped: no remote activity detected for 10 minutes.");
            EXPECT_FALSE(j.contains("requestId"));
        }
    EXPECT_EQ(stopped, 1u);

    // STOP_STREAM disarms it.
    coordinator->stream().stopStream(bound(s, protocol::MessageType::stopStream, "r2"));
    EXPECT_FALSE(coordinator->stream().idleTimerRunning());
    EXPECT_EQ(sent().back()["payload"], (nlohmann::json{{"success", true}, {"command", "STOP_STREAM"}}));
    EXPECT_EQ(sent().back()["requestId"], "r2");
}

TEST_F(CoordinatorTest, InputWithoutAccessibilitySendsOnlyThePermissionNotice) {
    auto coordinator = build();
    connectSocket(*coordinator);
    auto& s = coordinator->signalingService();
    coordinator->stream().inputMouseMove({0.5, 0.5, std::nullopt},
                                         bound(s, protocol::MessageType::inputMouseMove, "m1"));
    coordinator->stream().inputScroll({0, 10, std::nullopt, std::nullopt, std::nullopt},
                                      bound(s, protocol::MessageType::inputScroll, "s1"));
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["type"], "PERMISSION_REQUIRED");
    EXPECT_EQ(messages[0]["payload"]["failedCommand"], "INPUT_MOUSE_MOVE");
    EXPECT_FALSE(messages[0].contains("requestId"));
    EXPECT_EQ(messages[1]["payload"]["failedCommand"], "INPUT_SCROLL");
    EXPECT_TRUE(logs.contains("[Coordinator] INPUT_MOUSE_MOVE blocked — missing permission: accessibility"));
    EXPECT_FALSE(logs.contains("INPUT_SCROLL blocked"));
}

// Dim-when-idle hears of every remote input the input service posts, and of nothing it refuses.
TEST_F(CoordinatorTest, PostedRemoteInputIsReportedToTheAppsHook) {
    auto coordinator = build();
    int reported = 0;
    coordinator->setRemoteInputPosted([&reported] { ++reported; });
    connectSocket(*coordinator);
    auto& s = coordinator->signalingService();
    coordinator->stream().inputMouseMove({0.5, 0.5, std::nullopt},
                                         bound(s, protocol::MessageType::inputMouseMove, "m1"));
    scheduler.runPending();
    EXPECT_EQ(reported, 0);

    trust->trusted = true;
    coordinator->stream().inputMouseMove({0.5, 0.5, std::nullopt},
                                         bound(s, protocol::MessageType::inputMouseMove, "m2"));
    scheduler.runPending();
    EXPECT_EQ(reported, 1);
    coordinator->stream().inputClick({0.1, 0.1, protocol::MouseButton::left, 1, std::nullopt},
                                     bound(s, protocol::MessageType::inputClick, "c1"));
    scheduler.runPending();
    EXPECT_GT(reported, 1);
}

TEST_F(CoordinatorTest, TypedKeysAndTextStayOutOfTheLog) {
    trust->trusted = true;
    auto coordinator = build();
    connectSocket(*coordinator);
    auto& s = coordinator->signalingService();
    coordinator->stream().inputText({"héllo"}, bound(s, protocol::MessageType::inputText, "t1"));
    coordinator->stream().inputKey({"a", {"cmd"}}, bound(s, protocol::MessageType::inputKey, "k1"));
    EXPECT_TRUE(logs.contains("[Coordinator] INPUT_TEXT processed — 5 character(s)"));
    EXPECT_TRUE(logs.contains("[Coordinator] INPUT_KEY processed"));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("héllo"), std::string::npos) << line;
        EXPECT_EQ(line.find("keyCode: a"), std::string::npos) << line;
    }
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["payload"]["command"], "INPUT_KEY");
    EXPECT_TRUE(messages[1]["payload"].contains("durationMs"));
}

TEST_F(CoordinatorTest, CursorPositionIsInTheStreamedDisplaysOwnSpace) {
    auto coordinator = build();
    connectSocket(*coordinator);
    auto& s = coordinator->signalingService();
    capture.startCapture(2u);
    scheduler.runPending();
    ASSERT_EQ(capture.currentDisplayID(), 2u);

    struct Case {
        double x, y, ex, ey;
    };
    for (const auto& c : std::vector<Case>{{2880, 540, 0.5, 0.5},  // centre of the display at x = 1920
                                           {100, -20, 0.0, 0.0},   // left of and above it
                                           {5000, 2000, 1.0, 1.0}}) {
        pointer = coordinator::AgentCoordinator::Point{c.x, c.y};
        coordinator->stream().cursorPosition(bound(s, protocol::MessageType::getCursorPosition, "p"));
        const auto reply = sent().back();
        EXPECT_EQ(reply["type"], "CURSOR_POSITION");
        EXPECT_DOUBLE_EQ(reply["payload"]["x"].get<double>(), c.ex);
        EXPECT_DOUBLE_EQ(reply["payload"]["y"].get<double>(), c.ey);
    }
}

TEST_F(CoordinatorTest, SignInRegistersConnectsAndHandsOff) {
    auto coordinator = build();
    coordinator->start();
    coordinator->account().signIn(AuthProvider::email);  // the browser sign-in of Google
    ASSERT_EQ(google->pending.size(), 1u);
    EXPECT_NE(std::find(analytics.begin(), analytics.end(), "auth_started"), analytics.end());

    google->storeCredentials(AuthProvider::google, "owner-1", "o@example.com");
    google->pending.front()(*google->credentials_);
    EXPECT_TRUE(state->isSignedIn());
    EXPECT_TRUE(state->isDeviceRegistered());
    EXPECT_EQ(state->userEmail(), "o@example.com");
    EXPECT_EQ(state->deviceAlias(), "");
    EXPECT_EQ(coordinator->signalingService().uid(), "owner-1");
    EXPECT_TRUE(logs.contains("[Coordinator] Device registered with alias: (none)"));
    EXPECT_EQ(cloud->calls, (std::vector<std::string>{"register:device-1:-:owner-1", "syncLanguage:owner-1",
                                                      "poll:owner-1", "handoff:owner-1"}));
    scheduler.runPending();
    EXPECT_EQ(state->connectionStatus(), state::ConnectionStatus::connecting);

    cloud->handoffs.front()(std::string("TOKEN"));
    EXPECT_EQ(google->redirects.back(), "http://127.0.0.1:3000/handoff?t=TOKEN");

    coordinator->account().signOut();
    EXPECT_FALSE(state->isSignedIn());
    EXPECT_FALSE(state->isDeviceRegistered());
    EXPECT_FALSE(coordinator->signalingService().uid());
    EXPECT_EQ(google->signOuts + apple->signOuts + email->signOuts, 3);
    EXPECT_TRUE(logs.contains("[Coordinator] Signed out and disconnected"));
    // The presence update ran while the owner was still signed in, after the user documents' poll
    // stopped.
    const auto stopped = std::find(cloud->calls.begin(), cloud->calls.end(), "stopPoll");
    ASSERT_NE(stopped, cloud->calls.end());
    ASSERT_NE(stopped + 1, cloud->calls.end());
    EXPECT_EQ(*(stopped + 1), "presence:device-1");
    // A second sign-out is harmless and updates no presence.
    coordinator->account().signOut();
    EXPECT_EQ(std::count(cloud->calls.begin(), cloud->calls.end(), "presence:device-1"), 1);
}

TEST_F(CoordinatorTest, TheScreenshotBucketFollowsTheDeviceAndTheCompletedSignIn) {
    email->storeCredentials(AuthProvider::email, "e-uid", "e@example.com");
    auto coordinator = build();
    EXPECT_TRUE(logs.contains("[ScreenshotUpload] Initialized — bucket: "));
    EXPECT_EQ(coordinator->screenshotUploadService().deviceId(), "device-1");
    ASSERT_EQ(coordinator->screenshotUploadService().authService(), email);

    coordinator->account().signIn(AuthProvider::google);
    ASSERT_EQ(google->pending.size(), 1u);
    google->storeCredentials(AuthProvider::google, "owner-1", "o@example.com");
    google->pending.front()(*google->credentials_);
    EXPECT_EQ(coordinator->screenshotUploadService().authService(), google);
}

TEST_F(CoordinatorTest, SignInFailureKeepsTheActiveServiceAndRecordsTheError) {
    auto coordinator = build();
    coordinator->account().signIn(AuthProvider::apple);
    ASSERT_EQ(apple->pending.size(), 1u);
    apple->pending.front()(core::unexpected(account::SignInError{"cancelled", "The sign-in was cancelled."}));
    EXPECT_EQ(state->authError(), "The sign-in was cancelled.");
    EXPECT_EQ(&coordinator->activeAuthService(), google.get());
    EXPECT_FALSE(state->isSignedIn());
    EXPECT_EQ(google->redirects, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(CoordinatorTest, ASupersededSignInFailureChangesNothingCurrent) {
    auto coordinator = build();
    coordinator->account().signIn(AuthProvider::google);
    coordinator->account().signIn(AuthProvider::google);
    ASSERT_EQ(google->pending.size(), 2u);
    // The service ends the first attempt as cancelled while the second runs.
    google->pending[0](core::unexpected(account::SignInError{"cancelled", "Sign-in was cancelled or expired."}));
    EXPECT_EQ(state->authError(), std::nullopt);
    EXPECT_TRUE(google->redirects.empty());
    EXPECT_EQ(std::count(analytics.begin(), analytics.end(), "auth_failed"), 1);
    // The second attempt's own failure shows.
    google->pending[1](core::unexpected(account::SignInError{"timeout", "Sign-in timed out."}));
    EXPECT_EQ(state->authError(), "Sign-in timed out.");
    EXPECT_EQ(google->redirects, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(CoordinatorTest, RestoredSignInConnectsAtStartAndShutdownSaysGoodbye) {
    google->storeCredentials(AuthProvider::google, "owner-1", "o@example.com");
    trust->trusted = true;
    auto coordinator = build();
    coordinator->start();
    EXPECT_EQ(cloud->calls.front(), "register:device-1:-:owner-1");
    scheduler.runPending();
    EXPECT_TRUE(state->autoReconnectEnabled());
    ASSERT_FALSE(proofs->requests.empty());

    input.handleMouseDown({0.1, 0.1, protocol::MouseButton::left, std::nullopt});
    scheduler.runPending();
    ASSERT_FALSE(input.heldButtons().empty());
    coordinator->shutdown();
    EXPECT_TRUE(input.heldButtons().empty());
    EXPECT_TRUE(logs.contains("[Coordinator] Teardown complete. Goodbye."));
}

// Outside local mode the loopback development addresses may not carry the owner's secrets: a
// restored sign-in neither connects nor registers, and no sign-in starts; each key is named.
TEST_F(CoordinatorTest, WithoutSecureAddressesNothingConnectsAndTheKeysAreNamed) {
    config = config::Config::fromMap({{"SIGNALING_URL", "ws://127.0.0.1:3001/ws"},
                                      {"CONTROL_PLANE_URL", "https://control.example"},
                                      {"FIREBASE_PROJECT_ID", "proj"}});
    google->storeCredentials(AuthProvider::google, "owner-1", "o@example.com");
    auto coordinator = build();
    coordinator->start();
    coordinator->account().signIn(AuthProvider::google);
    scheduler.runPending();
    EXPECT_TRUE(logs.contains(
        "[Coordinator] Not connecting: SIGNALING_URL needs a wss:// address (APP_ENV=production)"));
    EXPECT_TRUE(logs.contains(
        "[Coordinator] Not connecting: SESSION_BASE_URL needs an https:// address (APP_ENV=production)"));
    EXPECT_FALSE(logs.contains("Not connecting: CONTROL_PLANE_URL"));
    EXPECT_TRUE(logs.contains("[Coordinator] Not signing in: SESSION_BASE_URL needs an https:// address"));
    EXPECT_TRUE(cloud->calls.empty());
    EXPECT_TRUE(proofs->requests.empty());
    EXPECT_TRUE(sockets.made.empty());
    EXPECT_TRUE(google->pending.empty());
    EXPECT_EQ(state->connectionStatus(), state::ConnectionStatus::disconnected);
}

TEST_F(CoordinatorTest, HeldInputIsReleasedWhenTheStreamEnds) {
    trust->trusted = true;
    auto coordinator = build();
    auto& s = coordinator->signalingService();
    const auto press = [&] {
        coordinator->stream().inputMouseDown({0.2, 0.2, protocol::MouseButton::left, std::nullopt},
                                             bound(s, protocol::MessageType::inputMouseDown, "d"));
        scheduler.runPending();
        ASSERT_EQ(input.heldButtons().size(), 1u);
    };
    coordinator->stream().startStream(bound(s, protocol::MessageType::startStream, "r1"));
    press();
    coordinator->stream().stopStream(bound(s, protocol::MessageType::stopStream, "r2"));
    EXPECT_TRUE(input.heldButtons().empty());

    coordinator->stream().startStream(bound(s, protocol::MessageType::startStream, "r3"));
    press();
    scheduler.advance(600s);  // the idle stop
    EXPECT_TRUE(input.heldButtons().empty());

    press();
    coordinator->account().signOut();
    EXPECT_TRUE(input.heldButtons().empty());
}

TEST_F(CoordinatorTest, LanguageHandoffAndManualConnect) {
    auto coordinator = build();
    coordinator->account().userSettingsUpdated({"en"});
    EXPECT_FALSE(logs.contains("Language synced via push"));
    coordinator->account().userSettingsUpdated({"es"});
    EXPECT_EQ(language, "es");
    EXPECT_TRUE(logs.contains("[Coordinator] Language synced via push: en → es"));

    // Signed out: no hand-off is created and no manual connect happens.
    coordinator->account().triggerDeviceHandoff();
    EXPECT_TRUE(cloud->calls.empty());
    coordinator->account().connectFromUI();
    EXPECT_TRUE(logs.contains("[Coordinator] Cannot connect manually — device not registered"));

    google->storeCredentials(AuthProvider::google, "owner-1", "o@example.com");
    coordinator->account().triggerDeviceHandoff();
    ASSERT_EQ(cloud->handoffs.size(), 1u);
    cloud->handoffs[0](std::nullopt);
    scheduler.runPending();
    EXPECT_TRUE(opened.empty());
    coordinator->account().triggerDeviceHandoff();
    cloud->handoffs[1](std::string("T0K"));
    EXPECT_TRUE(opened.empty());  // opened on the main queue, not inside the completion
    scheduler.runPending();
    EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:3000/handoff?t=T0K"}));
}

// The requests routed with their id alone, as they arrive on the socket: each is answered by its
// family under its request id, with its line; the inventory and the power status at once.
TEST_F(CoordinatorTest, TheThinRequestsAreAnsweredByTheirFamilies) {
    auto coordinator = build();
    auto& socket = connectSocket(*coordinator);
    sessionCreated(socket);
    struct Case {
        const char* type;
        const char* answer;
        bool atOnce;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"GET_WINDOWS", "APPS_UPDATED", true, "[Coordinator] GET_WINDOWS received — refreshing inventory"},
        {"KEEP_AWAKE_STATUS", "ACTION_RESULT", true, nullptr},
        {"SCREENSHOT", "ACTION_RESULT", false,
         "[Coordinator] SCREENSHOT received via WebSocket — delegating to shared handler"},
        {"SCREENSHOT_WA", "ACTION_RESULT", false, "[Coordinator] SCREENSHOT_WA received — delegating to shared handler"},
    };
    const auto answersTo = [&](const std::string& id) {
        std::vector<nlohmann::json> out;
        for (const auto& j : sent())
            if (j.value("requestId", "") == id) out.push_back(j);
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        logs.clear();
        const std::string id = std::string("thin-") + c.type;
        const nlohmann::json envelope{{"type", c.type},
                                      {"sessionId", "session-1"},
                                      {"timestamp", *core::formatIso8601Seconds(clock.wallMillis())},
                                      {"protocolVersion", "0.1.0"},
                                      {"sourceRole", "server"},
                                      {"requestId", id},
                                      {"payload", nlohmann::json::object()}};
        socket.deliver(signaling::socket_event::Text{envelope.dump()});
        EXPECT_EQ(answersTo(id).size(), c.atOnce ? 1u : 0u);
        scheduler.runPending();
        const auto answers = answersTo(id);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0]["type"], c.answer);
        if (c.line) {
            EXPECT_TRUE(logs.contains(c.line));
        }
    }
    EXPECT_TRUE(answersTo("thin-KEEP_AWAKE_STATUS")[0]["payload"].contains("active"));
    EXPECT_EQ(answersTo("thin-SCREENSHOT_WA")[0]["payload"]["command"], "SCREENSHOT");
}

// Critical memory pressure stops the capture, and the viewer is told even while no idle timer runs.
TEST_F(CoordinatorTest, CriticalMemoryPressureTellsTheViewerTheStreamStopped) {
    trust->trusted = true;
    auto coordinator = build();
    connectSocket(*coordinator);
    capture.setupMemoryPressureMonitor();
    for (const bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "streaming" : "no stream");
        sockets.last().sent.clear();
        if (streaming)
            coordinator->stream().startStream(bound(*coordinator, protocol::MessageType::startStream, "start"));
        ASSERT_EQ(coordinator->stream().idleTimerRunning(), streaming);
        memoryPressure->report(platform::MemoryPressureEvent::critical);
        EXPECT_FALSE(coordinator->stream().idleTimerRunning());
        const auto last = sent().back();
        EXPECT_EQ(last["type"], "ACTION_RESULT");
        EXPECT_FALSE(last.contains("requestId"));
        EXPECT_EQ(last["payload"], (nlohmann::json{{"success", false},
                                                   {"command", "STREAM_STOPPED"},
                                                   {"error", coordinator::CoordinatorStream::kMemoryStopError}}));
        EXPECT_TRUE(logs.contains("[Coordinator] ⚠️ Capture stopped due to critical memory pressure — notifying browser"));
    }
}

TEST_F(CoordinatorTest, ScreenLockRenewsTheEpochAndSyncsPresence) {
    auto coordinator = build();
    int syncs = 0;
    state->onPresenceSyncNeeded = [&] { ++syncs; };
    const auto before = coordinator->screenshotScreenEpoch();
    coordinator->screenLockChanged(true);
    const auto locked = coordinator->screenshotScreenEpoch();
    coordinator->screenLockChanged(false);
    EXPECT_NE(before, locked);
    EXPECT_NE(locked, coordinator->screenshotScreenEpoch());
    EXPECT_EQ(syncs, 2);
    EXPECT_TRUE(logs.contains("[Coordinator] Screen locked — syncing presence"));
    EXPECT_TRUE(logs.contains("[Coordinator] Screen unlocked — syncing presence"));
}

TEST_F(CoordinatorTest, CallbacksAfterTheCoordinatorIsGoneDoNothing) {
    auto coordinator = build();
    coordinator.reset();
    ASSERT_TRUE(coordinatorPtr.expired());
    ASSERT_TRUE(state->inputRecoveryReady);
    EXPECT_FALSE(state->inputRecoveryReady());
    state->withdrawInputForRecovery();
}

}  // namespace
}  // namespace vantorel::testing
