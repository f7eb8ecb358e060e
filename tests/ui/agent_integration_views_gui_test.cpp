// The agent integration views rendered (software renderer) in windows of an Xvfb of their own:
// the agent-hooks window's picker and footer, the grid's columns, the setup page's sections and
// the removal confirmation, and the monitoring section's pills in the main window.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include "core/main_thread.h"
#include "support/binding_loops.h"
#include "support/event_loop.h"
#include "ui/agent_integration_views_fixture.h"
#include "ui/shell_interface.h"
#include "ui/vt_theme.h"
#include "ui/window_drawing.h"

namespace vantorel::ui {
namespace {

using namespace std::chrono_literals;
using namespace testing;

QQuickItem* find(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (auto* child : root->childItems())
        if (auto* found = find(child, name)) return found;
    return nullptr;
}
bool shown(QQuickItem* item) { return item && item->isVisible() && item->opacity() > 0; }

struct SheetWindows : ::testing::Test {
    SheetWindows() {
        state::AgentState::Dependencies d{config::Config::fromMap({{"APP_ENV", "production"}}), "dev-1", "Studio", {},
                                          nullptr, {}, {}, false, {}};
        state = std::make_unique<state::AgentState>(std::move(d));
        shell = std::make_unique<ShellInterface>(
            ShellServices{*state, port, notices, scheduler, NamedImages(), nullptr, &integrations});
        i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    }
    ~SheetWindows() override { windows.clear(); }
    QQuickItem* host(QQuickItem* root, int width, int height) {
        auto window = std::make_unique<QQuickWindow>();
        window->setColor(QColor(19, 19, 19));
        root->setParentItem(window->contentItem());
        root->setParent(window.get());
        root->setSize(QSizeF(width, height));
        window->resize(width, height);
        window->show();
        vantorel::testing::waitUntil([&] { return window->isExposed(); }, 5000);
        windows.push_back(std::move(window));
        settle();
        return root;
    }
    void settle() {
        vantorel::testing::waitUntil([] { return false; }, 60);
        for (auto& window : windows) window->update();
        vantorel::testing::waitUntil([] { return false; }, 60);
    }

    vantorel::testing::TempDir home;
    core::ManualScheduler scheduler;
    testing::FakeShellPort port;
    ShellNotices notices;
    ScriptedIntegrationServices integrations{scheduler, home.path()};
    std::unique_ptr<state::AgentState> state;
    std::unique_ptr<ShellInterface> shell;
    std::vector<std::unique_ptr<QQuickWindow>> windows;
};

TEST_F(SheetWindows, TheAgentHooksWindowShowsThePickerWithCodexChosen) {
    auto* root = host(shell->createAgentHooksRoot(), 565, 530);
    ASSERT_TRUE(root);
    auto* title = find(root, QStringLiteral("sheetTitle"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->property("text").toString(), "Add an agent");
    auto* codex = find(root, QStringLiteral("pickerCell:codex"));
    auto* chat = find(root, QStringLiteral("pickerCell:chatGPT"));
    ASSERT_TRUE(codex && chat);
    const QColor border = codex->property("border").value<QObject*>()->property("color").value<QColor>();
    EXPECT_EQ(border.rgb() & 0xFFFFFF, QColor(QStringLiteral("#ADC6FF")).rgb() & 0xFFFFFF);
    EXPECT_NEAR(border.alphaF(), 0.45, 0.01);
    EXPECT_EQ(chat->property("border").value<QObject*>()->property("color").value<QColor>().alpha(), 0);
    EXPECT_TRUE(shown(find(codex, QStringLiteral("checkmark"))));
    EXPECT_FALSE(shown(find(chat, QStringLiteral("checkmark"))));
    // The footer: the set-up button alone.
    auto* setUp = find(root, QStringLiteral("footerSetUp"));
    ASSERT_TRUE(shown(setUp));
    EXPECT_EQ(setUp->property("text").toString(), "Set up Codex");
    for (const char* name : {"footerCancel", "footerDone", "footerBack", "footerDocs"})
        EXPECT_FALSE(shown(find(root, QString::fromLatin1(name)))) << name;
    // A missing asset: the symbol in the 19 px square.
    auto* symbol = find(codex, QStringLiteral("iconSymbol"));
    ASSERT_TRUE(shown(symbol));
    EXPECT_EQ(symbol->parentItem()->width(), 19);
    windows.front()->grabWindow().save(qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/agent-hooks-picker.png"));
    // Picking a cell moves the check mark; set-up opens the setup page (no context: the hint).
    auto* model = find(root, QStringLiteral("agentHooksView"))->property("sheet").value<QObject*>();
    ASSERT_TRUE(model);
    QMetaObject::invokeMethod(model, "select", Q_ARG(QString, "custom"));
    settle();
    EXPECT_EQ(setUp->property("text").toString(), "Set up Custom agent");
    QMetaObject::invokeMethod(model, "setUpSelected");
    settle();
    EXPECT_TRUE(shown(find(root, QStringLiteral("signInHint"))));
    EXPECT_EQ(title->property("text").toString(), "Configure Custom agent");
    EXPECT_TRUE(shown(find(root, QStringLiteral("footerBack"))));
    EXPECT_FALSE(shown(setUp));
}

TEST_F(SheetWindows, TheGridHasTwoColumnsAtTheMinimumWidth) {
    auto* root = host(shell->createAgentHooksRoot(), 430, 385);
    auto* grid = find(root, QStringLiteral("pickerGrid"));
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->property("columns").toInt(), 2);
    auto* codex = find(root, QStringLiteral("pickerCell:codex"));
    auto* chat = find(root, QStringLiteral("pickerCell:chatGPT"));
    auto* claudeCode = find(root, QStringLiteral("pickerCell:claudeCode"));
    EXPECT_EQ(codex->y(), chat->y());
    EXPECT_GT(claudeCode->y(), codex->y());
}

TEST_F(SheetWindows, TheSetupPageShowsItsSectionsAndTheRemovalDialog) {
    state->setIsSignedIn(true);
    state->setIsDeviceRegistered(true);
    ASSERT_TRUE(integrations.configuration().install(integrations::AgentHookConfiguration::Client::codex, "dev-1", "vantorel"));
    auto* sheet = new AgentIntegrationSheetModel(shell->services(), true, EntryID::codex);
    auto* root = shell->createView(QStringLiteral("AgentIntegrationSheetView"), {{QStringLiteral("sheet"), QVariant::fromValue<QObject*>(sheet)}});
    ASSERT_TRUE(root);
    sheet->setParent(root);
    host(root, 510, 490);
    for (const char* name : {"section:mcp", "section:hooks", "section:ui", "section:mobile", "section:verify"})
        EXPECT_TRUE(shown(find(root, QString::fromLatin1(name)))) << name;
    EXPECT_TRUE(shown(find(root, QStringLiteral("aliasField"))));
    EXPECT_TRUE(shown(find(root, QStringLiteral("footerDone"))));
    EXPECT_FALSE(shown(find(root, QStringLiteral("footerCancel"))));
    auto* test = find(root, QStringLiteral("action:testConnection"));
    ASSERT_TRUE(test);
    EXPECT_EQ(test->property("text").toString(), "Checking…");
    EXPECT_FALSE(test->isEnabled());
    scheduler.advance(1s);
    settle();
    EXPECT_EQ(test->property("text").toString(), "Test connection");
    EXPECT_FALSE(shown(find(root, QStringLiteral("removalDialog"))));
    sheet->perform(QStringLiteral("removeHooks"));
    settle();
    EXPECT_TRUE(shown(find(root, QStringLiteral("removalDialog"))));
    EXPECT_EQ(find(root, QStringLiteral("removalTitle"))->property("text").toString(), "Disable tracking");
    windows.front()->grabWindow().save(qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/agent-sheet-setup.png"));
    sheet->cancelRemoval();
    settle();
    EXPECT_FALSE(shown(find(root, QStringLiteral("removalDialog"))));
}

TEST_F(SheetWindows, TheMainWindowShowsConnectedClientsAsPills) {
    Evidence::States states = statesWith({});
    states[EntryID::claudeCode].mcp = Evidence::MCP::connected;
    integrations.answers.push_back({1s, states});
    state->setIsSignedIn(true);
    state->setIsDeviceRegistered(true);
    auto* root = shell->createView(QStringLiteral("AgentMonitoringSection"), {});
    ASSERT_TRUE(root);
    host(root, 320, 160);
    auto* line = find(root, QStringLiteral("monitoringLine"));
    ASSERT_TRUE(shown(line));
    EXPECT_EQ(line->property("text").toString(), "Checking agent connections…");
    scheduler.advance(1s);
    settle();
    EXPECT_FALSE(shown(line));
    auto* pill = find(root, QStringLiteral("pill:claudeCode"));
    ASSERT_TRUE(shown(pill));
    EXPECT_LT(find(root, QStringLiteral("monitoringHeading"))->mapToScene({0, 0}).y(), 30);
    auto* carousel = find(root, QStringLiteral("monitoringPills"));
    ASSERT_TRUE(carousel);
    // The row is on screen, inside the section.
    EXPECT_GT(carousel->height(), 10) << carousel->height();
    const QPointF at = pill->mapToScene({0, 0});
    EXPECT_GE(at.y(), carousel->mapToScene({0, 0}).y());
    EXPECT_LT(at.y() + pill->height(), 160) << at.y() << " " << pill->height();
    auto* dot = find(pill, QStringLiteral("dot"));
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->property("symbol").toString(), "circle.fill");
    EXPECT_EQ(dot->property("tint").value<QColor>(), VTTheme::shared().statusGreen);
    windows.front()->grabWindow().save(qEnvironmentVariable("VT_BINARY_DIR") + QStringLiteral("/agent-monitoring.png"));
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
