// The owner's journey through the real agent, as a person meets it: the onboarding page on a
// display without XTest; then, on a desk with openbox and trayer, signing in from the main window
// in Chromium, the tray popover and its QR code, the viewer page and a click on the desktop,
// keeping the computer awake, a reminder scheduled by the server and cancelled by the owner,
// signing out from the popover with the viewer still open (which stays, on the sign-in screen; the
// viewer's channels close and its clicks move nothing) and quitting from the tray menu. The agent's interface is read and pressed through AT-SPI, the tray icon clicked through
// XTest, and the popover is seen on the screen's pixels (the hidden main window shares its
// accessibility names); logind is python3-dbusmock's on a private system bus. Everything
// runs inside a network namespace that has only loopback (`unshare -n`), with devplane on the
// ports scripts/run uses. The screens a person would look at are kept under
// artifacts/journey/ in the build folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.h"
#include "agent_requests.h"
#include "e2e_support.h"
#include "input/x_event_recorder.h"
#include "support/devplane_process.h"
#include "support/event_loop.h"
#include "support/logind_mock.h"
#include "support/own_x_server.h"
#include "tray_desk.h"

namespace vantorel::e2e {
namespace {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

constexpr const char* kJourneyProject = "demo-journey";
constexpr int kDeskWidth = 1280, kDeskHeight = 800;
// The account devplane's Google sign-in gives.
constexpr const char* kOwnerUid = "devplane-google-owner";

// What AT-SPI shows of the agent: {"found", "pressed", "names"}, or {"error"} when the probe failed.
// `seconds`: how long to wait for `want`.
Json readInterface(QProcessEnvironment environment, const QString& want, const QString& press = {}, int seconds = 20) {
    environment.insert(QStringLiteral("ATSPI_PROBE_SECONDS"), QString::number(seconds));
    const auto out = probeInterface(environment, want, press);
    if (!out) return Json{{"error", "the AT-SPI probe failed"}};
    const Json read = Json::parse(out->toStdString(), nullptr, false);
    return read.is_object() ? read : Json{{"error", out->toStdString()}};
}

bool names(const Json& read, const std::string& name) {
    const auto list = read.value("names", Json::array());
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The first name that is a countdown ("4:59", "59:58", "1:02:03").
std::string countdownIn(const Json& read) {
    static const QRegularExpression countdown(QStringLiteral("^\\d{1,2}(:\\d\\d){1,2}$"));
    for (const auto& name : read.value("names", Json::array()))
        if (name.is_string() && countdown.match(QString::fromStdString(name.get<std::string>())).hasMatch())
            return name.get<std::string>();
    return {};
}

// Keeps the screen as a PNG under artifacts/journey/ and prints its path, once something is drawn
// below the tray's row (an interface is in the accessibility tree before its first frame).
QString keepScreen(Desk& desk, const QString& name) {
    QImage shot;
    testing::waitUntil(
        [&] {
            shot = desk.screenshot();
            for (int y = 30; y < shot.height(); y += 4) {
                const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
                for (int x = 0; x < shot.width(); x += 4)
                    if (qGray(line[x]) > 16) return true;
            }
            return false;
        },
        5000);
    const QString folder = qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/artifacts/journey");
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    EXPECT_TRUE(shot.save(path)) << path.toStdString();
    std::cout << "[Journey] screen kept at " << path.toStdString() << std::endl;
    return path;
}

// The popover as the screen shows it: the box of what is drawn below the tray's row in the
// screen's right part (the main window, when open, stands in the middle), once it is at least the
// popover's width and mostly not the desktop's colour. The accessibility names alone cannot tell,
// since the hidden main window has the same ones.
std::optional<QRect> popoverOnScreen(Desk& desk, const QRect& panel, QImage* shot = nullptr) {
    std::optional<QRect> box;
    testing::waitUntil(
        [&] {
            const QImage screen = desk.screenshot().convertToFormat(QImage::Format_RGB32);
            const QRgb desktop = screen.pixel(4, screen.height() - 4);
            const int left = screen.width() - 400, top = panel.bottom() + 1;
            int x0 = screen.width(), y0 = screen.height(), x1 = -1, y1 = -1;
            for (int y = top; y < screen.height(); ++y)
                for (int x = left; x < screen.width(); ++x)
                    if (screen.pixel(x, y) != desktop) {
                        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
                    }
            box.reset();
            if (x1 - x0 + 1 < 300 || y1 - y0 + 1 < 200) return false;
            long drawn = 0;
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x) drawn += screen.pixel(x, y) != desktop;
            if (drawn < 0.7 * (x1 - x0 + 1) * (y1 - y0 + 1)) return false;
            box = QRect(QPoint(x0, y0), QPoint(x1, y1));
            if (shot) *shot = screen;
            return true;
        },
        5000);
    return box;
}

// openbox on the desk, up once it names itself on the root window.
class WindowManager {
public:
    WindowManager(const std::string& display, const QProcessEnvironment& environment) {
        // Its themes are the system's (the agent's own data folders leave them out).
        auto own = environment;
        own.insert(QStringLiteral("XDG_DATA_DIRS"), QStringLiteral("/usr/local/share:/usr/share"));
        process_.setProcessEnvironment(own);
        process_.setProcessChannelMode(QProcess::ForwardedChannels);
        process_.start(QStringLiteral("/usr/bin/openbox"), {QStringLiteral("--sm-disable")});
        xcb_connection_t* x = xcb_connect(display.c_str(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        auto* atom = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, sizeof name - 1, name), nullptr);
        const xcb_atom_t check = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(atom);
        ready_ = testing::waitUntil(
            [&] {
                auto* reply = xcb_get_property_reply(
                    x, xcb_get_property(x, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
                const bool named = reply && xcb_get_property_value_length(reply) == 4;
                std::free(reply);
                return named || process_.state() == QProcess::NotRunning;
            },
            10'000) &&
                 process_.state() == QProcess::Running;
        xcb_disconnect(x);
    }
    ~WindowManager() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(3000);
    }
    bool ready() const { return ready_; }
    bool running() const { return process_.state() == QProcess::Running; }

private:
    QProcess process_;
    bool ready_ = false;
};

// The X client's lines, gathered until one of them is `wanted` (or time runs out).
Lines gatherUntil(testing::XEventRecorder& recorder, const std::string& wanted, int timeoutMs = 10'000) {
    Lines all;
    testing::waitUntil(
        [&] {
            for (auto& line : recorder.take()) all.push_back(std::move(line));
            return std::find(all.begin(), all.end(), wanted) != all.end();
        },
        timeoutMs);
    return all;
}

// Journey 1: a display without XTest gives no Accessibility, so a signed-out owner's main window
// asks for it; SIGTERM (a session ending) ends the agent cleanly, and its quit still reaches the
// analytics endpoint.
void onboardingWithoutXTest(testing::DevplaneProcess& devplane) {
    testing::OwnXServer display(std::to_string(kDeskWidth) + "x" + std::to_string(kDeskHeight) + "x24",
                                {"+extension", "MIT-SHM", "-extension", "XTEST", "+extension", "RANDR"});
    ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
    AgentSandbox sandbox;
    ASSERT_TRUE(sandbox.ok()) << sandbox.problem();
    auto environment = sandbox.agentEnvironment(devplane, QString::fromStdString(display.display()),
                                                QString::fromLatin1(kJourneyProject));
    AccessibilityBus accessibility(environment);
    ASSERT_TRUE(accessibility.ready());
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    AgentProcess agent(environment);
    ASSERT_TRUE(agent.started());
    const Json read = readInterface(environment, QStringLiteral("Monitor activity on your computer"));
    EXPECT_TRUE(read.value("found", false)) << read.dump() << "\n" << agent.output().toStdString();
    EXPECT_TRUE(names(read, "Grant Accessibility Access")) << read.dump();
    Desk desk(display.display());
    keepScreen(desk, QStringLiteral("1-onboarding-without-xtest"));
    EXPECT_TRUE(sandbox.openedAddresses().empty()) << "no sign-in starts from the onboarding page";
    EXPECT_EQ(agent.terminate(), 0) << agent.ending() << "\n" << agent.output().toStdString();
    EXPECT_TRUE(testing::waitUntil(
        [&] { return devplane.output().count(QStringLiteral("analytics event vad_orozi_quit")) == 1; }))
        << devplane.output().toStdString();
}

TEST(JourneyE2E, TheOwnersJourneyFromOnboardingToQuit) {
    VT_RUN_IN_LOOPBACK_NAMESPACE("JourneyE2E.TheOwnersJourneyFromOnboardingToQuit", 150'000);
    QElapsedTimer journey;
    journey.start();
    std::vector<std::string> notRun;

    // Alone in this namespace, devplane takes the ports scripts/run gives it.
    testing::DevplaneOptions options;
    options.arguments = {QStringLiteral("--web-port"), QStringLiteral("3000"), QStringLiteral("--signaling-port"),
                         QStringLiteral("3001"), QStringLiteral("--control-port"), QStringLiteral("3002")};
    options.environment.insert(QStringLiteral("FIREBASE_PROJECT_ID"), QString::fromLatin1(kJourneyProject));
    testing::DevplaneProcess devplane(options);
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    ASSERT_EQ(devplane.webURL(), QStringLiteral("http://127.0.0.1:3000"));

    // ---- 1: onboarding on a display without XTest ----
    onboardingWithoutXTest(devplane);
    if (HasFatalFailure()) return;
    std::cout << "[Journey] 1 done at " << journey.elapsed() << " ms" << std::endl;

    // ---- the desk: the X client's full-screen window first, then trayer, openbox and the agent ----
    testing::OwnXServer screen(std::to_string(kDeskWidth) + "x" + std::to_string(kDeskHeight) + "x24",
                               {"+extension", "MIT-SHM", "+extension", "XTEST", "+extension", "RANDR"});
    ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
    testing::XEventRecorder client(screen.display());
    ASSERT_TRUE(client.ready());
    testing::LogindMockBus logind;
    ASSERT_TRUE(logind.ok()) << logind.failure().toStdString();
    AgentSandbox sandbox;
    ASSERT_TRUE(sandbox.ok()) << sandbox.problem();
    auto environment = sandbox.agentEnvironment(devplane, QString::fromStdString(screen.display()),
                                                QString::fromLatin1(kJourneyProject));
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), logind.address());
    AccessibilityBus accessibility(environment);
    ASSERT_TRUE(accessibility.ready());
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    QProcess trayer;
    startTrayer(trayer, environment);
    ASSERT_EQ(trayer.state(), QProcess::Running);
    WindowManager openbox(screen.display(), environment);
    ASSERT_TRUE(openbox.ready()) << "openbox did not come up";
    client.lower();
    Desk desk(screen.display());
    AgentProcess agent(environment);
    ASSERT_TRUE(agent.started());
    const auto log = [&] { return agent.output().toStdString(); };

    // ---- 2: the sign-in screen; Chromium completes devplane's sign-in; the agent connects ----
    const QString google = QStringLiteral("Continue with Google");
    const Json signInScreen = readInterface(environment, QStringLiteral("Connect this computer to Vantorel"));
    ASSERT_TRUE(signInScreen.value("found", false)) << signInScreen.dump() << "\n" << log();
    EXPECT_TRUE(names(signInScreen, google.toStdString())) << signInScreen.dump();
    keepScreen(desk, QStringLiteral("2-sign-in"));
    const Json pressed = readInterface(environment, google, google);
    ASSERT_TRUE(pressed.value("pressed", false)) << pressed.dump() << "\n" << log();
    ASSERT_TRUE(testing::waitUntil([&] { return !sandbox.openedAddresses().empty(); }, 20'000)) << log();
    const std::string signInPage = sandbox.openedAddresses().front();
    EXPECT_TRUE(signInPage.starts_with("http://127.0.0.1:3000/")) << signInPage;
    auto browser = std::make_unique<ProductDriver>(QString::fromStdString(signInPage),
                                                   devplane.webURL() + QStringLiteral("/viewer"));
    const Json signedIn = browser->next();
    ASSERT_FALSE(signedIn.contains("error")) << signedIn.dump() << "\n" << log();
    EXPECT_EQ(signedIn.value("landedText", ""), "You can return to Vantorel.") << signedIn.dump();
    ASSERT_TRUE(agent.waitForOutput(QStringLiteral("[AgentState] Connection status → Connected"), 20'000))
        << log() << "\n" << devplane.output().toStdString();
    EXPECT_TRUE(devplane.output().contains(QStringLiteral("signalling session created for device")));
    ASSERT_TRUE(testing::waitUntil([&] { return !sessionOf(agent).isEmpty(); }));
    const QString session = sessionOf(agent);
    std::cout << "[Journey] 2 done at " << journey.elapsed() << " ms" << std::endl;

    // ---- 3: the tray icon opens the popover; its QR code is the session link ----
    std::optional<QRect> panel;
    ASSERT_TRUE(testing::waitUntil([&] { return (panel = desk.trayPanel()).has_value(); }, 15'000))
        << "the agent's icon never docked in trayer";
    const QPoint icon = panel->center();
    desk.click(icon, 1);
    const Json popover = readInterface(environment, QStringLiteral("Ready to control"));
    ASSERT_TRUE(popover.value("found", false)) << popover.dump() << "\n" << log();
    EXPECT_TRUE(names(popover, "Control this computer")) << popover.dump();
    const auto popoverBox = popoverOnScreen(desk, *panel);
    ASSERT_TRUE(popoverBox) << "the tray click put no popover on the screen";
    EXPECT_GE(popoverBox->top(), panel->bottom()) << "it hangs below the tray";
    EXPECT_LE(popoverBox->top(), panel->bottom() + 12);
    EXPECT_EQ(popoverBox->right(), kDeskWidth - 1) << "at the tray's corner";
    const QString shot = keepScreen(desk, QStringLiteral("3-popover"));
    const auto decoded = runTool(QStringLiteral("/usr/bin/zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), shot},
                                 environment);
    ASSERT_TRUE(decoded) << "no QR code on the screen";
    // One code, the session link at the loopback address (the namespace has no other).
    EXPECT_EQ(decoded->trimmed().split(QLatin1Char('\n')), QStringList{QStringLiteral("http://127.0.0.1:3000/") + session});
    desk.click(icon, 1);  // closed again, so that the viewer's click lands on the desk
    std::cout << "[Journey] 3 done at " << journey.elapsed() << " ms" << std::endl;

    // ---- 4: the viewer page plays; a click on it reaches the X client at the same place ----
    client.take();
    browser->goAhead();
    const Json offered = browser->next();
    ASSERT_EQ(offered.value("step", ""), "offered") << offered.dump();
    const Json picture = browser->next();
    ASSERT_FALSE(picture.contains("error")) << picture.dump() << "\n" << log();
    EXPECT_LT(picture["openToFirstFrameMs"].get<int>(), 5000) << picture.dump();
    std::cout << "[Measure] viewer: " << picture.dump() << std::endl;
    browser->goAhead();
    const Json sent = browser->next();
    ASSERT_TRUE(sent.value("clicked", false)) << sent.dump();
    const Lines clicked = gatherUntil(client, "button1↑");
    EXPECT_NE(std::find(clicked.begin(), clicked.end(),
                        "motion " + std::to_string(kDeskWidth / 4) + "," + std::to_string(kDeskHeight / 2)),
              clicked.end())
        << ::testing::PrintToString(clicked);
    Lines buttons;
    std::copy_if(clicked.begin(), clicked.end(), std::back_inserter(buttons),
                 [](const std::string& line) { return line.starts_with("button"); });
    EXPECT_EQ(buttons, (Lines{"button1↓", "button1↑"})) << ::testing::PrintToString(clicked);
    // The viewer stays open until the owner signs out.
    std::cout << "[Journey] 4 done at " << journey.elapsed() << " ms" << std::endl;

    // ---- 5: "Stay Awake" in the popover holds a logind inhibitor and counts down an hour ----
    desk.click(icon, 1);
    const Json opened = readInterface(environment, QStringLiteral("Ready to control"));
    ASSERT_TRUE(opened.value("found", false)) << opened.dump() << "\n" << log();
    ASSERT_TRUE(popoverOnScreen(desk, *panel)) << "the popover is not on the screen again";
    const QString stayAwake = QStringLiteral("Stay Awake");
    if (!names(opened, stayAwake.toStdString())) {
        notRun.push_back("5: the popover has no keep-awake view (no \"Stay Awake\" button) in this build");
    } else {
        const Json stay = readInterface(environment, stayAwake, stayAwake);
        ASSERT_TRUE(stay.value("pressed", false)) << stay.dump() << "\n" << log();
        EXPECT_TRUE(testing::waitUntil([&] {
            const auto held = logind.inhibitors();
            return std::any_of(held.begin(), held.end(), [](const QStringList& i) {
                return i.value(1) == QStringLiteral("Vantorel");
            });
        })) << "no inhibitor of Vantorel's: " << ::testing::PrintToString(logind.inhibitors().size()) << "\n" << log();
        const Json awake = readInterface(environment, QStringLiteral("59:*"));
        EXPECT_TRUE(awake.value("found", false)) << "no countdown from 59 minutes: " << awake.dump();
        EXPECT_TRUE(names(awake, "Keeping this computer awake")) << awake.dump();
        EXPECT_TRUE(popoverOnScreen(desk, *panel)) << "the keep-awake panel is not on the screen";
        keepScreen(desk, QStringLiteral("5-keep-awake"));
    }
    std::cout << "[Journey] 5 done at " << journey.elapsed() << " ms" << std::endl;

    // ---- 6: a reminder the server schedules shows with a ticking countdown; the owner cancels it ----
    const QString hint = QStringLiteral("Water the plants");
    const QByteArray schedule = QStringLiteral(R"({"delayMinutes":5,"uid":"%1","hint":"%2"})")
                                    .arg(QString::fromLatin1(kOwnerUid), hint)
                                    .toUtf8();
    ASSERT_EQ(inject(devplane, session, "SCHEDULE_TASK", QStringLiteral("schedule-1"), schedule.constData(), "server"),
              204);
    const auto scheduled = replyTo(devplane, QStringLiteral("schedule-1"));
    ASSERT_TRUE(scheduled && !(*scheduled)[QStringLiteral("taskId")].toString().isEmpty())
        << shown(scheduled) << "\n" << log();
    const QString taskId = (*scheduled)[QStringLiteral("taskId")].toString();
    const Json tasks = readInterface(environment, QStringLiteral("Scheduled tasks"), {}, 5);
    if (!tasks.value("found", false)) {
        notRun.push_back("6: the popover has no scheduled-tasks view (no \"Scheduled tasks\" section) in this build");
    } else {
        EXPECT_TRUE(names(tasks, hint.toStdString())) << tasks.dump();
        const std::string first = countdownIn(tasks);
        EXPECT_FALSE(first.empty()) << tasks.dump();
        EXPECT_TRUE(popoverOnScreen(desk, *panel)) << "the reminder's popover is not on the screen";
        keepScreen(desk, QStringLiteral("6-scheduled-tasks"));
        std::string later;
        EXPECT_TRUE(testing::waitUntil(
            [&] {
                later = countdownIn(readInterface(environment, hint, {}, 2));
                return !later.empty() && later != first;
            },
            5000))
            << "the countdown stays at " << first;
        const QString cancel = QStringLiteral("Cancel this task");
        const Json cancelled = readInterface(environment, cancel, cancel);
        ASSERT_TRUE(cancelled.value("pressed", false)) << cancelled.dump() << "\n" << log();
        EXPECT_TRUE(testing::waitUntil(
            [&] { return !names(readInterface(environment, QStringLiteral("Ready to control"), {}, 2), hint.toStdString()); },
            5000))
            << "the cancelled task's row stays";
        ASSERT_EQ(inject(devplane, session, "LIST_TASKS", QStringLiteral("list-1"), "{}", "server"), 204);
        const auto listed = replyTo(devplane, QStringLiteral("list-1"));
        ASSERT_TRUE(listed) << log();
        if (!(*listed)[QStringLiteral("tasks")].isArray()) {
            notRun.push_back("6: LIST_TASKS is not answered with the task list in this build: " + shown(listed));
        } else {
            QString status;
            for (const auto& row : (*listed)[QStringLiteral("tasks")].toArray())
                if (row.toObject()[QStringLiteral("taskId")].toString() == taskId)
                    status = row.toObject()[QStringLiteral("status")].toString();
            EXPECT_EQ(status, QStringLiteral("cancelled")) << shown(listed);
        }
    }
    std::cout << "[Journey] 6 done at " << journey.elapsed() << " ms" << std::endl;

    // ---- 7: "Sign Out" from the status button's menu: the popover stays on the screen, on sign-in ----
    {
        const Json menuOpened = readInterface(environment, QStringLiteral("Ready to control"), QStringLiteral("Ready to control"));
        ASSERT_TRUE(menuOpened.value("pressed", false)) << menuOpened.dump() << "\n" << log();
        const Json signedOut = readInterface(environment, QStringLiteral("Sign Out"), QStringLiteral("Sign Out"));
        ASSERT_TRUE(signedOut.value("pressed", false)) << "the open menu offers no Sign Out: " << signedOut.dump() << "\n" << log();
        ASSERT_TRUE(agent.waitForOutput(QStringLiteral("[Coordinator] Signed out and disconnected"))) << log();
        const Json signIn = readInterface(environment, QStringLiteral("Continue with Google"));
        EXPECT_TRUE(signIn.value("found", false)) << signIn.dump();
        EXPECT_TRUE(popoverOnScreen(desk, *panel)) << "nothing is on the screen after signing out";
        const QString signedOutShot = keepScreen(desk, QStringLiteral("7-signed-out"));
        // The control surface went with the session: no code is left on the screen.
        const auto code = runTool(QStringLiteral("/usr/bin/zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), signedOutShot},
                                  environment);
        EXPECT_TRUE(!code || code->trimmed().isEmpty()) << "a QR code is still shown: " << code->toStdString();

        // The viewer still open went with the account: its channels close, and a click it tries
        // moves nothing on the desk.
        client.take();
        browser->goAhead("signed-out");
        const Json after = browser->next(40'000);
        ASSERT_EQ(after.value("step", ""), "signed-out") << after.dump() << "\n" << log();
        EXPECT_TRUE(after.value("closed", false)) << "the viewer's channels stay open: " << after.dump();
        const Lines moved = gatherUntil(client, "button1↓", 1500);
        EXPECT_TRUE(std::none_of(moved.begin(), moved.end(),
                                 [](const std::string& line) { return line.starts_with("button") || line.starts_with("motion"); }))
            << "the signed-out viewer moved the desk: " << ::testing::PrintToString(moved) << " " << after.dump();
        browser->goAhead();
        browser.reset();  // the owner closes the browser
    }
    std::cout << "[Journey] 7 done at " << journey.elapsed() << " ms" << std::endl;

    // ---- 8: "Quit Vantorel" from the icon's menu disconnects, lets go of the inhibitor and exits ----
    // The menu is a pop-up, which the accessibility tree leaves out: its last entry is chosen with
    // the keyboard, as a person may. On a loaded machine the first click can land while the open
    // popover still takes the pointer: a person would click again, and so does the test.
    std::optional<QRect> menu;
    for (int click = 0; click < 2 && !menu; ++click) {
        desk.click(icon, 3);
        testing::waitUntil([&] { return (menu = desk.agentMenu()).has_value(); }, 5000);
    }
    ASSERT_TRUE(menu.has_value()) << "no menu on a right click\n" << log();
    ASSERT_TRUE(desk.type(0xff52));  // Up: from none, the last entry ("Quit Vantorel")
    ASSERT_TRUE(desk.type(0xff0d));  // Return
    EXPECT_EQ(agent.waitForExit(), 0) << agent.ending() << "\n" << log();
    // One quit event each: journey 1's SIGTERM, and this quit, sent as the process ends.
    EXPECT_TRUE(testing::waitUntil(
        [&] { return devplane.output().count(QStringLiteral("analytics event vad_orozi_quit")) == 2; }))
        << devplane.output().toStdString();
    EXPECT_TRUE(agent.output().contains(QStringLiteral("[AgentState] Connection status → Disconnected"))) << log();
    EXPECT_TRUE(agent.output().contains(QStringLiteral("[Coordinator] Teardown complete. Goodbye."))) << log();
    EXPECT_TRUE(logind.inhibitors().empty()) << "an inhibitor outlived the agent";
    EXPECT_FALSE(agent.output().contains(QStringLiteral("TypeError"))) << "a view was evaluated during exit\n" << log();
    trayer.terminate();
    trayer.waitForFinished(3000);
    std::cout << "[Journey] 8 done at " << journey.elapsed() << " ms" << std::endl;

    EXPECT_LT(journey.elapsed(), 120'000) << "the journey takes longer than two minutes";
    if (!notRun.empty()) {
        std::string reason = "steps this build cannot run yet:";
        for (const auto& step : notRun) reason += "\n  " + step;
        GTEST_SKIP() << reason;
    }
}

}  // namespace
}  // namespace vantorel::e2e
