// The views themselves, rendered by the software renderer in windows of an Xvfb of their own: the
// root's width and routing slots, literal outside text, the QR code read back by zbarimg, the copy
// button against the real X clipboard (read by xclip), the pills' geometry, the main window's
// scroll bar, the input recovery sheet releasing a killed run's input through XTest as another X
// client sees it, and the keep-awake panel holding and releasing logind (python3-dbusmock).
#include <gtest/gtest.h>

#include <algorithm>
#include <xcb/xtest.h>

#include <QColor>
#include <QJSValue>
#include <QGuiApplication>
#include <QProcess>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlListReference>
#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScreen>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "core/clock.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "core/user_defaults.h"
#include "i18n/i18n.h"
#include "input/native_input_ownership_journal.h"
#include "input/x_event_recorder.h"
#include "input/x_killed_run.h"
#include "platform/fake/fake_event_poster.h"
#include "platform/linux/xcb_connection.h"
#include "platform/linux/xtest_event_poster.h"
#include "platform/linux/logind_inhibitor.h"
#include "platform/linux/logind_presence.h"
#include "platform/linux/systemd_sleep_setting.h"
#include "support/logind_mock.h"
#include "platform/power_assertion_registry.h"
#include "platform/power_sources.h"
#include "power/intents/sleep_switch_hardware.h"
#include "power/intents/native_power_controller.h"
#include "power/keepawake/keep_awake_power_io.h"
#include "power/keepawake/keepawake_human_owner.h"
#include "power/keepawake/keep_awake_session.h"
#include "power/ownership/native_human_power_owner.h"
#include "power/ownership/native_power_ownership_journal.h"
#include "state/agent_state.h"
#include "state/power_adapters.h"
#include "supervision/scheduled_task_service.h"
#include "support/binding_loops.h"
#include "support/event_loop.h"
#include "support/temp_home.h"
#include "ui/fake_shell_port.h"
#include "ui/scripted_power_recovery.h"
#include "ui/keep_awake_models.h"
#include "ui/shell_interface.h"
#include "ui/shell_port.h"
#include "ui/window_drawing.h"

namespace vantorel::ui {
namespace {

using protocol::PermissionState;
using state::ConnectionStatus;

// The real clipboard behind the fake's other answers.
class ClipboardPort final : public ShellPort {
public:
    explicit ClipboardPort(testing::FakeShellPort& fake) : fake_(fake) {}
    void connectFromUI() override {}
    void disconnectUserInitiated() override {}
    void signOut() override {}
    void signIn(const std::string& provider) override { fake_.signIn(provider); }
    void clearLocalData() override {}
    void cancelScheduledTask(const std::string& id) override { fake_.cancelScheduledTask(id); }
    std::optional<std::string> ownerUid() const override { return std::nullopt; }
    void updateLanguage(const std::string&, const std::string&) override {}
    void requestPermissions() override { fake_.requestPermissions(); }
    void chooseFolders() override {}
    void checkPermissions() override {}
    std::vector<std::filesystem::path> activeFolders() const override { return fake_.folders; }
    void removeFolder(const std::filesystem::path&) override {}
    bool hasScheduledReminders() const override { return fake_.reminders; }
    void logEvent(const std::string& name, const std::map<std::string, std::string>& parameters = {}) override {
        fake_.logEvent(name, parameters);
    }
    void openWebAddress(const std::string&) override {}
    bool writeClipboardText(const QString& text) override;
    std::optional<std::string> informationValue(const std::string&) const override { return std::nullopt; }
    void terminate() override {}

private:
    testing::FakeShellPort& fake_;
};

}  // namespace
}  // namespace vantorel::ui

#include <QClipboard>
#include <QMimeData>

namespace vantorel::ui {
namespace {

bool ClipboardPort::writeClipboardText(const QString& text) {
    auto* item = new QMimeData();
    item->setText(text);
    QGuiApplication::clipboard()->setMimeData(item);
    return QGuiApplication::clipboard()->text() == text;
}

QQuickItem* find(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (auto* child : root->childItems()) {
        if (auto* found = find(child, name)) return found;
    }
    return nullptr;
}

std::vector<QQuickItem*> findAll(QQuickItem* root, const QString& name) {
    std::vector<QQuickItem*> out;
    if (!root) return out;
    if (root->objectName() == name) out.push_back(root);
    for (auto* child : root->childItems()) {
        auto more = findAll(child, name);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

bool shown(QQuickItem* item) { return item && item->isVisible(); }

// How many pixels of two pictures differ (colour only), or -1 when their sizes do.
int differingPixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return -1;
    const QImage left = a.convertToFormat(QImage::Format_RGB32);
    const QImage right = b.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < left.height(); ++y)
        for (int x = 0; x < left.width(); ++x) count += left.pixel(x, y) != right.pixel(x, y);
    return count;
}

// What the window system shows of the window: the frames as drawn, partial repaints included.
QImage onScreen(QQuickWindow& window) { return window.screen()->grabWindow(window.winId()).toImage(); }

// Runs a command with arguments (no shell); its standard output, or none when it failed.
std::optional<QString> run(const QString& program, const QStringList& arguments, int timeoutMs = 10'000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

struct Views : ::testing::Test {
    Views() {
        state::AgentState::Dependencies d{config::Config::fromMap({{"APP_ENV", "production"},
                                                                   {"SESSION_BASE_URL", "https://web.example"}}),
                                          "dev-1", "Studio", {}, nullptr, {}, {}, false, {}};
        state = std::make_unique<state::AgentState>(std::move(d));
        clipboardPort = std::make_unique<ClipboardPort>(port);
        shell = std::make_unique<ShellInterface>(
            ShellServices{*state, *clipboardPort, notices, scheduler, NamedImages(), nullptr});
        i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    }
    ~Views() override {
        probe.reset();
        windows.clear();
        i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    }
    // A window showing the root; the window follows the root's size.
    QQuickItem* host(QQuickItem* root, double visibleHeight = 2000) {
        auto window = std::make_unique<QQuickWindow>();
        window->setColor(QColor(19, 19, 19));
        root->setParentItem(window->contentItem());
        root->setParent(window.get());
        root->setProperty("visibleHeight", visibleHeight);
        window->resize(int(root->implicitWidth()), std::max(1, int(root->implicitHeight())));
        window->show();
        vantorel::testing::waitUntil([&] { return window->isExposed(); }, 5000);
        windows.push_back(std::move(window));
        settle();
        return root;
    }
    // Runs `change`, then waits (at most 5 s) until the window has drawn and sent a frame after it,
    // then settles: what the X server shows is then that frame, whatever the machine's load.
    bool framedAfter(QQuickWindow& window, const std::function<void()>& change) {
        int frames = 0;
        const auto counting = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { ++frames; });
        change();
        const bool drawn = vantorel::testing::waitUntil([&] { return frames > 0; }, 5000);
        QObject::disconnect(counting);
        settle();
        return drawn;
    }
    void settle() {
        vantorel::testing::waitUntil([] { return false; }, 150);
        for (auto& window : windows) {
            if (auto* root = window->contentItem()->childItems().value(0))
                window->resize(int(root->implicitWidth()), std::max(1, int(root->implicitHeight())));
        }
        vantorel::testing::waitUntil([] { return false; }, 100);
    }
    // Shows a window made from `qml`, a Window holding a TickingText named "ticking", and gives
    // that text (none, with a failure, when the window does not come up).
    QQuickItem* showTickingProbe(const char* qml, const char* file) {
        QQmlComponent component(&shell->engine());
        component.setData(qml, QUrl(QStringLiteral("qrc:/vantorel/ui/") + QLatin1String(file)));
        std::unique_ptr<QObject> made(component.create());
        probe.reset(qobject_cast<QQuickWindow*>(made.get()));
        if (!probe) {
            ADD_FAILURE() << "no window: " << component.errorString().toStdString();
            return nullptr;
        }
        made.release();
        probe->show();
        if (!vantorel::testing::waitUntil([&] { return probe->isExposed(); }, 5000)) {
            ADD_FAILURE() << "the window was not shown";
            return nullptr;
        }
        return find(probe->contentItem(), QStringLiteral("ticking"));
    }
    void signInConnected() {
        state->setIsSignedIn(true);
        state->updatePermissions(PermissionState::granted, PermissionState::granted, PermissionState::granted);
        state->setConnectionStatus(ConnectionStatus::connected);
        state->updateSession(std::string("s-42"));
    }

    vantorel::testing::TempDir folder;
    core::ManualScheduler scheduler;
    testing::FakeShellPort port;
    std::unique_ptr<ClipboardPort> clipboardPort;
    ShellNotices notices;
    std::unique_ptr<state::AgentState> state;
    std::unique_ptr<ShellInterface> shell;
    std::vector<std::unique_ptr<QQuickWindow>> windows;
    std::unique_ptr<QQuickWindow> probe;
};

TEST_F(Views, BothHostsAre320WideAndPlaceTheirSlots) {
    auto* popover = host(shell->createPopoverRoot(false));
    ASSERT_TRUE(popover);
    EXPECT_EQ(popover->width(), 320);
    // Signed out without permissions: the onboarding slot.
    EXPECT_TRUE(find(popover, QStringLiteral("slot:onboarding")));
    state->updatePermissions(PermissionState::granted, PermissionState::granted, PermissionState::missing);
    settle();
    EXPECT_TRUE(find(popover, QStringLiteral("slot:signIn")));
    signInConnected();
    settle();
    EXPECT_TRUE(find(popover, QStringLiteral("controlSection")));
    EXPECT_FALSE(shown(find(popover, QStringLiteral("slot:agentMonitoring"))));
    EXPECT_TRUE(shown(find(popover, QStringLiteral("slot:caffeine"))));
    EXPECT_FALSE(shown(find(popover, QStringLiteral("remindersSection"))));
    port.reminders = true;
    state->setDeviceAlias("Studio 2");  // any change re-reads
    settle();
    EXPECT_TRUE(shown(find(popover, QStringLiteral("remindersSection"))));

    auto* main = host(shell->createPopoverRoot(true));
    ASSERT_TRUE(main);
    EXPECT_EQ(main->width(), 320);
    EXPECT_TRUE(shown(find(main, QStringLiteral("slot:agentMonitoring"))));
    // It fits: no scroll bar.
    EXPECT_FALSE(shown(find(main, QStringLiteral("mainScrollBar"))));
}

TEST_F(Views, TheMainWindowScrollsOnlyWhenTheSurfaceIsTallerThanTheCap) {
    signInConnected();
    auto* main = host(shell->createPopoverRoot(true), 300);  // cap 240
    auto* scroller = find(main, QStringLiteral("fitOrScroll"));
    ASSERT_TRUE(scroller);
    EXPECT_EQ(scroller->height(), 240);
    EXPECT_TRUE(shown(find(main, QStringLiteral("mainScrollBar"))));
}

TEST_F(Views, OutsideTextShowsLiterally) {
    signInConnected();
    state->setDeviceAlias("<img src=http://127.0.0.1:9/x>");
    auto* root = host(shell->createPopoverRoot(false));
    auto* name = find(root, QStringLiteral("deviceName"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->property("text").toString(), QStringLiteral("<img src=http://127.0.0.1:9/x>"));
    EXPECT_EQ(name->property("textFormat").toInt(), 0 /* Text.PlainText */);
    // Drawn as text: as wide as its characters, not an (empty) image.
    EXPECT_GT(name->property("contentWidth").toDouble(), 100.0);
}

TEST_F(Views, SleepingReadsSleepingInSpanishToo) {
    state->setIsSignedIn(true);
    state->setConnectionStatus(ConnectionStatus::sleeping);
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    auto* root = host(shell->createPopoverRoot(false));
    auto* label = find(root, QStringLiteral("statusLabel"));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->property("text").toString(), QStringLiteral("Sleeping"));
    EXPECT_TRUE(shown(find(root, QStringLiteral("statusImage"))));
    EXPECT_FALSE(shown(find(root, QStringLiteral("controlSection"))));
}

TEST_F(Views, TheQRCodeDecodesToTheNetworkLinkAndTheCopyReachesTheClipboard) {
    signInConnected();
    auto* root = host(shell->createPopoverRoot(false));
    ASSERT_TRUE(shown(find(root, QStringLiteral("qrImage"))));
    EXPECT_EQ(port.calls, (std::vector<std::string>{"event:handoff_qr_viewed"}));
    const QString png = QString::fromStdString((folder.path() / "popover.png").string());
    const QImage grab = windows.front()->grabWindow();
    ASSERT_TRUE(grab.save(png));
    // Kept beside the build for a person to look at.
    grab.save(qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/ui-popover-connected.png"));
    const auto decoded = run(QStringLiteral("/usr/bin/zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
    ASSERT_TRUE(decoded) << "zbarimg read no code";
    EXPECT_EQ(decoded->trimmed(), QStringLiteral("https://web.example/s-42"));

    auto* copy = find(root, QStringLiteral("copyLinkButton"));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isEnabled());
    QMetaObject::invokeMethod(copy, "clicked");
    settle();
    EXPECT_EQ(find(root, QStringLiteral("copyLinkText"))->property("text").toString(), QStringLiteral("Copied!"));
    EXPECT_EQ(find(root, QStringLiteral("copyLinkBackground"))->property("color").value<QColor>(), QColor(5, 176, 70));
    // Another X client reads what the agent owns.
    QProcess xclip;
    xclip.start(QStringLiteral("/usr/bin/xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                                  QStringLiteral("clipboard")});
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 5000));
    EXPECT_EQ(QString::fromUtf8(xclip.readAllStandardOutput()), QStringLiteral("https://web.example/s-42"));
    EXPECT_EQ(port.calls.back(), "event:handoff_link_copied");
}

// The code is counted each time it comes on screen: when it first appears in a popover that is
// already open, once however often the view redraws, and again when the popover opens anew.
TEST_F(Views, TheQRCodeIsCountedEachTimeItComesOnScreen) {
    const auto viewed = [&] { return std::count(port.calls.begin(), port.calls.end(), "event:handoff_qr_viewed"); };
    state->setIsSignedIn(true);
    state->updatePermissions(PermissionState::granted, PermissionState::granted, PermissionState::granted);
    state->setConnectionStatus(ConnectionStatus::reconnecting);
    auto* root = host(shell->createPopoverRoot(false));
    EXPECT_FALSE(shown(find(root, QStringLiteral("qrCode"))));
    EXPECT_EQ(viewed(), 0);

    state->setConnectionStatus(ConnectionStatus::connected);
    state->updateSession(std::string("s-42"));
    settle();
    ASSERT_TRUE(shown(find(root, QStringLiteral("qrImage"))));
    EXPECT_EQ(viewed(), 1);
    state->updateSession(std::string("s-43"));
    settle();
    EXPECT_EQ(viewed(), 1);

    windows.front()->hide();
    settle();
    windows.front()->show();
    settle();
    EXPECT_EQ(viewed(), 2);
}

TEST_F(Views, WithoutANetworkLinkThePlaceholderShows) {
    state->setIsSignedIn(true);
    ControlSurfaceModel model(shell->services(), false);
    auto* root = host(shell->createView(QStringLiteral("QRCodeView"),
                                        {{QStringLiteral("surface"), QVariant::fromValue(static_cast<QObject*>(&model))}}));
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->property("hasCode").toBool());
    EXPECT_EQ(root->implicitHeight(), 50);
    windows.clear();
}

TEST_F(Views, APermissionRowSaysGrantedOnlyForGranted) {
    struct Case {
        const char* state;
        bool warning;
        bool button, granted;
        const char* symbol;
    };
    const Case cases[] = {
        {"granted", false, false, true, "checkmark.circle.fill"},
        {"missing", false, true, false, "xmark.circle.fill"},
        {"missing", true, true, false, "info.circle.fill"},
        {"needsRelaunch", false, false, false, "xmark.circle.fill"},
        {"unknown", false, false, false, "xmark.circle.fill"},
    };
    for (const auto& c : cases) {
        auto* row = host(shell->createView(QStringLiteral("PermissionRow"),
                                           {{QStringLiteral("label"), QStringLiteral("Screen Recording")},
                                            {QStringLiteral("state"), QString::fromLatin1(c.state)},
                                            {QStringLiteral("buttonLabel"), QStringLiteral("Open Settings")},
                                            {QStringLiteral("isWarning"), c.warning}}));
        ASSERT_TRUE(row);
        SCOPED_TRACE(c.state);
        EXPECT_EQ(shown(find(row, QStringLiteral("permissionButton"))), c.button);
        bool grantedShown = false;
        QString symbol;
        for (auto* child : row->childItems()) {
            if (child->property("text").toString() == QStringLiteral("Granted") && child->isVisible()) grantedShown = true;
            if (child->property("symbol").isValid()) symbol = child->property("symbol").toString();
        }
        EXPECT_EQ(grantedShown, c.granted);
        EXPECT_EQ(symbol.toStdString(), c.symbol);
        windows.clear();
    }
}

TEST_F(Views, PillsAndTheirCarousel) {
    auto* pill = shell->createView(QStringLiteral("PopoverPill"), {});
    ASSERT_TRUE(pill);
    auto* child = new QQuickItem();
    child->setProperty("implicitWidth", 20);
    child->setProperty("implicitHeight", 10);
    QQmlListReference content(pill, "content");
    content.append(child);
    host(pill);
    EXPECT_EQ(pill->width(), 36);
    EXPECT_EQ(pill->height(), 16);
    EXPECT_EQ(child->mapToItem(pill, QPointF(0, 0)), QPointF(8, 3));

    state->setIsSignedIn(true);
    state->updatePermissions(PermissionState::granted, PermissionState::granted, PermissionState::granted);
    for (int i = 0; i < 8; ++i) port.folders.push_back("/home/owner/A rather long folder name " + std::to_string(i));
    auto* root = host(shell->createPopoverRoot(false));
    auto* carousel = find(root, QStringLiteral("folderCarousel"));
    ASSERT_TRUE(shown(carousel));
    EXPECT_EQ(findAll(root, QStringLiteral("folderPill")).size(), 8u);
    EXPECT_GT(carousel->property("contentWidth").toDouble(), carousel->width());
    EXPECT_TRUE(carousel->property("interactive").toBool());
    for (auto* item : carousel->childItems())
        EXPECT_STRNE(item->metaObject()->className(), "QQuickScrollBar") << "no scroll bar in the row";
}

std::vector<QString> texts(const std::vector<QQuickItem*>& items) {
    std::vector<QString> out;
    for (auto* item : items)
        if (item->isVisible()) out.push_back(item->property("text").toString());
    return out;
}

TEST_F(Views, OnboardingShowsTheMissingPermissionsPage) {
    auto* root = host(shell->createPopoverRoot(false));
    auto* view = find(root, QStringLiteral("onboardingView"));
    ASSERT_TRUE(view);
    EXPECT_EQ(root->implicitWidth(), 320);
    EXPECT_EQ(texts(findAll(root, QStringLiteral("benefitTitle"))),
              (std::vector<QString>{QStringLiteral("Live screenshots"), QStringLiteral("Visual app monitoring"),
                                    QStringLiteral("Remote screen viewing"), QStringLiteral("Secure screen sharing")}));
    // Where the screenshots stay, and no recording indicator: the X display shows none.
    EXPECT_TRUE(shown(find(root, QStringLiteral("screenshotsCard"))));
    EXPECT_FALSE(find(root, QStringLiteral("mockMenuBar")));
    EXPECT_EQ(find(root, QStringLiteral("stepText1"))->property("text").toString(), QStringLiteral("1 of 2"));
    EXPECT_EQ(find(root, QStringLiteral("stepDot1"))->property("color").value<QColor>(), QColor(0xA2, 0x59, 0xFF));
    EXPECT_EQ(find(root, QStringLiteral("stepBar"))->property("color").value<QColor>(), QColor::fromRgbF(1, 1, 1, 0.1f));
    // Without the application image the computer symbol stands in.
    EXPECT_TRUE(shown(find(root, QStringLiteral("fallbackLogo"))));
    windows.front()->grabWindow().save(qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/ui-onboarding.png"));

    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    settle();
    EXPECT_EQ(find(root, QStringLiteral("stepText1"))->property("text").toString(), QStringLiteral("1 de 2"));
    EXPECT_EQ(find(root, QStringLiteral("onboardingTitle"))->property("text").toString(),
              QStringLiteral("Monitorea y controla tu equipo"));

    // Screen Recording granted, Accessibility unknown: the second page, the first marker checked.
    state->updatePermissions(PermissionState::granted, PermissionState::unknown, PermissionState::missing);
    settle();
    EXPECT_FALSE(shown(find(root, QStringLiteral("screenshotsCard"))));
    EXPECT_EQ(find(root, QStringLiteral("stepBar"))->property("color").value<QColor>(), QColor::fromRgbF(0.2, 0.8, 0.4));
    EXPECT_EQ(find(root, QStringLiteral("stepDot2"))->property("color").value<QColor>(), QColor::fromRgbF(0.2, 0.8, 0.4));
    auto* press = find(root, QStringLiteral("onboardingButton"));
    ASSERT_TRUE(press);
    QMetaObject::invokeMethod(press, "clicked");
    ASSERT_FALSE(port.calls.empty());
    EXPECT_EQ(port.calls.back(), "requestPermissions");
}

TEST_F(Views, SignInShowsTheErrorWordForWord) {
    state->updatePermissions(PermissionState::granted, PermissionState::granted, PermissionState::missing);
    auto* root = host(shell->createPopoverRoot(false));
    ASSERT_TRUE(find(root, QStringLiteral("signInView")));
    EXPECT_EQ(find(root, QStringLiteral("signInTitle"))->property("text").toString(),
              QStringLiteral("Connect this computer to Vantorel"));
    EXPECT_EQ(std::count(port.calls.begin(), port.calls.end(), "event:signin_viewed"), 1);
    auto* apple = find(root, QStringLiteral("appleButton"));
    auto* google = find(root, QStringLiteral("googleButton"));
    ASSERT_TRUE(apple && google);
    EXPECT_LT(apple->mapToScene({0, 0}).y(), google->mapToScene({0, 0}).y());
    EXPECT_TRUE(shown(find(root, QStringLiteral("googleSymbol"))));
    EXPECT_FALSE(shown(find(root, QStringLiteral("authError"))));

    state->setAuthError(std::string("<b>x</b>"));
    settle();
    auto* error = find(root, QStringLiteral("authError"));
    ASSERT_TRUE(shown(error));
    EXPECT_EQ(error->property("text").toString(), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(error->property("textFormat").toInt(), 0 /* Text.PlainText */);
    EXPECT_EQ(error->property("horizontalAlignment").toInt(), int(Qt::AlignHCenter));
    EXPECT_EQ(error->property("color").value<QColor>(), QColor(0xFF, 0x3B, 0x30));
    windows.front()->grabWindow().save(qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/ui-sign-in.png"));

    // Spanish: the longer feature texts stay inside the column (24 from each side), the gaps
    // giving way first, each shown whole at one size, and the screen stays where it is. Two
    // features only: nothing here is notarized.
    const QPointF titleBefore = find(root, QStringLiteral("signInTitle"))->mapToScene({0, 0});
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    settle();
    // The slot sizes the screen.
    auto* view = find(root, QStringLiteral("screen:signIn"));
    auto* row = find(root, QStringLiteral("featureRow"));
    ASSERT_TRUE(view && row);
    // The row as it is, then squeezed: its texts shrink together (where each fitted alone, at 215
    // one was drawn at 6 and the other at 7).
    for (const int width : {320, 215}) {
        view->setWidth(width);
        settle();
        const QRectF placed = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
        EXPECT_GE(placed.left(), 24 - 0.5) << width << ": " << placed.left();
        EXPECT_LE(placed.right(), width - 24 + 0.5) << width << ": " << placed.right();
        const auto texts = findAll(row, QStringLiteral("featureText"));
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0]->property("text").toString(), QStringLiteral("Cifrado de\nextremo a extremo"));
        EXPECT_EQ(texts[1]->property("text").toString(), QStringLiteral("Conexión\ndirecta"));
        std::set<int> sizes;
        for (auto* text : texts) {
            const QString shownText = text->property("text").toString();
            const QRectF box = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
            EXPECT_LE(box.right(), placed.right() + 0.5) << width << ": " << shownText.toStdString();
            // Whole: both lines, nothing elided.
            EXPECT_FALSE(text->property("truncated").toBool()) << width << ": " << shownText.toStdString();
            EXPECT_EQ(text->property("lineCount").toInt(), 2) << width << ": " << shownText.toStdString();
            EXPECT_LE(text->property("contentWidth").toDouble(), text->width() + 0.5) << width << ": " << shownText.toStdString();
            // The size drawn, whatever the one asked for.
            sizes.insert(text->property("fontInfo").value<QJSValue>().property("pixelSize").toInt());
        }
        ASSERT_EQ(sizes.size(), 1u) << width << ": the feature texts are drawn at different sizes";
        if (width == 320) {
            EXPECT_EQ(*sizes.begin(), 8);
        } else if (width == 215) {
            EXPECT_LT(*sizes.begin(), 8);
        }
    }
    view->setWidth(320);
    settle();
    EXPECT_EQ(find(root, QStringLiteral("signInTitle"))->mapToScene({0, 0}).x(), titleBefore.x());
    windows.front()->grabWindow().save(qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/ui-sign-in-es.png"));
}

// The items of a pop-up field's menu window, in order, with the checked ones marked "*".
std::vector<QString> menuItems(QQuickWindow* menu) {
    std::vector<QString> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (item->objectName().startsWith(QStringLiteral("menuItem:")))
            out.push_back(item->objectName().mid(9) + (item->property("checked").toBool() ? "*" : ""));
        for (auto* child : item->childItems()) walk(child);
    };
    walk(menu->contentItem());
    return out;
}

QQuickItem* menuItem(QQuickWindow* menu, const QString& title) {
    return find(menu->contentItem(), QStringLiteral("menuItem:") + title);
}

TEST_F(Views, TheKeepAwakePanelAndItsMenus) {
    signInConnected();
    auto* root = host(shell->createPopoverRoot(false));
    auto* panel = find(root, QStringLiteral("caffeineView"));
    ASSERT_TRUE(panel);
    EXPECT_TRUE(find(root, QStringLiteral("caffeine:inactive")));
    EXPECT_TRUE(shown(find(root, QStringLiteral("stayAwakeButton"))));
    EXPECT_TRUE(shown(find(root, QStringLiteral("reviewSleepSettings"))));
    EXPECT_FALSE(shown(find(root, QStringLiteral("caffeineNotice"))));
    // No battery: no lid-closed row; the display switch shows the stored preference.
    EXPECT_FALSE(shown(find(root, QStringLiteral("lidClosedRow"))));
    EXPECT_TRUE(find(root, QStringLiteral("displayOnSwitch"))->property("checked").toBool());

    auto* duration = find(root, QStringLiteral("durationDropdown"));
    ASSERT_TRUE(duration);
    EXPECT_EQ(find(duration, QStringLiteral("dropdownTitle"))->property("text").toString(), QStringLiteral("1 hour"));
    QMetaObject::invokeMethod(duration, "openMenu");
    auto* menu = qobject_cast<QQuickWindow*>(duration->property("menu").value<QObject*>());
    ASSERT_TRUE(menu);
    vantorel::testing::waitUntil([&] { return menu->isVisible(); }, 2000);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_TRUE(root->window()->isVisible()) << "the popover stays open under its menu";
    EXPECT_EQ(menuItems(menu), (std::vector<QString>{"5 min", "10 min", "15 min", "30 min", "1 hour*", "2 hours",
                                                      "4 hours", "8 hours", "Indefinite"}));
    // Dismissed: nothing changes.
    menu->close();
    settle();
    EXPECT_EQ(find(duration, QStringLiteral("dropdownTitle"))->property("text").toString(), QStringLiteral("1 hour"));
    // A choice is written once the menu closed.
    QMetaObject::invokeMethod(duration, "openMenu");
    QMetaObject::invokeMethod(menuItem(menu, QStringLiteral("Indefinite")), "clicked");
    settle();
    EXPECT_FALSE(menu->isVisible());
    EXPECT_EQ(find(duration, QStringLiteral("dropdownTitle"))->property("text").toString(),
              QStringLiteral("Indefinite"));
    windows.front()->grabWindow().save(qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/ui-keep-awake.png"));

    // Spanish: the thresholds are translated, the durations are not.
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    settle();
    auto* dim = find(root, QStringLiteral("dimThresholdDropdown"));
    ASSERT_TRUE(dim);
    QMetaObject::invokeMethod(dim, "openMenu");
    auto* dimMenu = qobject_cast<QQuickWindow*>(dim->property("menu").value<QObject*>());
    ASSERT_TRUE(dimMenu);
    EXPECT_EQ(menuItems(dimMenu), (std::vector<QString>{"Desactivado*", "30 seg", "1 min", "3 min", "5 min"}));
    QMetaObject::invokeMethod(menuItem(dimMenu, QStringLiteral("3 min")), "clicked");
    settle();
    EXPECT_TRUE(state->prefDimWhenIdle());
    EXPECT_EQ(state->prefDimIdleThreshold(), 180);
    EXPECT_EQ(find(dim, QStringLiteral("dropdownTitle"))->property("text").toString(), QStringLiteral("3 min"));
    EXPECT_EQ(find(duration, QStringLiteral("dropdownTitle"))->property("text").toString(),
              QStringLiteral("Indefinite"));

    // The display switch writes the preference; the view redraws from it.
    QMetaObject::invokeMethod(find(root, QStringLiteral("displayOnSwitch")), "toggleRequested", Q_ARG(bool, false));
    settle();
    EXPECT_FALSE(state->prefPreventDisplaySleep());
    EXPECT_FALSE(find(root, QStringLiteral("displayOnSwitch"))->property("checked").toBool());
}

TEST_F(Views, RemindersShowTheirCountdownAndCancel) {
    signInConnected();
    auto* root = host(shell->createPopoverRoot(false));
    EXPECT_FALSE(shown(find(root, QStringLiteral("remindersSection"))));
    const auto now = scheduler.clock().wallMillis();
    supervision::ScheduledTask task;
    task.taskId = "5F0C6D2E-0000-4000-8000-000000000001";
    task.firesAt = now + 3'725'000;
    task.hint = "<i>Stand up</i>";
    task.appName = "Terminal";
    state->setScheduledTasks({task});
    port.reminders = true;
    state->setDeviceAlias("Studio 2");
    settle();
    ASSERT_TRUE(shown(find(root, QStringLiteral("remindersSection"))));
    EXPECT_EQ(find(root, QStringLiteral("tasksTitle"))->property("text").toString(), QStringLiteral("Scheduled tasks"));
    EXPECT_EQ(find(root, QStringLiteral("reminderCountdown"))->property("text").toString(), QStringLiteral("1h 02m"));
    EXPECT_EQ(find(root, QStringLiteral("reminderHint"))->property("text").toString(), QStringLiteral("<i>Stand up</i>"));
    EXPECT_TRUE(shown(find(root, QStringLiteral("appBadge"))));
    EXPECT_FALSE(shown(find(root, QStringLiteral("tasksError"))));
    scheduler.advance(std::chrono::milliseconds(125'000));
    settle();
    EXPECT_EQ(find(root, QStringLiteral("reminderCountdown"))->property("text").toString(), QStringLiteral("1h 00m"));
    QMetaObject::invokeMethod(find(root, QStringLiteral("cancelReminder")), "clicked");
    EXPECT_EQ(port.calls.back(), "cancel:5F0C6D2E-0000-4000-8000-000000000001");

    // A supervised job below the reminder, the refresh error in orange and the note.
    authority::NativeSupervisedJobRecord job;
    job.id = "9d8c7b6a-0000-4000-8000-00000000000f";
    job.hint = "<b>Deploy</b>";
    job.firesAt = scheduler.clock().wallMillis() + 90'000;
    state->setSupervisedJobs({job});
    state->setSupervisedJobsError(std::string("Scheduled tasks are unavailable. Reconnect to check them."));
    state->setSupervisedJobsTruncated(true);
    settle();
    EXPECT_EQ(find(root, QStringLiteral("jobHint"))->property("text").toString(), QStringLiteral("<b>Deploy</b>"));
    EXPECT_EQ(find(root, QStringLiteral("jobStatus"))->property("text").toString(),
              QStringLiteral("Scheduled for the external agent"));
    EXPECT_EQ(find(root, QStringLiteral("jobRelative"))->property("text").toString(), QStringLiteral("in 1 minute"));
    auto* error = find(root, QStringLiteral("tasksError"));
    ASSERT_TRUE(shown(error));
    EXPECT_EQ(error->property("color").value<QColor>(), QColor("orange"));
    EXPECT_EQ(find(root, QStringLiteral("tasksTruncated"))->property("text").toString(),
              QStringLiteral("Showing the latest 100 tasks."));
    QMetaObject::invokeMethod(find(root, QStringLiteral("cancelJob")), "clicked");
    EXPECT_EQ(port.calls.back(), "cancel:supervised:9D8C7B6A-0000-4000-8000-00000000000F");
}

// A second's tick redraws only the countdown texts: the rows stay the same items in the same
// places, each countdown moves on by one second and shows whole.
TEST_F(Views, ACountdownTickKeepsTheRowsAndTheirPlaces) {
    signInConnected();
    auto* root = host(shell->createPopoverRoot(true));
    const auto now = scheduler.clock().wallMillis();
    std::vector<supervision::ScheduledTask> tasks;
    for (int i = 0; i < 5; ++i) {
        supervision::ScheduledTask task;
        task.taskId = "5F0C6D2E-0000-4000-8000-00000000000" + std::to_string(i);
        task.firesAt = now + (10 + 10 * i) * 60'000 + 500;
        task.hint = "Reminder " + std::to_string(i + 1) + ", pick up the keys";  // descenders just above the countdown
        task.appName = "Terminal";
        tasks.push_back(task);
    }
    state->setScheduledTasks(tasks);
    port.reminders = true;
    state->setDeviceAlias("Studio 2");
    settle();

    struct Seen {
        QQuickItem* row;
        QQuickItem* countdown;
        QRectF rowPlace, countdownPlace, badgePlace;
    };
    const auto place = [](QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    const auto look = [&] {
        std::vector<Seen> seen;
        for (auto* row : findAll(root, QStringLiteral("reminderRow"))) {
            auto* countdown = find(row, QStringLiteral("reminderCountdown"));
            auto* badge = find(row, QStringLiteral("appBadge"));
            if (!countdown || !badge) continue;
            seen.push_back({row, countdown, place(row), place(countdown), place(badge)});
        }
        return seen;
    };
    const auto before = look();
    ASSERT_EQ(before.size(), 5u);
    EXPECT_EQ(before[0].countdown->property("text").toString(), QStringLiteral("10:00"));

    auto& window = *windows.back();
    ASSERT_TRUE(framedAfter(window, [&] { scheduler.advance(std::chrono::milliseconds(1000)); }));
    const auto after = look();
    ASSERT_EQ(after.size(), before.size());
    const std::vector<QString> expected{"9:59", "19:59", "29:59", "39:59", "49:59"};
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].row, before[i].row);
        EXPECT_EQ(after[i].countdown->property("text").toString(), expected[i]);
        // Read by assistive technology as the text it shows.
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(after[i].countdown);
        ASSERT_TRUE(spoken);
        EXPECT_EQ(spoken->role(), QAccessible::StaticText);
        EXPECT_EQ(spoken->text(QAccessible::Name), expected[i]);
        EXPECT_FALSE(after[i].countdown->property("truncated").toBool());
        EXPECT_GE(after[i].countdown->width(), after[i].countdown->implicitWidth());
        EXPECT_EQ(after[i].rowPlace, before[i].rowPlace);
        EXPECT_EQ(after[i].countdownPlace.topLeft(), before[i].countdownPlace.topLeft());
    }
    // Past the first row the texts kept their length, so nothing beside them moved.
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i].badgePlace, before[i].badgePlace) << i;

    // Each countdown draws itself onto an opaque picture of its box, so the tick repainted only
    // that box; what the X server shows after that partial repaint is the full picture, and a
    // plain text of the same strings standing in for them draws exactly the same pixels.
    for (const auto& seen : after) EXPECT_TRUE(seen.countdown->property("opaque").toBool());
    const QImage backed = window.grabWindow();
    EXPECT_EQ(differingPixels(onScreen(window), backed), 0);
    for (const auto& seen : after) seen.countdown->setProperty("backed", false);
    settle();
    for (const auto& seen : after) EXPECT_TRUE(shown(find(seen.countdown, QStringLiteral("tickingFallback"))));
    EXPECT_EQ(differingPixels(window.grabWindow(), backed), 0);
}

// A ticking text lays a new text out from the glyphs of characters it laid out before, unless a
// pair of them is kerned, falls back to another font or holds a space, and draws again only the
// glyphs that changed: whichever way, each text in turn has the size and the pixels a plain text
// of it has.
TEST_F(Views, ATickingTextDrawsEachTextAsAPlainTextDoes) {
    struct Font {
        const char* family;
        int pixelSize;
        int weight;
    };
    const std::vector<Font> fonts{{"monospace", 11, QFont::Medium}, {"monospace", 12, QFont::Normal}, {"", 13, QFont::Normal}};
    const std::vector<QString> texts{"10:00", "9:59", "9:58", "9:48", "8:48", "59:59", "1:00:00", "0:59:59", "0:01",
                                     "1h 05m", "1h 04m", "9:59", "1AVAWATo:Ta1", "1AVAWATo:Ta2",
                                     QStringLiteral("firing\u2026"), QStringLiteral("\u221E"), "", "12:34", "12:35",
                                     "To", "Ta", "0123456789", "98:76:54:32:10"};
    auto* ticking = showTickingProbe(
        "import QtQuick\nWindow { color: Qt.rgba(19 / 255, 19 / 255, 19 / 255, 1); width: 220; height: 40\n"
        "  Rectangle { anchors.fill: parent; color: Qt.rgba(1, 1, 1, 0.03) }\n"
        "  TickingText { objectName: 'ticking'; x: 3; y: 5; underlay: Qt.rgba(1, 1, 1, 0.03) } }",
        "TickingProbe.qml");
    ASSERT_TRUE(ticking);
    auto* window = probe.get();
    auto* label = find(ticking, QStringLiteral("tickingLabel"));
    auto* plain = find(ticking, QStringLiteral("tickingFallback"));
    ASSERT_TRUE(label && plain);
    // Each grab lays out, syncs and draws the scene as it stands, a partial repaint of the picture
    // included, so no frame needs to be awaited between the texts: handling the posted events will do.
    for (const auto& font : fonts) {
        QFont chosen = ticking->property("font").value<QFont>();
        chosen.setFamily(QString::fromLatin1(font.family));
        chosen.setPixelSize(font.pixelSize);
        chosen.setWeight(QFont::Weight(font.weight));
        ticking->setProperty("font", chosen);
        const auto trace = [&](const QString& text) {
            return QStringLiteral("%1 %2px: \"%3\"").arg(font.family).arg(font.pixelSize).arg(text).toStdString();
        };
        // One text after another on the picture, as the seconds change them.
        ticking->setProperty("backed", true);
        std::vector<std::pair<QSizeF, QImage>> drawn;
        for (const auto& text : texts) {
            ticking->setProperty("text", text);
            QCoreApplication::processEvents();
            ASSERT_TRUE(shown(label)) << trace(text);
            drawn.emplace_back(QSizeF(label->implicitWidth(), label->implicitHeight()), window->grabWindow());
        }
        ticking->setProperty("backed", false);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(trace(texts[i]));
            ticking->setProperty("text", texts[i]);
            QCoreApplication::processEvents();
            ASSERT_TRUE(shown(plain));
            EXPECT_EQ(drawn[i].first, QSizeF(std::ceil(plain->implicitWidth()), std::ceil(plain->implicitHeight())));
            EXPECT_EQ(differingPixels(window->grabWindow(), drawn[i].second), 0);
        }
    }
}

// A ticking text given a clock shows and speaks the clock's text as it changes, and nothing once
// the clock is taken away; a hidden one keeps up without drawing, and draws on showing again.
TEST_F(Views, ATickingTextFollowsItsClock) {
    auto* ticking = showTickingProbe("import QtQuick\nWindow { color: 'black'; width: 120; height: 30\n"
                                     "  TickingText { objectName: 'ticking'; x: 4; y: 4 } }",
                                     "ClockProbe.qml");
    ASSERT_TRUE(ticking);
    auto* window = probe.get();
    const auto spoken = [&] { return QAccessible::queryAccessibleInterface(ticking)->text(QAccessible::Name); };

    vantorel::ui::CountdownClock clock;
    clock.setText(QStringLiteral("0:10"));
    ticking->setProperty("clock", QVariant::fromValue<QObject*>(&clock));
    EXPECT_EQ(ticking->property("text").toString(), QStringLiteral("0:10"));
    EXPECT_EQ(spoken(), QStringLiteral("0:10"));
    clock.setText(QStringLiteral("0:08"));
    QCoreApplication::processEvents();
    const QImage eight = window->grabWindow();
    clock.setText(QStringLiteral("0:09"));
    EXPECT_EQ(ticking->property("text").toString(), QStringLiteral("0:09"));
    EXPECT_EQ(spoken(), QStringLiteral("0:09"));
    QCoreApplication::processEvents();
    EXPECT_NE(differingPixels(window->grabWindow(), eight), 0);

    // Hidden behind its plain stand-in, it follows the clock and shows the latest text on return;
    // the first picture of its new box, drawn after two texts came before one frame, is the plain
    // text's too.
    ticking->setProperty("backed", false);
    clock.setText(QStringLiteral("0:08"));
    QCoreApplication::processEvents();
    EXPECT_EQ(differingPixels(window->grabWindow(), eight), 0);
    ticking->setProperty("backed", true);
    QCoreApplication::processEvents();
    EXPECT_EQ(differingPixels(window->grabWindow(), eight), 0);

    ticking->setProperty("clock", QVariant::fromValue<QObject*>(nullptr));
    EXPECT_EQ(ticking->property("text").toString(), QString());
    EXPECT_EQ(spoken(), QString());
    clock.setText(QStringLiteral("0:07"));
    EXPECT_EQ(ticking->property("text").toString(), QString());
}

// A tick is drawn by the window's next frame, wherever the box lies: what the X server then shows
// of the box is what a frame of the whole scene draws, whether another item covers it (a later
// sibling, a popup, a grandchild of a later sibling reaching into it), an ancestor fades, clips or
// scales it, or it lies between pixels; and a later frame that draws the whole window again shows
// the latest text.
TEST_F(Views, ATickingTextDrawsItsTicksThroughTheWindowsFrames) {
    struct Case {
        const char* name;
        const char* body;  // holds the TickingText named "ticking"
    };
    const Case cases[] = {
        {"clear", "TickingText { objectName: 'ticking'; x: 4; y: 4 }"},
        {"covered by a later item",
         "TickingText { objectName: 'ticking'; x: 4; y: 4 }\n"
         "  Rectangle { x: 12; y: 0; width: 8; height: 30; color: Qt.rgba(1, 0, 0, 0.5) }"},
        {"under a popup",
         "TickingText { objectName: 'ticking'; x: 4; y: 4 }\n"
         "  ToolTip { visible: true; x: 60; y: 30; text: 'over' }"},
        {"reached into by a grandchild of a later item",
         "TickingText { objectName: 'ticking'; x: 4; y: 4 }\n"
         "  Item { x: 100; Item { Rectangle { x: -88; y: 0; width: 8; height: 30; color: Qt.rgba(1, 0, 0, 0.5) } } }"},
        {"faded", "Item { opacity: 0.5; TickingText { objectName: 'ticking'; x: 4; y: 4 } }"},
        {"clipped", "Item { clip: true; width: 20; height: 30; TickingText { objectName: 'ticking'; x: 4; y: 4 } }"},
        {"scaled by an ancestor's transform",
         "Item { transform: Scale { xScale: 2; yScale: 2 }\n"
         "  TickingText { objectName: 'ticking'; x: 4; y: 4 } }"},
        {"between pixels", "TickingText { objectName: 'ticking'; x: 4.5; y: 4 }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray qml = QByteArray("import QtQuick\nimport QtQuick.Controls\n"
                                          "Window { color: Qt.rgba(19 / 255, 19 / 255, 19 / 255, 1); width: 160; height: 60\n  ") +
                               c.body + " }";
        auto* ticking = showTickingProbe(qml.constData(), "TickProbe.qml");
        ASSERT_TRUE(ticking);
        auto* window = probe.get();
        vantorel::ui::CountdownClock clock;
        clock.setText(QStringLiteral("0:10"));
        ticking->setProperty("clock", QVariant::fromValue<QObject*>(&clock));
        ASSERT_TRUE(framedAfter(*window, [] {}));
        const QRect box = ticking->mapRectToScene(ticking->boundingRect()).toAlignedRect();
        const QImage before = onScreen(*window).copy(box);

        EXPECT_TRUE(framedAfter(*window, [&] { clock.setText(QStringLiteral("0:09")); }));
        const QImage ticked = onScreen(*window).copy(box);
        EXPECT_NE(differingPixels(ticked, before), 0);
        EXPECT_EQ(differingPixels(ticked, window->grabWindow().copy(box)), 0);

        // A frame that draws the whole window again: a new size.
        ASSERT_TRUE(framedAfter(*window, [&] { window->resize(window->width() + 1, window->height()); }));
        EXPECT_EQ(differingPixels(onScreen(*window).copy(box), ticked), 0);
        probe.reset();
    }
}

// A sheet window refuses Escape and the window manager's close while busy, and tells its
// presenter when it went away.
TEST_F(Views, ASheetStaysWhileBusy) {
    QQmlComponent component(&shell->engine());
    component.setData("import QtQuick\nSheetWindow { open: true; busy: true; Item { width: 470; height: 120 } }",
                      QUrl(QStringLiteral("qrc:/vantorel/ui/BusySheet.qml")));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    auto* sheet = qobject_cast<QQuickWindow*>(object.get());
    ASSERT_TRUE(sheet);
    vantorel::testing::waitUntil([&] { return sheet->isExposed(); }, 5000);
    EXPECT_EQ(sheet->width(), 470);
    EXPECT_EQ(sheet->modality(), Qt::WindowModal);
    int dismissed = 0;
    QObject::connect(sheet, SIGNAL(dismissed()), sheet, SLOT(deleteLater()));  // never runs while busy
    QObject::connect(sheet, &QQuickWindow::visibleChanged, [&](bool on) { dismissed += on ? 0 : 1; });
    sheet->close();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(sheet, &escape);
    settle();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(dismissed, 0);
    QObject::disconnect(sheet, SIGNAL(dismissed()), sheet, SLOT(deleteLater()));
    sheet->setProperty("busy", false);
    QCoreApplication::sendEvent(sheet, &escape);
    settle();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(dismissed, 1);
}

QQuickWindow* sheetWindow(QQuickItem* root, const char* name) {
    for (auto* child : root->findChildren<QQuickWindow*>())
        if (child->objectName() == QLatin1String(name)) return child;
    return nullptr;
}

// The power recovery sheet over a recovery the test steps through, opened from the keep-awake
// panel: the saved settings under the introduction, still listed while the restore waits for
// another copy; no introduction where no saved setting shows (a finished review, a review held
// up only by another copy).
struct PowerRecoverySheetView : Views {
    PowerRecoverySheetView() {
        recovery->review.pmset = power::SleepSwitchRecord{};
        recovery->review.pmset->phase = power::SleepSwitchRecord::Phase::applied;
        recovery->review.ownership.owner = power::NativePowerOwnerRecord{};
        power::NativeBrightnessTarget display;
        display.kind = power::NativeBrightnessTarget::Kind::display;
        display.boot = "B0000000-0000-4000-8000-000000000000";
        display.identifier = "intel_backlight";
        recovery->review.brightness = power::NativeBrightnessRecord{};
        power::NativeBrightnessRecord::Entry dimmed;
        dimmed.target = display;
        dimmed.before = 0.75;
        dimmed.written = 0.4;
        dimmed.phase = power::NativeBrightnessRecord::Phase::applied;
        recovery->review.brightness->entries.push_back(dimmed);
        recovery->review.brightnessObserved.push_back({display, 0.4f, false});
        shell.reset();
        state::AgentState::PowerServices power;
        power.scheduler = &scheduler;
        power.recovery = recovery;
        state = std::make_unique<state::AgentState>(state::AgentState::Dependencies{
            config::Config::fromMap({}), "dev-1", "Studio", {}, nullptr, {}, {}, false, std::move(power)});
        shell = std::make_unique<ShellInterface>(
            ShellServices{*state, *clipboardPort, notices, scheduler, NamedImages(), nullptr});
    }
    ~PowerRecoverySheetView() override {
        windows.clear();
        shell.reset();
        state.reset();
    }
    std::shared_ptr<testing::ScriptedRecovery> recovery = std::make_shared<testing::ScriptedRecovery>();
};

TEST_F(PowerRecoverySheetView, ListsTheSavedSettingsUnderItsIntroduction) {
    signInConnected();
    auto* root = host(shell->createPopoverRoot(false));
    QMetaObject::invokeMethod(find(root, QStringLiteral("reviewSleepSettings")), "clicked");
    settle();
    auto* sheet = sheetWindow(root, "powerRecoverySheet");
    ASSERT_TRUE(sheet && sheet->isVisible());
    auto* content = sheet->contentItem();
    const auto shownRows = [&] {
        std::vector<std::string> out;
        for (auto* row : findAll(content, QStringLiteral("reviewRow")))
            if (shown(row))
                out.push_back((row->property("label").toString() + " = " + row->property("value").toString()).toStdString());
        return out;
    };
    const std::vector<std::string> settings = {"Sleep disabled (saved) = No", "Display brightness = Now 40% → saved 75%"};
    auto* intro = find(content, QStringLiteral("recoveryIntro"));
    ASSERT_TRUE(intro);
    EXPECT_TRUE(shown(intro));
    EXPECT_EQ(shownRows(), (std::vector<std::string>{"Previous session = Started by you", settings[0], settings[1]}));
    sheet->grabWindow().save(qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/ui-power-recovery.png"));

    // Confirmed while another copy runs: the restore waits, and what it will bring back stays.
    recovery->phase = "waitingForOwner";
    recovery->operation = true;
    recovery->announce();
    settle();
    EXPECT_EQ(find(content, QStringLiteral("phaseText"))->property("text").toString(),
              QStringLiteral("A Vantorel session still needs to close before recovery."));
    EXPECT_TRUE(shown(intro));
    EXPECT_EQ(shownRows(), settings);
    sheet->grabWindow().save(qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/ui-power-recovery-waiting.png"));

    // Done: nothing is pending, nothing is promised.
    recovery->phase = "complete";
    recovery->operation = false;
    recovery->announce();
    settle();
    EXPECT_FALSE(shown(intro));
    EXPECT_TRUE(shownRows().empty());

    // A review that only another running copy holds up: its note, and no promise of settings.
    power::NativePowerRecoveryReview others;
    others.id = "R9";
    others.otherInstances = {4242};
    recovery->review = others;
    recovery->phase = "review";
    recovery->announce();
    settle();
    EXPECT_FALSE(shown(intro));
    EXPECT_TRUE(shownRows().empty());
    EXPECT_TRUE(shown(find(content, QStringLiteral("reviewNote"))));
}

// The input-recovery sheet over the real controller and a journal left by a killed run: opened
// from the popover in a 470-wide window, confirmed, then closed with Done.
struct RecoverySheet : Views {
    RecoverySheet() {
        const auto dir = folder.path() / "authority";
        std::filesystem::create_directories(folder.path() / "proc");
        auto journal = input::NativeInputOwnershipJournal::open(dir);
        journal->admit({"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E", "11111111-2222-4333-8444-555555555555",
                        "66666666-7777-4888-9999-aaaaaaaaaaaa", "claim", "1:e", "holder", "dev-1"});
        auto snapshot = journal->snapshot();
        snapshot.pending = {input::NativeInputRelease::ofKey(4)};
        std::ofstream(dir / "input-ownership.json", std::ios::trunc) << *input::encodeSnapshot(snapshot);
        shell.reset();
        state::AgentState::Dependencies d{config::Config::fromMap({}), "dev-1", "Studio", {}, nullptr, {}, {}, false, {}};
        d.inputRecovery = input::NativeInputRecoveryIO::SystemParts{poster, &clock, dir, folder.path() / "proc"};
        state = std::make_unique<state::AgentState>(std::move(d));
        state->inputRecoveryReady = [] { return true; };
        shell = std::make_unique<ShellInterface>(
            ShellServices{*state, *clipboardPort, notices, scheduler, NamedImages(), nullptr});
    }
    ~RecoverySheet() override {
        // The state reads this clock: it goes first.
        windows.clear();
        shell.reset();
        state.reset();
    }
    core::ManualClock clock;
    std::shared_ptr<platform::FakeEventPoster> poster = std::make_shared<platform::FakeEventPoster>();
};

TEST_F(RecoverySheet, ConfirmingClearsTheRecordedInput) {
    signInConnected();
    auto* root = host(shell->createPopoverRoot(false));
    auto* open = find(root, QStringLiteral("recoveryButton"));
    ASSERT_TRUE(shown(open));
    QMetaObject::invokeMethod(open, "clicked");
    settle();
    auto* sheet = sheetWindow(root, "inputRecoverySheet");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->width(), 470);
    EXPECT_TRUE(root->window()->isVisible()) << "the popover stays under its sheet";
    auto* content = sheet->contentItem();
    EXPECT_EQ(find(content, QStringLiteral("inputRecoveryTitle"))->property("text").toString(),
              QStringLiteral("Recover remote input"));
    EXPECT_EQ(find(find(content, QStringLiteral("keysRow")), QStringLiteral("count"))->property("text").toString(),
              QStringLiteral("1"));
    EXPECT_FALSE(shown(find(content, QStringLiteral("desktopBlock"))));
    auto* confirm = find(content, QStringLiteral("confirmButton"));
    ASSERT_TRUE(shown(confirm));
    EXPECT_FALSE(confirm->isEnabled());
    QMetaObject::invokeMethod(find(content, QStringLiteral("consent")), "toggleRequested", Q_ARG(bool, true));
    settle();
    EXPECT_TRUE(confirm->isEnabled());
    QMetaObject::invokeMethod(confirm, "clicked");
    scheduler.runPending();
    settle();
    EXPECT_EQ(find(content, QStringLiteral("phaseText"))->property("text").toString(),
              QStringLiteral("The recorded input is cleared. No session was resumed."));
    EXPECT_FALSE(poster->events.empty());
    sheet->grabWindow().save(qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/ui-input-recovery.png"));
    auto* done = find(content, QStringLiteral("leadingButton"));
    EXPECT_EQ(done->property("text").toString(), QStringLiteral("Done"));
    QMetaObject::invokeMethod(done, "clicked");
    settle();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(root->property("popover").value<QObject*>()->property("showingInputRecovery").toBool());
    EXPECT_FALSE(shown(find(root, QStringLiteral("recoveryButton"))));
}

// The same sheet releasing on the X server: a killed run left "c" and the left button held through
// XTest on its own connection, then moved the pointer on, and its journal says so. Confirming in
// the sheet releases both, as another client of the server sees them.
struct RecoverySheetOnX : Views {
    void SetUp() override {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) GTEST_SKIP() << "needs an X display (run through with-xvfb)";
        display = std::make_shared<platform::XDisplay>(std::string(name));
        recorder = std::make_unique<vantorel::testing::XEventRecorder>(name);
        ASSERT_TRUE(recorder->ready());
        killedRun = xcb_connect(name, nullptr);
        ASSERT_EQ(xcb_connection_has_error(killedRun), 0);
        const std::uint8_t keycodeOfC = vantorel::testing::keycodeOf(*recorder, 'c');
        ASSERT_NE(keycodeOfC, 0);
        vantorel::testing::holdKeyAndLeftButton(killedRun, keycodeOfC);

        const auto dir = folder.path() / "authority";
        std::filesystem::create_directories(folder.path() / "proc");
        auto journal = input::NativeInputOwnershipJournal::open(dir);
        journal->admit({"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E", "11111111-2222-4333-8444-555555555555",
                        "66666666-7777-4888-9999-aaaaaaaaaaaa", "claim", "1:e", "holder", "dev-1"});
        auto snapshot = journal->snapshot();
        snapshot.pending = {input::NativeInputRelease::ofKey(8), input::NativeInputRelease::ofButton("left", {200, 150})};
        std::ofstream(dir / "input-ownership.json", std::ios::trunc) << *input::encodeSnapshot(snapshot);
        received();

        shell.reset();
        state::AgentState::Dependencies d{config::Config::fromMap({}), "dev-1", "Studio", {}, nullptr, {}, {}, false, {}};
        d.inputRecovery = input::NativeInputRecoveryIO::SystemParts{
            std::make_shared<platform::XTestEventPoster>(display), &clock, dir, folder.path() / "proc"};
        state = std::make_unique<state::AgentState>(std::move(d));
        state->inputRecoveryReady = [] { return true; };
        shell = std::make_unique<ShellInterface>(
            ShellServices{*state, *clipboardPort, notices, scheduler, NamedImages(), nullptr});
    }
    void TearDown() override {
        windows.clear();
        shell.reset();
        state.reset();
        if (killedRun) vantorel::testing::endKilledRun(killedRun);
    }
    std::vector<std::string> received() {
        if (auto c = display->connection()) vantorel::testing::XEventRecorder::roundTrip(c->get());
        return recorder->takeDetailed();
    }
    core::ManualClock clock;
    std::shared_ptr<platform::XDisplay> display;
    std::unique_ptr<vantorel::testing::XEventRecorder> recorder;
    xcb_connection_t* killedRun = nullptr;
};

TEST_F(RecoverySheetOnX, ConfirmingReleasesTheKilledRunsKeyAndButton) {
    signInConnected();
    auto* root = host(shell->createPopoverRoot(false));
    QMetaObject::invokeMethod(find(root, QStringLiteral("recoveryButton")), "clicked");
    settle();
    auto* sheet = sheetWindow(root, "inputRecoverySheet");
    ASSERT_TRUE(sheet);
    auto* content = sheet->contentItem();
    EXPECT_EQ(find(find(content, QStringLiteral("keysRow")), QStringLiteral("count"))->property("text").toString(),
              QStringLiteral("1"));
    auto* confirm = find(content, QStringLiteral("confirmButton"));
    QMetaObject::invokeMethod(find(content, QStringLiteral("consent")), "toggleRequested", Q_ARG(bool, true));
    settle();
    ASSERT_TRUE(confirm->isEnabled());
    // The recorder's window on top with the focus: the releases reach it, not the sheet.
    recorder->focus();
    received();
    QMetaObject::invokeMethod(confirm, "clicked");
    scheduler.runPending();
    settle();
    EXPECT_EQ(find(content, QStringLiteral("phaseText"))->property("text").toString(),
              QStringLiteral("The recorded input is cleared. No session was resumed."));
    EXPECT_EQ(received(), (std::vector<std::string>{"button1↑ at 640,480", "c↑ []"}));
    EXPECT_FALSE(input::NativeInputOwnershipJournal::open(folder.path() / "authority")->snapshot().hasOwner());
    EXPECT_EQ(find(content, QStringLiteral("leadingButton"))->property("text").toString(), QStringLiteral("Done"));
}

// The keep-awake panel over the application's real power services: the owner's session over the
// system power IO and the process's assertion registry, whose holds are inhibitors of
// python3-dbusmock's logind on a private bus, the human owner's journal and the cloud controller in
// the test's folder.
struct KeepAwakeOverLogind : Views {
    void SetUp() override {
        if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
        const auto journals = folder.path() / "authority";
        auto inhibitor = std::make_shared<platform::LogindSleepInhibitor>(bus.address());
        ASSERT_TRUE(inhibitor->isAvailable());
        registry = std::make_shared<platform::PowerAssertionRegistry>(powerScheduler, inhibitor);
        const auto sources = std::make_shared<platform::FakePowerSources>();
        const std::shared_ptr<core::UserDefaults> lentDefaults(std::shared_ptr<core::UserDefaults>(), &defaults);
        const std::shared_ptr<const core::Clock> lentClock(std::shared_ptr<const core::Clock>(), &clock);
        const std::function<bool()> sudoers = [] { return false; };
        const auto sleepSetting = std::make_shared<platform::SystemdSleepSetting>();
        std::shared_ptr<power::NativeHumanPowerOwner> humanOwner = power::NativeHumanPowerOwner::system(lentClock, journals);
        session = std::make_shared<power::keepawake::KeepAwakeSession>(
            power::keepawake::KeepAwakePowerIO::system(
                {&powerScheduler, registry, sources, lentDefaults,
                 std::make_shared<platform::LogindSleepWakeMonitor>(bus.address()), sudoers}),
            std::make_shared<power::SleepSwitchHardwareProvider>(
                std::make_shared<power::SleepSwitchHardware>(sleepSetting), powerScheduler, journals),
            power::keepawake::KeepAwakeHumanOwner::of(humanOwner));
        power::NativePowerControllerIO::SystemParts parts;
        parts.scheduler = &powerScheduler;
        parts.registry = registry;
        parts.pmset = std::make_shared<power::SleepSwitchHardware>(sleepSetting);
        parts.powerSources = sources;
        parts.wake = std::make_shared<platform::LogindSleepWakeMonitor>(bus.address());
        parts.sudoers = sudoers;
        parts.directory = journals;
        auto controller = std::make_shared<power::NativePowerController>(
            power::NativePowerControllerIO::system([] { return true; }, std::move(parts)), powerScheduler);
        shell.reset();
        state = std::make_unique<state::AgentState>(state::AgentState::Dependencies{
            config::Config::fromMap({}), "dev-1", "Studio", {}, &defaults, {}, {}, false,
            state::adaptPowerServices(powerScheduler, {nullptr, session, humanOwner, controller, nullptr,
                                              [sources] { return sources->hasPowerSource(); }, sudoers})});
        shell = std::make_unique<ShellInterface>(
            ShellServices{*state, *clipboardPort, notices, scheduler, NamedImages(), nullptr});
    }
    void TearDown() override {
        windows.clear();
        shell.reset();
        state.reset();
    }
    // The one shown of the items of that name.
    static QQuickItem* visible(QQuickItem* root, const char* name) {
        for (auto* item : findAll(root, QString::fromLatin1(name)))
            if (item->isVisible()) return item;
        return nullptr;
    }

    vantorel::testing::LogindMockBus bus;
    core::SystemClock clock;
    core::QtScheduler powerScheduler{clock};
    core::UserDefaults defaults{folder.path() / "defaults.json"};
    std::shared_ptr<platform::PowerAssertionRegistry> registry;
    std::shared_ptr<power::keepawake::KeepAwakeSession> session;
};

TEST_F(KeepAwakeOverLogind, StayAwakeHoldsTheSessionsInhibitorAndStopReleasesIt) {
    signInConnected();
    auto* root = host(shell->createPopoverRoot(false));
    ASSERT_TRUE(find(root, QStringLiteral("caffeine:inactive")));
    ASSERT_TRUE(bus.inhibitors().empty());

    QMetaObject::invokeMethod(find(root, QStringLiteral("stayAwakeButton")), "clicked");
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return find(root, QStringLiteral("caffeine:active")); }, 15000));
    settle();
    auto* status = visible(root, "activeStatus");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->property("text").toString(), QStringLiteral("Keeping this computer awake"));
    // The fresh panel's hour, counted down in real time.
    const QString countdown = visible(root, "countdown")->property("text").toString();
    EXPECT_TRUE(QRegularExpression("^(59:[0-5][0-9]|1:00:00)$").match(countdown).hasMatch()) << countdown.toStdString();
    // It ticks as an opaque picture of its box on the window's colour: a tick repaints only that
    // box, to the pixels a full frame has.
    EXPECT_TRUE(visible(root, "countdown")->property("opaque").toBool());
    ASSERT_TRUE(framedAfter(*windows.back(), [&] {
        vantorel::testing::waitUntil([&] { return visible(root, "countdown")->property("text").toString() != countdown; },
                                     3000);
    }));
    const QImage backed = windows.back()->grabWindow();
    EXPECT_EQ(differingPixels(onScreen(*windows.back()), backed), 0);
    // Drawn as a plain text of the same font, the countdown has the same pixels.
    visible(root, "countdown")->setProperty("backed", false);
    settle();
    EXPECT_TRUE(shown(find(visible(root, "countdown"), QStringLiteral("tickingFallback"))));
    EXPECT_EQ(differingPixels(windows.back()->grabWindow(), backed), 0);
    visible(root, "countdown")->setProperty("backed", true);
    // Each live assertion of the session is one inhibitor of ours in logind.
    ASSERT_GT(registry->liveCount(), 0u);
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return bus.inhibitors().size() == registry->liveCount(); }));
    for (const auto& held : bus.inhibitors()) {
        EXPECT_EQ(held[1], "Vantorel") << held.join(' ').toStdString();
        EXPECT_EQ(held[3], "block");
    }

    QMetaObject::invokeMethod(visible(root, "stopButton"), "clicked");
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return find(root, QStringLiteral("caffeine:inactive")); }, 15000));
    EXPECT_EQ(registry->liveCount(), 0u);
    EXPECT_TRUE(vantorel::testing::waitUntil([&] { return bus.inhibitors().empty(); }));
    EXPECT_FALSE(session->isActive());
    settle();
    EXPECT_FALSE(shown(find(root, QStringLiteral("caffeineNotice"))));
    const auto head = power::NativePowerOwnershipJournal::open(folder.path() / "authority")->snapshot();
    if (head.owner) {
        EXPECT_NE(head.owner->state, power::NativePowerOwnerRecord::State::active);
    }
}

}  // namespace
}  // namespace vantorel::ui

int main(int argc, char** argv) {
    vantorel::testing::useTemporaryHome();
    ::testing::InitGoogleTest(&argc, argv);
    vantorel::testing::failOnBindingLoops();
    vantorel::ui::chooseWindowDrawing();
    QGuiApplication app(argc, argv);
    vantorel::core::markMainThread();
    return RUN_ALL_TESTS();
}
