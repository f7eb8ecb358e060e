// The tray interface's view models on a real application state, a recording shell port and virtual
// time: the palette's hex reader, the popover's routing and height cap, the control surface's
// sections and labels, the copy link, permission rows, the account menu, the openers, and the
// signed-out screens (onboarding steps, sign-in events and errors).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QPainter>

#include "core/log.h"
#include "core/scheduler.h"
#include "i18n/i18n.h"
#include "input/native_input_ownership_journal.h"
#include "platform/fake/fake_event_poster.h"
#include "state/agent_state.h"
#include "support/temp_home.h"
#include "ui/fake_shell_port.h"
#include "ui/openers.h"
#include "ui/screen_placement.h"
#include "ui/symbols.h"
#include "ui/shell_models.h"
#include "ui/vt_theme.h"
#include "ui/welcome_models.h"

namespace vantorel::ui {
namespace {

using protocol::PermissionState;
using state::ConnectionStatus;
using namespace std::chrono_literals;

TEST(VTThemeHex, ReadsSixDigitsAndNothingElse) {
    struct Case {
        const char16_t* text;
        int r, g, b;
    };
    const Case cases[] = {
        {u"#131313", 19, 19, 19}, {u"131313", 19, 19, 19}, {u" 131313 ", 19, 19, 19}, {u"#FFF", 0, 0, 0},
        {u"#13131380", 0, 0, 0},  {u"", 0, 0, 0},          {u"#!.", 0, 0, 0},         {u"12ZZ34", 0, 0, 18},
        {u"0x1234", 0, 0x12, 0x34}, {u"#A259FF", 0xA2, 0x59, 0xFF}, {u"(e5e2e1);", 229, 226, 225},
    };
    for (const auto& c : cases) {
        const QColor color = colorFromHex(QStringView(c.text));
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        EXPECT_EQ(color.red(), c.r);
        EXPECT_EQ(color.green(), c.g);
        EXPECT_EQ(color.blue(), c.b);
        EXPECT_EQ(color.alpha(), 255);
    }
    EXPECT_EQ(colorFromHex(u"#131313"), colorFromHex(u" 131313 "));
    const auto& theme = VTTheme::shared();
    EXPECT_EQ(theme.surface, QColor(19, 19, 19));
    EXPECT_EQ(theme.surfaceBright, QColor(57, 57, 57));
    EXPECT_NE(theme.surfaceBright, theme.surfaceHighest);
    EXPECT_NEAR(theme.borderLight.alphaF(), 0.1, 0.005);
    EXPECT_NEAR(theme.borderFaint.alphaF(), 0.05, 0.005);
}

// The tray icon sits on panels of any colour: each status image shows a shape of its own, not only
// its status dot, over a white panel and over a dark one.
TEST(StatusImages, ReadOnLightAndDarkPanels) {
    const NamedImages images;
    for (const char* name : {"connected", "connecting", "reconnecting", "disconnected", "keep-awake"}) {
        const auto image = images.image(QString::fromLatin1(name), 18);
        ASSERT_TRUE(image) << name;
        for (const QColor panel : {QColor(Qt::white), QColor(0xEE, 0xEE, 0xEE), QColor(0x20, 0x20, 0x20), QColor(Qt::black)}) {
            QImage shown(18, 18, QImage::Format_ARGB32);
            shown.fill(panel);
            QPainter(&shown).drawImage(0, 0, *image);
            int standsOut = 0;
            for (int y = 0; y < 18; ++y)
                for (int x = 0; x < 18; ++x) {
                    if (x >= 9 && y >= 8) continue;  // the status dot's corner
                    if (std::abs(qGray(shown.pixel(x, y)) - qGray(panel.rgb())) >= 80) ++standsOut;
                }
            EXPECT_GE(standsOut, 20) << name << " on " << panel.name().toStdString();
        }
    }
}

// Menus open at the pointer and turn where the screen ends, or beside the field that opens them;
// sheets sit over their window; all stay inside the available area.
TEST(ScreenPlacement, MenusAndSheetsStayInsideTheArea) {
    const QRect area(0, 22, 1280, 778);
    struct MenuCase {
        QPoint pointer;
        QSize size;
        QPoint expected;
    };
    const MenuCase menus[] = {
        {{100, 100}, {120, 126}, {100, 100}},    // room: at the pointer
        {{1250, 300}, {120, 126}, {1130, 300}},  // the right edge: to the left of the pointer
        {{600, 760}, {120, 126}, {600, 634}},    // the bottom: above the pointer
        {{1275, 795}, {120, 126}, {1155, 669}},  // the corner: both
        {{50, 300}, {1400, 126}, {0, 300}},      // wider than the area: its left edge shows
    };
    for (const auto& c : menus) {
        EXPECT_EQ(menuOrigin(c.pointer, c.size, area), c.expected) << c.pointer.x() << "," << c.pointer.y();
        if (c.size.width() <= area.width()) {
            EXPECT_TRUE(area.contains(QRect(menuOrigin(c.pointer, c.size, area), c.size)));
        }
    }
    // A field's menu opens beside the field, never over it while one side has room.
    struct FieldCase {
        QRect field;
        QSize size;
        QPoint expected;
    };
    const FieldCase fields[] = {
        {{100, 100, 100, 22}, {120, 126}, {100, 124}},  // room: just below, its left edge on the field's
        {{600, 700, 100, 22}, {120, 126}, {600, 572}},  // the bottom: just above
        {{1220, 300, 60, 22}, {120, 126}, {1160, 324}}, // the right edge: moved in, still below
        {{100, 300, 100, 22}, {120, 700}, {100, 100}},  // taller than either side: inside the area
    };
    for (const auto& c : fields) {
        const QRect menu(fieldMenuOrigin(c.field, c.size, area), c.size);
        EXPECT_EQ(menu.topLeft(), c.expected) << c.field.x() << "," << c.field.y();
        EXPECT_TRUE(area.contains(menu)) << c.field.x() << "," << c.field.y();
        const bool room = c.size.height() + 2 <= std::max(area.bottom() - c.field.bottom(), c.field.top() - area.top());
        EXPECT_EQ(menu.intersects(c.field), !room) << c.field.x() << "," << c.field.y();
    }
    // Over the main window at the top centre; over a window at the left edge, moved in.
    EXPECT_EQ(sheetOrigin(QRect(480, 46, 320, 480), QSize(510, 490), area), QPoint(385, 41));
    EXPECT_EQ(sheetOrigin(QRect(-100, 300, 320, 400), QSize(470, 200), area), QPoint(0, 400));
    EXPECT_EQ(keptInside(QPoint(1200, 700), QSize(200, 200), area), QPoint(1080, 600));
}

TEST(Openers, OnlyFixedHttpsAddresses) {
    EXPECT_EQ(openerAddress(kOpenAbout), std::optional<std::string>(kProductSite));
    EXPECT_TRUE(std::string(kProductSite).starts_with("https://"));
    EXPECT_EQ(openerAddress(kOpenScreenRecordingSettings), std::nullopt);
    EXPECT_EQ(openerAddress(kOpenAccessibilitySettings), std::nullopt);
    EXPECT_EQ(openerAddress("https://example.com"), std::nullopt);
    EXPECT_EQ(openerAddress("file:///etc/passwd"), std::nullopt);
}

struct Shell : ::testing::Test {
    explicit Shell(bool withRecovery = false) {
        std::filesystem::create_directories(folder.path() / "proc");
        if (withRecovery) seedKilledRun();
        state::AgentState::Dependencies d{config::Config::fromMap({{"APP_ENV", "production"},
                                                                   {"SESSION_BASE_URL", "https://web.example"}}),
                                          "dev-1", "Studio", {}, nullptr, {}, {}, false, {}};
        if (withRecovery)
            d.inputRecovery = input::NativeInputRecoveryIO::SystemParts{poster, &clock, dir, folder.path() / "proc"};
        state = std::make_unique<state::AgentState>(std::move(d));
        bridge = std::make_unique<StateBridge>(*state, port);
        services = std::make_unique<ShellServices>(
            ShellServices{*state, port, notices, scheduler, NamedImages(QString()), bridge.get()});
        i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    }
    ~Shell() override { i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en")); }
    void seedKilledRun() {
        auto journal = input::NativeInputOwnershipJournal::open(dir);
        journal->admit({"9B2B3A60-3A8F-4C4B-9E4C-8A1F2B3C4D5E", "11111111-2222-4333-8444-555555555555",
                        "66666666-7777-4888-9999-aaaaaaaaaaaa", "claim", "1:e", "holder", "dev-1"});
        auto s = journal->snapshot();
        s.pending = {input::NativeInputRelease::ofKey(4)};
        std::ofstream(dir / "input-ownership.json", std::ios::trunc) << *input::encodeSnapshot(s);
    }
    void connectWithSession() {
        state->setConnectionStatus(ConnectionStatus::connected);
        state->updateSession(std::string("s-42"));
    }

    vantorel::testing::TempDir folder;
    std::filesystem::path dir = folder.path() / "authority";
    core::ManualClock clock;
    core::ManualScheduler scheduler{clock};
    std::shared_ptr<platform::FakeEventPoster> poster = std::make_shared<platform::FakeEventPoster>();
    testing::FakeShellPort port;
    ShellNotices notices;
    std::unique_ptr<state::AgentState> state;
    std::unique_ptr<StateBridge> bridge;
    std::unique_ptr<ShellServices> services;
    core::LogCapture logs;
};

TEST_F(Shell, RoutesOnSignInAndBothPermissions) {
    struct Case {
        bool signedIn;
        PermissionState screen, ax;
        bool main;
        const char* route;
    };
    const Case cases[] = {
        {false, PermissionState::needsRelaunch, PermissionState::granted, false, "onboarding"},
        {false, PermissionState::granted, PermissionState::missing, false, "onboarding"},
        {false, PermissionState::granted, PermissionState::granted, false, "signIn"},
        {false, PermissionState::granted, PermissionState::granted, true, "signIn"},
        {true, PermissionState::missing, PermissionState::missing, false, "controlSurface"},
        {true, PermissionState::missing, PermissionState::missing, true, "fitOrScroll"},
    };
    for (const auto& c : cases) {
        state->setIsSignedIn(c.signedIn);
        state->updatePermissions(c.screen, c.ax, PermissionState::missing);
        PopoverModel popover(*services, c.main);
        EXPECT_EQ(popover.route().toStdString(), c.route) << c.signedIn << c.main;
    }
    EXPECT_EQ(popoverHeightCap(250), 240);
    EXPECT_EQ(popoverHeightCap(1000), 936);
    EXPECT_TRUE(std::isinf(popoverHeightCap(-1)));
}

TEST_F(Shell, ModelsAnnounceEveryChangeTheyDeriveFrom) {
    PopoverModel popover(*services, false);
    int changes = 0;
    QObject::connect(&popover, &PopoverModel::changed, [&] { ++changes; });
    state->setIsSignedIn(true);
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    port.folders = {"/home/owner/Projects"};
    port.onFoldersChanged();
    EXPECT_EQ(changes, 3);
}

struct ShellWithRecovery : Shell {
    ShellWithRecovery() : Shell(true) {}
};

TEST_F(ShellWithRecovery, TheRecoveryButtonShowsOnlyWhileAReviewIsPending) {
    PopoverModel popover(*services, false);
    ASSERT_TRUE(popover.hasRecoveryController());
    ASSERT_TRUE(popover.showsRecoveryButton());
    EXPECT_EQ(popover.recoveryButtonText(), QStringLiteral("Recover remote input"));
    const auto controller = state->inputRecoveryController();
    const auto reviewBefore = controller->phase();
    popover.appeared();  // a pending review is not refreshed away
    EXPECT_EQ(controller->phase(), reviewBefore);
    popover.openRecovery();
    EXPECT_TRUE(popover.showingInputRecovery());
    popover.recoveryDismissed();
    EXPECT_FALSE(popover.showingInputRecovery());
    controller->cancel();
}

TEST_F(Shell, NoRecoveryButtonWithoutAReview) {
    PopoverModel popover(*services, false);
    EXPECT_FALSE(popover.showsRecoveryButton());
}

TEST_F(Shell, StatusLabelsAndColours) {
    ControlSurfaceModel surface(*services, false);
    struct Case {
        ConnectionStatus status;
        std::int64_t attempts;
        const char* language;
        const char* label;
        QColor color;
        const char* image;
    };
    const auto& theme = VTTheme::shared();
    const Case cases[] = {
        {ConnectionStatus::connecting, 0, "en", "Connecting…", theme.statusYellow, "connecting"},
        {ConnectionStatus::reconnecting, 0, "en", "Reconnecting…", QColor(0xFF, 0x95, 0x00), "reconnecting"},
        {ConnectionStatus::reconnecting, 3, "en", "Reconnecting (3)", QColor(0xFF, 0x95, 0x00), "reconnecting"},
        {ConnectionStatus::reconnecting, 3, "es", "Reconectando (3)", QColor(0xFF, 0x95, 0x00), "reconnecting"},
        {ConnectionStatus::connected, 0, "en", "Ready to control", QColor(0x34, 0xC7, 0x59), "connected"},
        {ConnectionStatus::sleeping, 0, "en", "Sleeping", QColor(0, 122, 255, 179), "disconnected"},
        {ConnectionStatus::sleeping, 0, "es", "Sleeping", QColor(0, 122, 255, 179), "disconnected"},
        {ConnectionStatus::disconnected, 0, "es", "Desconectado", QColor(142, 142, 147), "disconnected"},
    };
    ShellServices withImages{*state, port, notices, scheduler, NamedImages(), bridge.get()};
    ControlSurfaceModel imaged(withImages, false);
    for (const auto& c : cases) {
        i18n::I18n::shared().setCurrentLanguage(QString::fromLatin1(c.language));
        state->setConnectionStatus(c.status);
        state->setReconnectAttemptCount(c.attempts);
        EXPECT_EQ(surface.statusLabel().toStdString(), c.label);
        EXPECT_EQ(surface.statusColor().rgba(), c.color.rgba()) << c.label;
        EXPECT_EQ(surface.statusImage(), QString()) << "no image folder, no image";
        EXPECT_TRUE(imaged.statusImage().endsWith(QString::fromLatin1(c.image) + QStringLiteral(".svg")))
            << imaged.statusImage().toStdString();
    }
}

TEST_F(Shell, NameAliasFallsBackToTheMachineName) {
    ControlSurfaceModel surface(*services, false);
    EXPECT_EQ(surface.displayName(), QStringLiteral("Studio"));
    state->setDeviceAlias("<img src=http://127.0.0.1:9/x>");
    EXPECT_EQ(surface.displayName(), QStringLiteral("<img src=http://127.0.0.1:9/x>"));
}

TEST_F(Shell, ControlSectionAndPermissionWarning) {
    ControlSurfaceModel surface(*services, false);
    state->setConnectionStatus(ConnectionStatus::connected);
    EXPECT_FALSE(surface.showsControlSection()) << "connected without a session";
    EXPECT_FALSE(surface.showsPermissionWarning());
    state->updateSession(std::string("s-42"));
    struct Case {
        PermissionState screen, ax;
        bool warning, screenRow, axRow;
    };
    const Case cases[] = {
        {PermissionState::granted, PermissionState::granted, false, false, false},
        {PermissionState::missing, PermissionState::granted, true, true, false},
        {PermissionState::needsRelaunch, PermissionState::granted, true, false, false},
        {PermissionState::granted, PermissionState::unknown, true, false, false},
        {PermissionState::missing, PermissionState::missing, true, true, true},
    };
    for (const auto& c : cases) {
        state->updatePermissions(c.screen, c.ax, PermissionState::granted);
        EXPECT_TRUE(surface.showsControlSection());
        EXPECT_EQ(surface.showsPermissionWarning(), c.warning);
        EXPECT_EQ(surface.showsScreenRecordingRow(), c.screenRow);
        EXPECT_EQ(surface.showsAccessibilityRow(), c.axRow);
    }
    EXPECT_EQ(surface.networkSessionURL(), QStringLiteral("https://web.example/s-42"));
}

TEST_F(Shell, FolderRemindersAndMonitoringSections) {
    ControlSurfaceModel popover(*services, false);
    ControlSurfaceModel main(*services, true);
    EXPECT_FALSE(popover.showsAgentMonitoring());
    EXPECT_TRUE(main.showsAgentMonitoring());
    // Full Disk Access granted and no folders: no folder section.
    state->updatePermissions(PermissionState::granted, PermissionState::granted, PermissionState::granted);
    EXPECT_FALSE(popover.showsFolderSection());
    state->updatePermissions(PermissionState::granted, PermissionState::granted, PermissionState::missing);
    EXPECT_TRUE(popover.showsFolderSection());
    EXPECT_FALSE(popover.hasFolders());
    port.folders = {"/home/owner/Projects", "/home/owner/Notes/"};
    state->updatePermissions(PermissionState::granted, PermissionState::granted, PermissionState::granted);
    EXPECT_TRUE(popover.showsFolderSection());
    const auto folders = popover.folders();
    ASSERT_EQ(folders.size(), 2);
    EXPECT_EQ(folders[0].toMap()[QStringLiteral("name")], QStringLiteral("Projects"));
    EXPECT_EQ(folders[1].toMap()[QStringLiteral("name")], QStringLiteral("Notes"));
    // Removing the last folder with Full Disk Access granted drops the section.
    popover.removeFolder(QStringLiteral("/home/owner/Projects"));
    popover.removeFolder(QStringLiteral("/home/owner/Notes/"));
    EXPECT_EQ(port.calls, (std::vector<std::string>{"removeFolder:/home/owner/Projects", "checkPermissions",
                                                    "removeFolder:/home/owner/Notes/", "checkPermissions"}));
    EXPECT_FALSE(popover.showsFolderSection());
    // Only fired reminders (the port says none is scheduled): no reminders section.
    EXPECT_FALSE(popover.showsReminders());
    port.reminders = true;
    EXPECT_TRUE(popover.showsReminders());
}

TEST_F(Shell, CopyLinkNeedsALinkAndAnAcceptedWrite) {
    ControlSurfaceModel surface(*services, false);
    // No session: nothing to copy, the button is disabled and a press changes nothing.
    EXPECT_FALSE(surface.canCopyLink());
    surface.copyControlLink();
    EXPECT_FALSE(surface.copied());
    EXPECT_TRUE(port.calls.empty());

    connectWithSession();
    ASSERT_TRUE(surface.canCopyLink());
    port.clipboardAccepts = false;
    surface.copyControlLink();
    EXPECT_FALSE(surface.copied()) << "a refused write is not reported as copied";
    EXPECT_EQ(port.calls, (std::vector<std::string>{"clipboard:https://web.example/s-42"}));

    port.calls.clear();
    port.clipboardAccepts = true;
    surface.copyControlLink();
    EXPECT_TRUE(surface.copied());
    EXPECT_EQ(port.clipboard, QStringLiteral("https://web.example/s-42"));
    EXPECT_EQ(port.calls,
              (std::vector<std::string>{"clipboard:https://web.example/s-42", "event:handoff_link_copied"}));
    // A second press 1.5 s later: the first press's reset turns it off at 2.0 s.
    scheduler.advance(1500ms);
    surface.copyControlLink();
    EXPECT_TRUE(surface.copied());
    scheduler.advance(499ms);
    EXPECT_TRUE(surface.copied());
    scheduler.advance(1ms);
    EXPECT_FALSE(surface.copied());
    scheduler.advance(2000ms);
    EXPECT_FALSE(surface.copied());
    surface.qrViewed();
    EXPECT_EQ(port.calls.back(), "event:handoff_qr_viewed");
}

TEST_F(Shell, APermissionRowLogsAsksAndOpensOnlyThroughTheMap) {
    ControlSurfaceModel surface(*services, false);
    surface.permissionRowTapped(QStringLiteral("Screen Recording"), QString::fromLatin1(kOpenScreenRecordingSettings));
    EXPECT_TRUE(logs.contains("[PermissionRow] 'Screen Recording' — Button tapped"));
    // The privacy pane has no Linux counterpart: the request runs, nothing opens.
    EXPECT_EQ(port.calls, (std::vector<std::string>{"requestPermissions"}));
    surface.permissionRowTapped(QStringLiteral("Accessibility"), QStringLiteral("https://evil.example"));
    EXPECT_EQ(port.calls, (std::vector<std::string>{"requestPermissions", "requestPermissions"}));
}

TEST_F(Shell, AccountMenuTextsAndEntries) {
    AccountMenuModel menu(*services);
    EXPECT_EQ(menu.truncatedEmail(), QStringLiteral("Signed in"));
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    EXPECT_EQ(menu.truncatedEmail(), QStringLiteral("Sesión iniciada"));
    const std::string twentyEight = "abcdefghijklmnop@example.com";
    ASSERT_EQ(twentyEight.size(), 28u);
    state->setUserEmail(twentyEight);
    EXPECT_EQ(menu.truncatedEmail().toStdString(), twentyEight);
    state->setUserEmail(twentyEight + "x");
    EXPECT_EQ(menu.truncatedEmail().toStdString(), "abcdefghijklmnop@example.c...");
    // Characters as a person counts them: flags and accents are one each.
    EXPECT_EQ(truncatedEmail(QString::fromUtf8("🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸@e.es")),
              QString::fromUtf8("🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸🇪🇸@e.es"));

    for (const auto status : {ConnectionStatus::connecting, ConnectionStatus::reconnecting, ConnectionStatus::connected,
                              ConnectionStatus::sleeping}) {
        state->setConnectionStatus(status);
        EXPECT_FALSE(menu.offersConnect());
    }
    state->setConnectionStatus(ConnectionStatus::disconnected);
    EXPECT_TRUE(menu.offersConnect());

    EXPECT_EQ(menu.appVersion(), QStringLiteral("v1.0 (0)"));
    port.shortVersion = "0.1.0";
    EXPECT_EQ(menu.appVersion(), QStringLiteral("v0.1.0 (0)"));
}

TEST_F(Shell, AccountMenuActionsCloseFirstWhereTheyShould) {
    AccountMenuModel menu(*services);
    std::vector<std::string>& calls = port.calls;
    QObject::connect(&menu, &AccountMenuModel::closeRequested, [&] { calls.push_back("close"); });
    QObject::connect(&notices, &ShellNotices::showAgentHooks, [&] { calls.push_back("notice:showAgentHooks"); });
    QObject::connect(&notices, &ShellNotices::checkForUpdates, [&] { calls.push_back("notice:checkForUpdates"); });

    menu.connectOrDisconnect();  // disconnected: connect
    state->setConnectionStatus(ConnectionStatus::sleeping);
    menu.connectOrDisconnect();
    EXPECT_TRUE(logs.contains("[Coordinator] Manual disconnect triggered from UI"));
    menu.signOut();
    menu.openAbout();
    menu.checkForUpdates();
    menu.showAgentHooks();
    EXPECT_EQ(calls, (std::vector<std::string>{"close", "connect", "close", "disconnect", "close", "signOut", "close",
                                               std::string("open:") + kProductSite, "close", "notice:checkForUpdates",
                                               "close"}));
    scheduler.runPending();
    EXPECT_EQ(calls.back(), "notice:showAgentHooks");

    calls.clear();
    menu.quit();
    EXPECT_EQ(calls, (std::vector<std::string>{"terminate"})) << "quit does not close the menu first";

    calls.clear();
    menu.askToClearDatabase();
    EXPECT_TRUE(menu.showingClearConfirmation());
    menu.cancelClearDatabase();
    EXPECT_FALSE(menu.showingClearConfirmation());
    EXPECT_TRUE(calls.empty()) << "Cancel clears nothing and leaves the menu open";
    menu.askToClearDatabase();
    menu.confirmClearDatabase();
    EXPECT_EQ(calls, (std::vector<std::string>{"clearLocalData", "close"}));
    EXPECT_FALSE(menu.showingClearConfirmation());
}

TEST_F(Shell, LanguageChoiceAppliesAndWritesTheDocument) {
    AccountMenuModel menu(*services);
    ControlSurfaceModel surface(*services, false);
    int surfaceChanges = 0;
    QObject::connect(&surface, &ControlSurfaceModel::changed, [&] { ++surfaceChanges; });
    menu.chooseLanguage(QStringLiteral("es"));
    EXPECT_EQ(i18n::I18n::shared().currentLanguage(), QStringLiteral("es"));
    EXPECT_EQ(surface.statusLabel(), QStringLiteral("Desconectado"));
    EXPECT_EQ(surfaceChanges, 1);
    EXPECT_TRUE(port.calls.empty()) << "no owner, no document write";
    port.uid = "owner-1";
    menu.chooseLanguage(QStringLiteral("es"));
    EXPECT_EQ(surfaceChanges, 1) << "the same language changes nothing on screen";
    EXPECT_EQ(port.calls, (std::vector<std::string>{"updateLanguage:owner-1:es"})) << "but writes again";
}

TEST_F(Shell, OnboardingStepFollowsBothPermissions) {
    struct Case {
        PermissionState screen, ax;
        int step;
        const char* first;
        const char* second;
        bool bar;
        const char* button;
    };
    const Case cases[] = {
        {PermissionState::missing, PermissionState::missing, 1, "active", "inactive", false, "Grant Screen Recording Access"},
        {PermissionState::needsRelaunch, PermissionState::missing, 1, "active", "inactive", false, "Grant Screen Recording Access"},
        {PermissionState::unknown, PermissionState::granted, 1, "active", "inactive", false, "Grant Screen Recording Access"},
        {PermissionState::granted, PermissionState::unknown, 2, "completed", "active", true, "Grant Accessibility Access"},
        {PermissionState::granted, PermissionState::needsRelaunch, 2, "completed", "active", true, "Grant Accessibility Access"},
        {PermissionState::granted, PermissionState::granted, 3, "completed", "completed", true, "Grant Accessibility Access"},
    };
    OnboardingModel onboarding(*services);
    int changes = 0;
    QObject::connect(&onboarding, &OnboardingModel::changed, [&] { ++changes; });
    for (const auto& c : cases) {
        state->updatePermissions(c.screen, c.ax, PermissionState::missing);
        SCOPED_TRACE(c.step);
        EXPECT_EQ(onboarding.step(), c.step);
        EXPECT_EQ(onboarding.firstMarker().toStdString(), c.first);
        EXPECT_EQ(onboarding.secondMarker().toStdString(), c.second);
        EXPECT_EQ(onboarding.barCompleted(), c.bar);
        EXPECT_EQ(onboarding.buttonText().toStdString(), c.button);
        // The note says what the page's facility follows here: the display's shared memory for
        // capture, its XTest extension for input.
        EXPECT_EQ(onboarding.revokeText().contains(QStringLiteral("MIT-SHM")), c.step == 1);
        EXPECT_EQ(onboarding.revokeText().contains(QStringLiteral("XTest")), c.step != 1);
    }
    EXPECT_GT(changes, 0);
    EXPECT_EQ(onboarding.firstMarkerText(), QStringLiteral("1 of 2"));
    EXPECT_EQ(onboarding.secondMarkerText(), QStringLiteral("2 of 2"));
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    EXPECT_EQ(onboarding.firstMarkerText(), QStringLiteral("1 de 2"));
    EXPECT_EQ(onboarding.buttonText(), QStringLiteral("Otorgar Acceso de Accesibilidad"));
}

TEST_F(Shell, EveryOnboardingPressAsksAgainAndOpensNoPane) {
    OnboardingModel onboarding(*services);
    onboarding.requestAccess();
    state->updatePermissions(PermissionState::granted, PermissionState::missing, PermissionState::missing);
    onboarding.requestAccess();
    // The privacy panes have no address here: the requests run, nothing is opened.
    EXPECT_EQ(port.calls, (std::vector<std::string>{"requestPermissions", "requestPermissions"}));
}

TEST_F(Shell, SignInLogsTheProviderBeforeSigningIn) {
    SignInModel signIn(*services);
    signIn.appeared();
    signIn.signIn(QStringLiteral("google"));
    signIn.signIn(QStringLiteral("apple"));
    signIn.signIn(QStringLiteral("email"));
    signIn.appeared();
    EXPECT_EQ(port.calls, (std::vector<std::string>{"event:signin_viewed", "event:auth_provider_clicked{auth_provider=google}",
                                                    "signIn:google", "event:auth_provider_clicked{auth_provider=apple}",
                                                    "signIn:apple", "event:signin_viewed"}));
    EXPECT_FALSE(signIn.hasAuthError());
    int changes = 0;
    QObject::connect(&signIn, &SignInModel::changed, [&] { ++changes; });
    state->setAuthError(std::string("<b>x</b>"));
    EXPECT_TRUE(signIn.hasAuthError());
    EXPECT_EQ(signIn.authError(), QStringLiteral("<b>x</b>"));
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace vantorel::ui
