// The file manager's consent row over the real consent controller with scripted system answers:
// its texts per state, one request for quick presses, no probe while a request is in flight,
// settings for a refusal, and where the control surface shows the row.
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "files/search/file_manager_permission.h"
#include "i18n/i18n.h"
#include "state/agent_state.h"
#include "ui/fake_shell_port.h"
#include "ui/file_manager_permission_model.h"

namespace vantorel::ui {
namespace {

using files::FileManagerPermissionController;
using files::FileManagerPermissionState;

struct FileManagerRow : ::testing::Test {
    FileManagerRow() {
        core::markMainThread();
        FileManagerPermissionController::IO io;
        io.inspect = [this] {
            ++probes;
            return probe;
        };
        io.request = [this](std::function<void()> completion) { requests.push_back(std::move(completion)); };
        io.settings = [this] { ++settings; };
        controller = std::make_unique<FileManagerPermissionController>(std::move(io));
        port.fileManagerState = [this] { return std::optional<std::string>(files::toString(controller->state())); };
        port.fileManagerBusy = [this] { return controller->busy(); };
        port.fileManagerRefresh = [this] { controller->refresh(); };
        port.fileManagerRequest = [this] { controller->requestFromLocalUI(); };
        state::AgentState::Dependencies d{config::Config::fromMap({}), "dev-1", "Host", {}, nullptr, {}, {}, false, {}};
        state = std::make_unique<state::AgentState>(std::move(d));
        bridge = std::make_unique<StateBridge>(*state, port);
        controller->observe([this](FileManagerPermissionController::Field) { port.onFileManagerPermissionChanged(); });
        services = std::make_unique<ShellServices>(
            ShellServices{*state, port, notices, scheduler, NamedImages(QString()), bridge.get()});
        i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    }

    core::LogCapture logs;
    core::ManualScheduler scheduler;
    FileManagerPermissionState probe = FileManagerPermissionState::needsConsent;
    int probes = 0;
    int settings = 0;
    std::vector<std::function<void()>> requests;
    std::unique_ptr<FileManagerPermissionController> controller;
    testing::FakeShellPort port;
    ShellNotices notices;
    std::unique_ptr<state::AgentState> state;
    std::unique_ptr<StateBridge> bridge;
    std::unique_ptr<ShellServices> services;
};

TEST_F(FileManagerRow, AsksOnceShowsTheAnswerAndSendsARefusalToSettings) {
    FileManagerPermissionModel row(*services);
    int changes = 0;
    QObject::connect(&row, &FileManagerPermissionModel::changed, [&] { ++changes; });
    EXPECT_TRUE(row.available());
    EXPECT_EQ(row.state(), "unavailable") << "fresh, until the row is first shown";
    EXPECT_EQ(row.statusText(), "No file manager is available. Open the file manager on this computer and try again.");
    row.appeared();
    EXPECT_EQ(row.buttonText(), "Allow");
    EXPECT_EQ(row.statusText(), "Choose Allow on this computer to continue.");
    EXPECT_TRUE(row.statusIsWarning());
    EXPECT_GT(changes, 0);

    row.press();
    row.press();
    EXPECT_EQ(requests.size(), 1u) << "two quick presses, one request";
    EXPECT_TRUE(row.busy());
    EXPECT_EQ(row.statusText(), "Saving your choice…");
    const int probesBefore = probes;
    row.appeared();
    EXPECT_EQ(probes, probesBefore) << "no probe while a request is in flight";

    probe = FileManagerPermissionState::granted;
    requests.front()();
    EXPECT_FALSE(row.busy());
    EXPECT_TRUE(row.granted());
    EXPECT_EQ(row.statusText(), "File manager access is allowed.");
    EXPECT_FALSE(row.statusIsWarning());

    probe = FileManagerPermissionState::denied;
    row.appeared();
    EXPECT_EQ(row.buttonText(), "Open Settings");
    EXPECT_EQ(row.statusText(), "File manager access is off. You can change it in the file-manager-automation file of Vantorel’s permissions folder.");
    row.press();
    EXPECT_EQ(settings, 1);
    EXPECT_EQ(requests.size(), 1u);

    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("es"));
    EXPECT_EQ(row.buttonText(), "Abrir Ajustes");
}

TEST_F(FileManagerRow, TheSurfaceShowsTheRowWhileAFolderOrFullDiskAccessIsGranted) {
    ControlSurfaceModel surface(*services, false);
    EXPECT_FALSE(surface.showsFileManagerRow());
    port.folders = {"/home/owner/Projects"};
    EXPECT_TRUE(surface.showsFileManagerRow());
    port.folders.clear();
    state->updatePermissions(protocol::PermissionState::granted, protocol::PermissionState::granted,
                             protocol::PermissionState::granted);
    EXPECT_TRUE(surface.showsFileManagerRow());
    port.fileManagerState = nullptr;
    EXPECT_FALSE(surface.showsFileManagerRow()) << "nothing tracks the consent";
}

}  // namespace
}  // namespace vantorel::ui
