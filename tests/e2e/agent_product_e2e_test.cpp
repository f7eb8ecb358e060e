// The product end to end: the real agent binary with a private home, keyring and X display, devplane,
// and headless Chromium as its owner. The owner signs in on the page the agent opened, the agent
// registers and connects, the viewer page shows the desktop and its input reaches a small X client,
// a button held on the page is let go, and Ctrl-C ends the agent with its goodbye. Everything
// runs inside a network namespace of its own (`unshare -n`), with loopback only or, where the
// agent's sockets are checked, with one interface besides (as a machine on a network has it). A grant made before the
// start is served to the control plane, and nothing outside it is, not even a file on the clipboard.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "agent_jail.h"
#include "agent_process.h"
#include "agent_requests.h"
#include "core/iso8601.h"
#include "core/paths.h"
#include "core/user_defaults.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/grants/native_folder_scope.h"
#include "tray_desk.h"
#include "e2e_support.h"
#include "input/x_event_recorder.h"
#include "support/devplane_process.h"
#include "support/event_loop.h"
#include "support/own_x_server.h"

namespace vantorel::e2e {
namespace {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

constexpr const char* kProductProject = "demo-product";
constexpr int kDeskWidth = 1280, kDeskHeight = 800;

// The X client's lines, gathered until `done` holds of all of them (or time runs out).
Lines gatherUntil(testing::XEventRecorder& recorder, Lines& all, const std::function<bool(const Lines&)>& done,
                  int timeoutMs = 10'000) {
    testing::waitUntil(
        [&] {
            for (auto& line : recorder.take()) all.push_back(std::move(line));
            return done(all);
        },
        timeoutMs);
    return all;
}

Lines linesStartingWith(const Lines& lines, const std::vector<std::string>& prefixes) {
    Lines out;
    for (const auto& line : lines) {
        for (const auto& prefix : prefixes) {
            if (line.starts_with(prefix)) {
                out.push_back(line);
                break;
            }
        }
    }
    return out;
}

bool contains(const Lines& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// The sockets of one process as ss lists them ("udp UNCONN 0 0 127.0.0.1:5000 0.0.0.0:* ..."):
// every UDP socket, and the TCP sockets that listen.
Lines socketsOf(qint64 pid) {
    Lines out;
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    for (const auto& [protocol, options] : {std::pair{"udp", "-H -uanp"}, std::pair{"tcp", "-H -ltnp"}}) {
        QProcess ss;
        ss.start(QStringLiteral("/usr/bin/ss"), QString::fromLatin1(options).split(' '));
        ss.waitForFinished(5000);
        for (const QByteArray& line : ss.readAllStandardOutput().split('\n'))
            if (line.toStdString().find(owner) != std::string::npos) out.push_back(protocol + (" " + line.simplified().toStdString()));
    }
    return out;
}

// Whether an ss address column ("127.0.0.1:5000", "[::1]:5000", "*:5000") is a loopback address.
bool loopbackColumn(const std::string& column) {
    const auto colon = column.rfind(':');
    std::string host = column.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const auto percent = host.find('%');
    if (percent != std::string::npos) host = host.substr(0, percent);
    const QHostAddress address(QString::fromStdString(host));
    return !address.isNull() && address.isLoopback();
}

// What /proc says of one process: its threads, resident memory and CPU time so far.
struct ProcessFigures {
    long threads = -1;
    long rssKiB = -1;
    double cpuSeconds = -1;
};

ProcessFigures figuresOf(qint64 pid) {
    ProcessFigures out;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            const auto fields = line.simplified().split(' ');
            if (fields.size() < 2) continue;
            if (fields[0] == "Threads:") out.threads = fields[1].toLong();
            if (fields[0] == "VmRSS:") out.rssKiB = fields[1].toLong();
        }
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
        const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            out.cpuSeconds = double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return out;
}

// What the agent sent devplane over signalling, as texts.
std::vector<QString> signalled(testing::DevplaneProcess& devplane) {
    std::vector<QString> out;
    const auto answer = devplane.signalingReceived();
    for (const auto& message : QJsonDocument::fromJson(answer.body).object()[QStringLiteral("messages")].toArray()) {
        out.push_back(message.toString());
    }
    return out;
}

// The connected agent's tray: trayer comes up after the agent, a click on the icon opens the
// popover, AT-SPI reads its status and presses its copy button, the screen's QR code decodes to
// the session link; a second click closes it again.
void checkTrayPopover(const std::string& display, AgentProcess& agent, const QProcessEnvironment& environment) {
    const std::string link = loggedNetworkLink(agent.output());
    ASSERT_FALSE(link.empty()) << agent.output().toStdString();
    QProcess trayer;
    startTrayer(trayer, environment);
    ASSERT_EQ(trayer.state(), QProcess::Running);
    Desk desk(display);
    std::optional<QRect> panel;
    ASSERT_TRUE(testing::waitUntil([&] { return (panel = desk.trayPanel()).has_value(); }, 15'000))
        << "the agent's icon never docked in trayer";
    testing::waitUntil([] { return false; }, 500);
    desk.click(panel->center(), 1);
    // Closed again at the end, whatever failed, so the viewer's clicks land on the desk.
    struct Close {
        Desk& desk;
        QPoint at;
        QProcess& trayer;
        bool open = true;
        ~Close() {
            if (open) {
                desk.click(at, 1);
                testing::waitUntil([] { return false; }, 500);
            }
            trayer.terminate();
            trayer.waitForFinished(3000);
        }
    } close{desk, panel->center(), trayer};

    auto probeEnvironment = environment;
    probeEnvironment.insert(QStringLiteral("XDG_DATA_DIRS"), QStringLiteral("/usr/local/share:/usr/share"));
    const auto probe = runTool(QStringLiteral("/usr/bin/python3"),
                               {qEnvironmentVariable("VT_SOURCE_DIR") + QStringLiteral("/tests/e2e/atspi_probe.py"),
                                QStringLiteral("Ready to control"), QStringLiteral("Copy link")},
                               probeEnvironment);
    ASSERT_TRUE(probe) << "the AT-SPI probe failed";
    const Json read = Json::parse(probe->toStdString(), nullptr, false);
    std::cout << "[AT-SPI] " << read.dump() << "\n";
    EXPECT_TRUE(read.value("found", false)) << read.dump();
    EXPECT_TRUE(read.value("pressed", false)) << read.dump();

    const QImage screen = desk.screenshot();
    const QString shot = qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/e2e-tray-popover.png");
    ASSERT_TRUE(screen.save(shot)) << "the screenshot is kept at " << shot.toStdString();
    const auto decoded = runTool(QStringLiteral("/usr/bin/zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), shot},
                                 environment);
    ASSERT_TRUE(decoded) << "no QR code on the screen";
    // Each code on the screen (an X server without a window manager may keep the main window's
    // last pixels after it is hidden) is the session link.
    const auto codes = decoded->trimmed().split(QLatin1Char('\n'));
    for (const auto& code : codes) EXPECT_EQ(code.toStdString(), link);
    const auto copied = runTool(QStringLiteral("/usr/bin/xclip"),
                                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
                                environment);
    ASSERT_TRUE(copied) << "nothing on the clipboard";
    EXPECT_EQ(copied->toStdString(), link);

    // The status button's menu opens the agent-hooks window (the popover goes away), centred and
    // clear of the points the viewer clicks later: the picker, then Codex's setup page.
    const auto step = [&](const QString& want, const QString& press) {
        const auto out = runTool(QStringLiteral("/usr/bin/python3"),
                                 {qEnvironmentVariable("VT_SOURCE_DIR") + QStringLiteral("/tests/e2e/atspi_probe.py"), want, press},
                                 probeEnvironment);
        const Json json = out ? Json::parse(out->toStdString(), nullptr, false) : Json();
        std::cout << "[AT-SPI] " << json.dump() << "\n";
        return json.is_object() && json.value("found", false) && json.value("pressed", false);
    };
    ASSERT_TRUE(step(QStringLiteral("Ready to control"), QStringLiteral("Ready to control"))) << "the status menu";
    ASSERT_TRUE(step(QStringLiteral("Monitor agents…"), QStringLiteral("Monitor agents…"))) << agent.output().toStdString();
    close.open = false;
    EXPECT_TRUE(step(QStringLiteral("Add an agent"), QStringLiteral("Set up Codex"))) << agent.output().toStdString();
    const auto setup = probeInterface(probeEnvironment, QStringLiteral("Test connection"));
    ASSERT_TRUE(setup) << "the AT-SPI probe failed";
    EXPECT_TRUE(Json::parse(setup->toStdString(), nullptr, false).value("found", false)) << setup->toStdString();
}

// Runs the test again inside a loopback-only namespace; skips only when none can be made here.
#define VT_PRODUCT_IN_LOOPBACK_NAMESPACE(name) VT_RUN_IN_LOOPBACK_NAMESPACE(name, 210'000)

// One product run. `releaseOnClose`: the held button must be let go when the page closes; otherwise
// at the latest when the agent quits.
void runProduct(bool releaseOnClose) {
    testing::DevplaneOptions options;
    options.environment.insert(QStringLiteral("FIREBASE_PROJECT_ID"), QString::fromLatin1(kProductProject));
    testing::DevplaneProcess devplane(options);
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();

    testing::OwnXServer desk(std::to_string(kDeskWidth) + "x" + std::to_string(kDeskHeight) + "x24",
                             {"+extension", "MIT-SHM", "+extension", "XTEST", "+extension", "RANDR"});
    ASSERT_FALSE(desk.display().empty()) << "Xvfb did not start";
    testing::XEventRecorder recorder(desk.display());
    ASSERT_TRUE(recorder.ready());

    AgentSandbox sandbox;
    ASSERT_TRUE(sandbox.ok()) << sandbox.problem();
    auto environment = sandbox.agentEnvironment(devplane, QString::fromStdString(desk.display()),
                                                QString::fromLatin1(kProductProject));
    AccessibilityBus accessibility(environment);
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    AgentProcess agent(environment);
    ASSERT_TRUE(agent.started());

    // First run: the main window shows the sign-in screen; the owner presses "Continue with Google"
    // (through AT-SPI) and the agent sends them to devplane's sign-in page through the browser.
    ASSERT_TRUE(accessibility.ready());
    const QString google = QStringLiteral("Continue with Google");
    const auto shown = probeInterface(environment, google);
    ASSERT_TRUE(shown && Json::parse(shown->toStdString(), nullptr, false).value("found", false))
        << shown.value_or(QStringLiteral("the AT-SPI probe failed")).toStdString() << "\n" << agent.output().toStdString();
    EXPECT_TRUE(sandbox.openedAddresses().empty()) << "a sign-in started before the owner asked for one";
    const auto pressed = probeInterface(environment, google, google);
    ASSERT_TRUE(pressed && Json::parse(pressed->toStdString(), nullptr, false).value("pressed", false))
        << pressed.value_or(QStringLiteral("the AT-SPI probe failed")).toStdString() << "\n" << agent.output().toStdString();
    ASSERT_TRUE(testing::waitUntil([&] { return !sandbox.openedAddresses().empty(); }, 20'000))
        << agent.output().toStdString();
    const std::string signIn = sandbox.openedAddresses().front();
    EXPECT_TRUE(signIn.starts_with(devplane.webURL().toStdString() + "/")) << signIn;
    EXPECT_TRUE(agent.output().contains(
        QStringLiteral("[Coordinator] Waiting for user to sign in and register before connecting.")));

    ProductDriver driver(QString::fromStdString(signIn), devplane.webURL() + QStringLiteral("/viewer"));
    const Json signedIn = driver.next();
    ASSERT_FALSE(signedIn.contains("error")) << signedIn.dump() << "\n" << agent.output().toStdString() << "\n"
                                             << devplane.output().toStdString();
    // The page went on to the agent's own loopback address, which answered and sent the browser on
    // to devplane's hand-off page.
    EXPECT_GT(signedIn["agentStatus"].get<int>(), 0) << signedIn.dump();
    EXPECT_EQ(signedIn.value("landedPath", ""), "/handoff") << signedIn.dump();
    EXPECT_EQ(signedIn.value("landedStatus", 0), 200) << signedIn.dump();
    EXPECT_EQ(signedIn.value("landedText", ""), "You can return to Vantorel.") << signedIn.dump();
    std::cout << "[Sign-in] " << signedIn.dump() << "\n";
    ASSERT_TRUE(agent.waitForOutput(QStringLiteral("[AgentState] Connection status → Connected"), 20'000))
        << agent.output().toStdString() << "\n" << devplane.output().toStdString();
    EXPECT_TRUE(devplane.output().contains(QStringLiteral("signalling session created for device")));
    if (!releaseOnClose) checkTrayPopover(desk.display(), agent, environment);
    // The agent's main window opened at launch and took the focus; the owner's own window is
    // brought back in front, as a person would click on it.
    recorder.focus();
    recorder.take();  // nothing of the sign-in or the tray matters to the desktop
    const ProcessFigures beforeOffer = figuresOf(agent.pid());
    driver.goAhead();

    // The page offers; devplane, as the control plane, sends "START_STREAM" once the agent's answer is
    // on its way to the page (the page itself may not send it).
    const Json offered = driver.next();
    ASSERT_EQ(offered.value("step", ""), "offered") << offered.dump();

    // The viewer shows the desktop within 5 s of opening.
    const Json picture = driver.next();
    ASSERT_FALSE(picture.contains("error")) << picture.dump() << "\n" << agent.output().toStdString();
    EXPECT_LT(picture["openToFirstFrameMs"].get<int>(), 5000) << picture.dump();
    std::cout << "[Measure] viewer: " << picture.dump() << "\n";
    EXPECT_TRUE(devplane.output().contains(QStringLiteral("START_STREAM sent to the answering agent")));
    EXPECT_GT(picture["width"].get<int>(), 0);
    const auto results = signalled(devplane);
    EXPECT_TRUE(std::any_of(results.begin(), results.end(), [](const QString& text) {
        return text.contains(QStringLiteral("\"ACTION_RESULT\"")) &&
               text.contains(QStringLiteral("\"START_STREAM\"")) && text.contains(QStringLiteral("\"success\":true"));
    })) << "the agent answers START_STREAM";
    if (!releaseOnClose) {
        // With the stream up, the ICE agent has not joined SSDP and listens off loopback only for
        // the media, on UDP: no socket on port 1900, a UDP socket on the interface's address, no
        // TCP listener but on loopback.
        const Lines sockets = socketsOf(agent.pid());
        EXPECT_FALSE(sockets.empty()) << "ss lists the agent's sockets";
        bool mediaOnTheInterface = false;
        for (const auto& line : sockets) {
            const auto fields = QString::fromStdString(line).split(' ');
            ASSERT_GE(fields.size(), 6) << line;
            const std::string local = fields[4].toStdString(), peer = fields[5].toStdString();
            EXPECT_FALSE(local.ends_with(":1900") || peer.ends_with(":1900")) << line;
            if (line.starts_with("tcp")) {
                EXPECT_TRUE(loopbackColumn(local)) << line;
            }
            mediaOnTheInterface = mediaOnTheInterface ||
                                  (line.starts_with("udp") && local.starts_with(std::string(kNamespaceInterfaceAddress) + ":"));
        }
        EXPECT_TRUE(mediaOnTheInterface) << ::testing::PrintToString(sockets);
        std::cout << "[Sockets] " << ::testing::PrintToString(sockets) << "\n";
    }
    if (releaseOnClose) {
        // A viewer that only watches a still screen stays: nothing it does not send counts against it.
        QElapsedTimer idle;
        idle.start();
        testing::waitUntil([&] { return idle.elapsed() > 12'000; }, 13'000);
        EXPECT_FALSE(agent.output().contains(QStringLiteral("[WebRTC] Viewer silent")))
            << agent.output().toStdString();
    }
    Lines all;
    gatherUntil(recorder, all, [](const Lines&) { return true; }, 0);
    all.clear();
    driver.goAhead();

    // A click at a quarter across and half down, then "hello", arrive at the X client there.
    const Json sent = driver.next();
    ASSERT_FALSE(sent.contains("error")) << sent.dump();
    ASSERT_TRUE(sent["clicked"].get<bool>() && sent["typed"].get<bool>()) << sent.dump();
    const Lines typed = {"h↓", "h↑", "e↓", "e↑", "l↓", "l↑", "l↓", "l↑", "o↓", "o↑"};
    const auto keysOf = [](const Lines& lines) {
        return linesStartingWith(lines, {"h", "e", "l", "o"});
    };
    gatherUntil(recorder, all, [&](const Lines& lines) { return keysOf(lines).size() >= typed.size(); });
    const std::string clickedAt =
        "motion " + std::to_string(kDeskWidth / 4) + "," + std::to_string(kDeskHeight / 2);
    EXPECT_TRUE(contains(all, clickedAt)) << ::testing::PrintToString(all);
    EXPECT_EQ(linesStartingWith(all, {"button"}), (Lines{"button1↓", "button1↑"})) << ::testing::PrintToString(all);
    EXPECT_EQ(keysOf(all), typed) << ::testing::PrintToString(all);
    all.clear();
    driver.goAhead();

    // A button pressed on the page and held; the page closes without letting go.
    const Json held = driver.next();
    ASSERT_TRUE(held.value("held", false)) << held.dump();
    gatherUntil(recorder, all, [](const Lines& lines) { return contains(lines, "button1↓"); });
    EXPECT_TRUE(contains(all, "motion " + std::to_string(kDeskWidth * 3 / 4) + "," + std::to_string(kDeskHeight / 4)))
        << ::testing::PrintToString(all);
    ASSERT_EQ(linesStartingWith(all, {"button"}), (Lines{"button1↓"})) << ::testing::PrintToString(all);
    driver.goAhead();
    const Json closed = driver.next();
    EXPECT_EQ(closed.value("step", ""), "closed") << closed.dump();
    if (releaseOnClose) {
        QElapsedTimer sinceClose;
        sinceClose.start();
        gatherUntil(recorder, all, [](const Lines& lines) { return contains(lines, "button1↑"); }, 20'000);
        EXPECT_EQ(linesStartingWith(all, {"button"}), (Lines{"button1↓", "button1↑"}))
            << ::testing::PrintToString(all) << "\n" << agent.output().toStdString();
        std::cout << "[Measure] page closed to button released: " << sinceClose.elapsed() << " ms\n";
        // The silent viewer's peer is ended and the encoder rests: a minute on, their threads are
        // gone and most of their memory is back.
        ASSERT_TRUE(agent.waitForOutput(QStringLiteral("[WebRTC] Viewer silent"), 20'000)) << agent.output().toStdString();
        QElapsedTimer sinceSilence;
        sinceSilence.start();
        testing::waitUntil([&] { return sinceSilence.elapsed() > 5'000; }, 6'000);
        const ProcessFigures settling = figuresOf(agent.pid());
        testing::waitUntil([&] { return sinceSilence.elapsed() > 60'000; }, 56'000);
        const ProcessFigures after = figuresOf(agent.pid());
        const double idleSeconds = double(sinceSilence.elapsed() - 5'000) / 1000.0;
        std::cout << "[Measure] before the offer: " << beforeOffer.threads << " threads, " << beforeOffer.rssKiB
                  << " KiB; 60 s after the silence: " << after.threads << " threads, " << after.rssKiB
                  << " KiB; CPU over the last " << idleSeconds << " s: "
                  << 100.0 * (after.cpuSeconds - settling.cpuSeconds) / idleSeconds << " % of a core\n";
        EXPECT_LE(after.threads, beforeOffer.threads) << "the closed peer's threads are gone";
        EXPECT_TRUE(agent.output().contains(QStringLiteral("[WebRTC] Video encoder (H.264) resting until the next viewer")))
            << agent.output().toStdString();
        // Most of the stream's memory is back: what stays (about 7 MiB) is mostly the code of the
        // streaming libraries that the first viewer mapped in. Idle CPU is a figure, printed above.
        EXPECT_LE(after.rssKiB, beforeOffer.rssKiB + 10 * 1024) << "within 10 MiB of before the offer";
        EXPECT_LE(after.rssKiB, 120'000'000 / 1024) << "at most 120 MB";
    }

    // Ctrl-C: the agent says goodbye, and devplane has its offline report and shutdown event.
    EXPECT_EQ(agent.interrupt(), 0) << agent.ending() << "\n" << agent.output().toStdString();
    EXPECT_TRUE(agent.output().contains(QStringLiteral("[Coordinator] Teardown complete. Goodbye.")))
        << agent.output().toStdString();
    bool offline = false, shutdownEvent = false;
    EXPECT_TRUE(testing::waitUntil([&] {
        for (const auto& text : signalled(devplane)) {
            offline = offline || (text.contains(QStringLiteral("DEVICE_TELEMETRY")) &&
                                  text.contains(QStringLiteral("\"offline\"")));
            shutdownEvent = shutdownEvent || text.contains(QStringLiteral("device_shutdown"));
        }
        return offline && shutdownEvent;
    })) << "offline " << offline << ", device_shutdown " << shutdownEvent;
    // Nothing stays pressed once the agent is gone.
    gatherUntil(recorder, all, [](const Lines& lines) { return contains(lines, "button1↑"); });
    EXPECT_EQ(linesStartingWith(all, {"button"}), (Lines{"button1↓", "button1↑"})) << ::testing::PrintToString(all);
}

TEST(AgentProductE2E, SignsInStreamsTakesInputAndSaysGoodbye) {
    VT_RUN_IN_NAMESPACE("AgentProductE2E.SignsInStreamsTakesInputAndSaysGoodbye", 210'000,
                        NamespaceNetwork::withInterface);
    runProduct(false);
}

// Chromium sends nothing when the page closes (no SCTP ABORT or SHUTDOWN, no DTLS alert) and ICE
// stays connected: the agent notices the viewer's receiver reports stopping.
TEST(AgentProductE2E, ClosingTheViewerPageLetsGoOfAHeldButton) {
    VT_PRODUCT_IN_LOOPBACK_NAMESPACE("AgentProductE2E.ClosingTheViewerPageLetsGoOfAHeldButton");
    runProduct(true);
}

// An X server without XTest gives no Accessibility: a signed-out owner's main window shows the
// onboarding page that asks for it, and no sign-in starts.
TEST(AgentProductE2E, WithoutXTestTheMainWindowAsksForAccessibility) {
    VT_PRODUCT_IN_LOOPBACK_NAMESPACE("AgentProductE2E.WithoutXTestTheMainWindowAsksForAccessibility");
    testing::DevplaneOptions options;
    options.environment.insert(QStringLiteral("FIREBASE_PROJECT_ID"), QString::fromLatin1(kProductProject));
    testing::DevplaneProcess devplane(options);
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    testing::OwnXServer desk("1024x768x24", {"+extension", "MIT-SHM", "-extension", "XTEST"});
    ASSERT_FALSE(desk.display().empty()) << "Xvfb did not start";
    AgentSandbox sandbox;
    ASSERT_TRUE(sandbox.ok()) << sandbox.problem();
    auto environment = sandbox.agentEnvironment(devplane, QString::fromStdString(desk.display()),
                                                QString::fromLatin1(kProductProject));
    AccessibilityBus accessibility(environment);
    ASSERT_TRUE(accessibility.ready());
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    AgentProcess agent(environment);
    ASSERT_TRUE(agent.started());
    const auto read = probeInterface(environment, QStringLiteral("Monitor activity on your computer"));
    ASSERT_TRUE(read) << "the AT-SPI probe failed\n" << agent.output().toStdString();
    EXPECT_TRUE(Json::parse(read->toStdString(), nullptr, false).value("found", false))
        << read->toStdString() << "\n" << agent.output().toStdString();
    EXPECT_TRUE(sandbox.openedAddresses().empty());
    EXPECT_EQ(agent.interrupt(), 0) << agent.ending();
}

// The owner granted one folder before the agent started (through the bookmark manager, in the
// agent's own home and authority folder); the agent runs in its namespaces, where the password
// database names that home. The control plane lists the grant, finds the file in it but not its
// namesake outside, reads its metadata and rebuilds it from 64 KiB chunks; the namesake copied to
// the clipboard by another X client gets an id too, but a read of it is refused. A browser client's
// scoped ticket reads the file until the connection drops, and is expired on the next one.
TEST(AgentProductE2E, OnlyTheGrantedFolderIsListedFoundAndRead) {
    VT_PRODUCT_IN_LOOPBACK_NAMESPACE("AgentProductE2E.OnlyTheGrantedFolderIsListedFoundAndRead");
    testing::DevplaneOptions options;
    options.environment.insert(QStringLiteral("FIREBASE_PROJECT_ID"), QString::fromLatin1(kProductProject));
    testing::DevplaneProcess devplane(options);
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    testing::OwnXServer desk("800x600x24", {"+extension", "MIT-SHM", "+extension", "XTEST"});
    ASSERT_FALSE(desk.display().empty()) << "Xvfb did not start";
    AgentSandbox sandbox;
    ASSERT_TRUE(sandbox.ok()) << sandbox.problem();
    AgentJail jail(sandbox.home());
    auto environment = sandbox.agentEnvironment(devplane, QString::fromStdString(desk.display()),
                                                QString::fromLatin1(kProductProject));
    AccessibilityBus accessibility(environment);
    ASSERT_TRUE(accessibility.ready());
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));

    // Every byte value, over three chunks (the last one short).
    std::string content(150'000, '\0');
    std::mt19937 random(46);
    for (auto& c : content) c = static_cast<char>(random() & 0xff);
    const auto granted = sandbox.home() / "Documents" / "Quarterly";
    testing::writeText(granted / "notes-q3.txt", content);
    const auto outside = sandbox.home() / "Elsewhere" / "notes-q3.txt";
    testing::writeText(outside, "not granted\n");
    {
        std::map<std::string, std::string> variables;
        for (const auto& key : environment.keys()) variables[key.toStdString()] = environment.value(key).toStdString();
        core::UserDefaults defaults(core::UserDefaults::standardFile(core::FolderRules::fromEnvironment(variables)));
        files::BookmarkManager bookmarks(std::make_shared<files::UserDefaultsBookmarkPreferences>(defaults),
                                         files::NativeFolderGrantJournal::provider(jail.authorityFolder() / "folder-grants"));
        bookmarks.saveBookmark(granted);
        ASSERT_EQ(bookmarks.activeURLs().size(), 1u);
        ASSERT_FALSE(bookmarks.folderGrantError().has_value());
    }

    AgentProcess agent(environment, jail.program(), jail.arguments(agentBinary()));
    ASSERT_TRUE(agent.started());
    const QString google = QStringLiteral("Continue with Google");
    const auto pressed = probeInterface(environment, google, google);
    ASSERT_TRUE(pressed && Json::parse(pressed->toStdString(), nullptr, false).value("pressed", false))
        << pressed.value_or(QStringLiteral("the AT-SPI probe failed")).toStdString() << "\n" << agent.output().toStdString();
    ASSERT_TRUE(testing::waitUntil([&] { return !sandbox.openedAddresses().empty(); }, 20'000))
        << agent.output().toStdString();
    const auto page = testing::httpRequest("GET", QString::fromStdString(sandbox.openedAddresses().front()));
    ASSERT_EQ(page.status, 302);
    testing::httpRequest("GET", QString::fromUtf8(page.location));
    ASSERT_TRUE(agent.waitForOutput(QStringLiteral("[AgentState] Connection status → Connected"), 20'000))
        << agent.output().toStdString();
    ASSERT_TRUE(testing::waitUntil([&] { return !sessionOf(agent).isEmpty(); }));
    const QString session = sessionOf(agent);
    const auto ask = [&](const char* type, const QString& id, const std::string& payload,
                         const char* answer = "ACTION_RESULT") {
        EXPECT_EQ(inject(devplane, session, type, id, payload.c_str(), "server"), 204) << type;
        const auto reply = messageTo(devplane, id, answer);
        EXPECT_TRUE(reply) << type << " got no " << answer << "\n" << agent.output().toStdString();
        return reply.value_or(QJsonObject{});
    };

    const auto folders = ask("GET_AUTHORIZED_FOLDERS", QStringLiteral("folders"), "{}");
    EXPECT_EQ(folders["success"], true) << shown(folders);
    const auto listed = folders["folders"].toArray();
    ASSERT_EQ(listed.size(), 1) << shown(folders);
    EXPECT_EQ(listed[0].toObject()["displayPath"].toString().toStdString(), granted.string());

    const auto found = ask("SEARCH_FILES", QStringLiteral("search"), R"({"query":"notes-q3"})", "FILE_SEARCH_RESULTS");
    const auto results = found["results"].toArray();
    ASSERT_EQ(results.size(), 1) << "only the one in the grant: " << shown(found);
    const std::string fileId = results[0].toObject()["fileId"].toString().toStdString();
    ASSERT_FALSE(fileId.empty()) << shown(found);

    const auto metadata = ask("READ_FILE_METADATA", QStringLiteral("metadata"), R"({"fileId":")" + fileId + R"("})");
    EXPECT_EQ(metadata["success"], true) << shown(metadata);
    EXPECT_EQ(metadata["sizeBytes"].toInteger(), 150'000) << shown(metadata);
    const std::string version = metadata["version"].toString().toStdString();
    ASSERT_FALSE(version.empty()) << shown(metadata);

    std::string rebuilt;
    std::int64_t offset = 0;
    int chunks = 0;
    for (bool end = false; !end && chunks < 5; ++chunks) {
        const auto chunk = ask("READ_FILE_CHUNK", QStringLiteral("chunk-%1").arg(chunks),
                               R"({"fileId":")" + fileId + R"(","offset":)" + std::to_string(offset) +
                                   R"(,"limit":65536,"expectedVersion":")" + version + R"("})");
        ASSERT_EQ(chunk["success"], true) << shown(chunk);
        const auto bytes = QByteArray::fromBase64(chunk["dataBase64"].toString().toLatin1());
        EXPECT_LE(bytes.size(), 65'536);
        rebuilt.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        offset = chunk["nextOffset"].toInteger();
        end = chunk["eof"].toBool();
    }
    EXPECT_EQ(chunks, 3);
    EXPECT_EQ(rebuilt.size(), content.size());
    EXPECT_TRUE(rebuilt == content) << "the chunks rebuild the file byte for byte";

    // Another X client owns the clipboard and offers the namesake outside the grant as a file.
    const auto uris = sandbox.home() / "copied.uris";
    testing::writeText(uris, "file://" + outside.string() + "\r\n");
    QProcessEnvironment xEnvironment;
    xEnvironment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(desk.display()));
    QProcess copier;
    copier.setProcessEnvironment(xEnvironment);
    copier.start(QStringLiteral("/usr/bin/xclip"),
                 {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                  QStringLiteral("text/uri-list"), QStringLiteral("-i"), QString::fromStdString(uris.string())});
    ASSERT_TRUE(copier.waitForStarted(5000));
    ASSERT_TRUE(testing::waitUntil([&] {
        const auto targets = runTool(QStringLiteral("/usr/bin/xclip"),
                                     {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                      QStringLiteral("-t"), QStringLiteral("TARGETS")},
                                     xEnvironment);
        return targets && targets->contains(QStringLiteral("text/uri-list"));
    })) << "xclip offers the file";
    const auto snapshot = ask("GET_CLIPBOARD", QStringLiteral("clipboard"), R"({"includeText":false})", "CLIPBOARD_SNAPSHOT");
    const auto entries = snapshot["fileEntries"].toArray();
    ASSERT_EQ(entries.size(), 1) << shown(snapshot);
    EXPECT_EQ(entries[0].toObject()["name"].toString().toStdString(), "notes-q3.txt") << shown(snapshot);
    const std::string copiedId = entries[0].toObject()["fileId"].toString().toStdString();
    ASSERT_FALSE(copiedId.empty()) << shown(snapshot);
    EXPECT_NE(copiedId, fileId);
    const auto refused = ask("READ_FILE_CHUNK", QStringLiteral("copied-chunk"),
                             R"({"fileId":")" + copiedId + R"(","offset":0,"limit":65536})");
    EXPECT_EQ(refused["success"], false) << shown(refused);
    EXPECT_EQ(refused["error"].toString().toStdString(), "FOLDER_PERMISSION_REQUIRED") << shown(refused);
    EXPECT_FALSE(refused.contains(QStringLiteral("dataBase64"))) << shown(refused);
    copier.kill();
    copier.waitForFinished(5000);

    // A browser client's scoped search of the grant, then a chunk of the ticket it got; the ticket
    // is bound to the connection, so after devplane drops it and the agent is back, it has expired.
    const auto& item = listed[0].toObject();
    const std::vector<files::NativeFolderGrantSelection> selection{
        {item["id"].toString().toStdString(), item["revision"].toString().toStdString()}};
    const std::string scope = R"({"version":1,"fingerprint":")" + files::NativeFileScope::digest(selection) +
                              R"(","folders":[{"id":")" + selection[0].id + R"(","revision":")" +
                              selection[0].revision + R"("}]})";
    const auto scoped = [&](const QString& id, const std::string& payload) {
        const std::string frame =
            R"({"type":"SCOPED_FILE_ACCESS","sourceRole":"server","sessionId":")" + sessionOf(agent).toStdString() +
            R"(","protocolVersion":"0.1.0","timestamp":")" +
            *core::formatIso8601Millis(QDateTime::currentMSecsSinceEpoch()) + R"(","requestId":")" +
            id.toStdString() + R"(","payload":)" + payload + "}";
        EXPECT_EQ(devplane.injectSignaling(QByteArray::fromStdString(frame)).status, 204);
        const auto reply = replyTo(devplane, id);
        EXPECT_TRUE(reply) << id.toStdString() << " got no answer\n" << agent.output().toStdString();
        return reply.value_or(QJsonObject{});
    };
    const auto ticketSearch = scoped(QStringLiteral("scoped-search"),
                                     R"({"version":1,"operation":"search","connectionId":"browser-1","fileScope":)" +
                                         scope + R"(,"search":{"query":"notes-q3"}})");
    ASSERT_EQ(ticketSearch["success"], true) << shown(ticketSearch);
    const auto tickets = ticketSearch["results"].toArray();
    ASSERT_EQ(tickets.size(), 1) << shown(ticketSearch);
    EXPECT_FALSE(tickets[0].toObject().contains(QStringLiteral("path"))) << shown(ticketSearch);
    const std::string ticketChunk = R"({"version":1,"operation":"chunk","connectionId":"browser-1","fileScope":)" +
                                    scope + R"(,"fileId":")" + tickets[0].toObject()["fileId"].toString().toStdString() +
                                    R"(","offset":0,"limit":65536})";
    const auto first = scoped(QStringLiteral("scoped-chunk"), ticketChunk);
    ASSERT_EQ(first["success"], true) << shown(first);
    EXPECT_TRUE(QByteArray::fromBase64(first["dataBase64"].toString().toLatin1()).toStdString() ==
                content.substr(0, 65'536));
    const auto connections = [&] { return agent.output().count(QStringLiteral("[AgentState] Connection status → Connected")); };
    const auto before = connections();
    ASSERT_EQ(devplane.dropSignaling().status, 204);
    ASSERT_TRUE(testing::waitUntil([&] { return connections() > before; }, 30'000)) << agent.output().toStdString();
    const auto expired = scoped(QStringLiteral("scoped-chunk-again"), ticketChunk);
    EXPECT_EQ(expired["success"], false) << shown(expired);
    EXPECT_EQ(expired["error"].toString().toStdString(), "FILE_REFERENCE_EXPIRED") << shown(expired);

    EXPECT_EQ(agent.interrupt(), 0) << agent.ending() << "\n" << agent.output().toStdString();
}

}  // namespace
}  // namespace vantorel::e2e
