// The file manager's consent row over the controller the application builds: the stand-in consent
// file in a data folder of the test's own, the file manager as python3-dbusmock's FileManager1 on a
// private bus, the prompting request run as background work, and settings shown through a
// recording opener.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "core/log.h"
#include "core/scheduler.h"
#include "files/search/file_manager_permission.h"
#include "i18n/i18n.h"
#include "platform/file_manager_automation.h"
#include "platform/file_opener.h"
#include "platform/linux/dbus_file_manager.h"
#include "state/agent_state.h"
#include "support/event_loop.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "ui/fake_shell_port.h"
#include "ui/file_manager_permission_model.h"

namespace file_manager_row_dbusmock_tests {

namespace fs = std::filesystem;
using namespace vantorel;

// Opens nothing; remembers each folder it was asked to show.
class RecordingOpener final : public platform::FileOpener {
public:
    std::optional<std::string> defaultHandler(const std::string&) override { return std::nullopt; }
    void open(const std::string&, const std::string&, std::function<void(std::optional<std::string>)> done) override {
        done("not here");
    }
    void openFolder(const std::string& path, std::function<void(std::optional<std::string>)> done) override {
        folders.push_back(path);
        done(std::nullopt);
    }
    std::vector<std::string> folders;
};

// The real stand-in, counting the prompting requests that reach it (made on a background thread).
class CountingAutomation final : public platform::FileManagerAutomation {
public:
    explicit CountingAutomation(std::shared_ptr<platform::FileManagerAutomation> real) : real_(std::move(real)) {}
    std::int32_t determinePermission(bool mayAskUser) override {
        if (mayAskUser) ++asks;
        return real_->determinePermission(mayAskUser);
    }
    std::atomic<int> asks{0};

private:
    std::shared_ptr<platform::FileManagerAutomation> real_;
};

TEST(FileManagerRowOverTheStandIn, AsksOnceWritesTheConsentAndOpensTheStandInsFolderForARefusal) {
    core::LogCapture logs;
    i18n::I18n::shared().setCurrentLanguage(QStringLiteral("en"));
    vantorel::testing::PrivateBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
    const QString service = platform::FileManager::kService;
    ASSERT_TRUE(bus.startMock(service, platform::FileManager::kPath, platform::FileManager::kInterface));

    vantorel::testing::TempDir data;
    const fs::path standIn = platform::StandInFileManagerAutomation::standInFile(data.path());
    core::SystemClock clock;
    core::QtScheduler scheduler(clock);
    auto fileManager = std::make_shared<platform::DBusFileManager>(bus.connection(), scheduler);
    auto automation = std::make_shared<CountingAutomation>(std::make_shared<platform::StandInFileManagerAutomation>(
        data.path(), [fileManager] { return fileManager->ownerName().has_value(); }));
    auto opener = std::make_shared<RecordingOpener>();
    files::FileManagerPermissionController controller(
        files::FileManagerPermissionController::IO::system(scheduler, automation, opener, data.path()));

    ui::testing::FakeShellPort port;
    port.fileManagerState = [&] { return std::optional<std::string>(files::toString(controller.state())); };
    port.fileManagerBusy = [&] { return controller.busy(); };
    port.fileManagerRefresh = [&] { controller.refresh(); };
    port.fileManagerRequest = [&] { controller.requestFromLocalUI(); };
    controller.observe([&](files::FileManagerPermissionController::Field) { port.onFileManagerPermissionChanged(); });
    state::AgentState state({config::Config::fromMap({}), "dev-1", "Host", {}, nullptr, {}, {}, false, {}});
    ui::ShellNotices notices;
    ui::StateBridge bridge(state, port);
    ui::ShellServices services{state, port, notices, scheduler, ui::NamedImages(QString()), &bridge};
    ui::FileManagerPermissionModel row(services);

    // No stand-in yet, the file manager on the bus: consent is needed.
    ASSERT_FALSE(fs::exists(standIn));
    row.appeared();
    EXPECT_EQ(row.state(), "needsConsent");
    EXPECT_EQ(row.buttonText(), "Allow");
    EXPECT_EQ(row.statusText(), "Choose Allow on this computer to continue.");

    // Two quick presses: one request, answered in the background; the stand-in then says granted.
    row.press();
    row.press();
    EXPECT_TRUE(row.busy());
    ASSERT_TRUE(vantorel::testing::waitUntil([&] { return !row.busy(); }));
    EXPECT_EQ(automation->asks, 1);
    EXPECT_TRUE(row.granted());
    EXPECT_EQ(row.statusText(), "File manager access is allowed.");
    EXPECT_EQ(vantorel::testing::readText(standIn), "granted\n");
    EXPECT_EQ(fs::status(standIn).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    row.press();
    EXPECT_FALSE(row.busy()) << "granted: a press asks nothing";
    EXPECT_EQ(automation->asks, 1);

    // Refused: "Open Settings" shows the stand-in's folder and asks nothing.
    vantorel::testing::writeText(standIn, "denied\n");
    row.appeared();
    EXPECT_EQ(row.state(), "denied");
    EXPECT_EQ(row.buttonText(), "Open Settings");
    row.press();
    EXPECT_EQ(opener->folders, std::vector<std::string>{standIn.parent_path().string()});
    EXPECT_EQ(automation->asks, 1);
    EXPECT_FALSE(row.busy());

    // Without a file manager on the bus there is nothing to allow.
    bus.stopMock(service);
    row.appeared();
    EXPECT_EQ(row.state(), "unavailable");
    EXPECT_EQ(row.statusText(), "No file manager is available. Open the file manager on this computer and try again.");
}

}  // namespace file_manager_row_dbusmock_tests
