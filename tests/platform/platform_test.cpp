#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/scheduler.h"
#include "platform/display_list.h"
#include "platform/facilities.h"
#include "platform/fake/fake_facilities.h"
#include "platform/linux/linux_full_disk_access.h"
#include "platform/machine_architecture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace vantorel::platform;

namespace {

TEST(BuiltInOutputName, PanelConnectorsByPrefix) {
    struct Case {
        const char* name;
        bool builtIn;
    };
    const Case cases[] = {
        {"eDP-1", true},   {"eDP1", true},      {"eDP-1-1", true}, {"LVDS-1", true}, {"LVDS1", true},
        {"DSI-1", true},   {"HDMI-1", false},   {"DP-1", false},   {"DP-2-1", false}, {"DVI-I-1", false},
        {"VGA-1", false},  {"Virtual-1", false}, {"screen", false}, {"", false},      {"edp-1", false},
        {"XeDP-1", false}, {"Built-in Retina Display", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isBuiltInOutputName(c.name), c.builtIn) << c.name;
}

TEST(ArmMachine, MachineFieldTable) {
    struct Case {
        const char* machine;
        bool arm;
    };
    const Case cases[] = {
        {"x86_64", false}, {"aarch64", true}, {"arm64", true}, {"armv7l", true}, {"armv6l", true},
        {"i686", false},   {"", false},       {"aarch6", false}, {"ppc64le", false}, {"riscv64", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isArmMachine(c.machine), c.arm) << c.machine;
}

class FullDiskAccessStandIn : public ::testing::Test {
protected:
    vantorel::testing::TempDir data;
    fs::path file = LinuxFullDiskAccess::standInFile(data.path());
    LinuxFullDiskAccess access{data.path()};
};

TEST_F(FullDiskAccessStandIn, LivesUnderTheDataFolder) {
    EXPECT_EQ(file, data.path() / "permissions/full-disk-access");
}

TEST_F(FullDiskAccessStandIn, GrantedOnlyWhileARegularFileIsThere) {
    EXPECT_FALSE(access.isGranted());
    fs::create_directories(file.parent_path());
    std::ofstream(file).close();
    EXPECT_TRUE(access.isGranted());
    fs::remove(file);
    EXPECT_FALSE(access.isGranted());
}

TEST_F(FullDiskAccessStandIn, ALinkOrAFolderDoesNotGrant) {
    fs::create_directories(file.parent_path());
    const fs::path target = data.path() / "elsewhere";
    std::ofstream(target).close();
    fs::create_symlink(target, file);
    EXPECT_FALSE(access.isGranted());
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_FALSE(access.isGranted());
}

// The application hands these down; nothing in them looks up a global.
TEST(Facilities, RealOnesAreBuiltFromTheSetupAlone) {
    vantorel::testing::TempDir data;
    vantorel::core::ManualScheduler scheduler;
    const Facilities withoutScheduler = linuxFacilities({.environment = {}, .dataFolder = data.path()});
    EXPECT_TRUE(withoutScheduler.screenCapture && withoutScheduler.accessibility && withoutScheduler.fullDiskAccess &&
                withoutScheduler.displays && withoutScheduler.machineArchitecture && withoutScheduler.secretStore);
    EXPECT_EQ(withoutScheduler.workspace, nullptr);

    const Facilities full =
        linuxFacilities({.environment = {{"DISPLAY", ""}}, .dataFolder = data.path(), .scheduler = &scheduler});
    ASSERT_NE(full.workspace, nullptr);
    EXPECT_FALSE(full.workspace->openURL("file:///etc/passwd"));
    // No display named: the X probes answer no without trying $DISPLAY.
    EXPECT_FALSE(full.screenCapture->preflight());
    EXPECT_FALSE(full.accessibility->isProcessTrusted());
    EXPECT_TRUE(full.displays->displays().empty());
    // The stand-in is looked for in the data folder given.
    EXPECT_FALSE(full.fullDiskAccess->isGranted());
    const fs::path file = LinuxFullDiskAccess::standInFile(data.path());
    fs::create_directories(file.parent_path());
    std::ofstream(file).close();
    EXPECT_TRUE(full.fullDiskAccess->isGranted());
}

// Without the widgets application (no interface yet) the chooser shows nothing and answers as a cancel.
TEST(Facilities, TheFolderChooserWithoutAWindowSystemAnswersACancel) {
    vantorel::testing::TempDir data;
    vantorel::core::ManualScheduler scheduler;
    EXPECT_EQ(linuxFacilities({.environment = {}, .dataFolder = data.path()}).folderChooser, nullptr);
    const Facilities facilities =
        linuxFacilities({.environment = {}, .dataFolder = data.path(), .scheduler = &scheduler});
    ASSERT_NE(facilities.folderChooser, nullptr);
    std::optional<std::vector<fs::path>> answer;
    facilities.folderChooser->chooseFolders({"Select Folders for Vantorel", "Select Folders", data.path()},
                                            [&](std::vector<fs::path> chosen) { answer = std::move(chosen); });
    EXPECT_FALSE(answer);  // never inline
    scheduler.runPending();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
}

TEST(Facilities, FakesCoverEveryFacility) {
    FakeFacilities fakes;
    const Facilities f = fakes.facilities();
    EXPECT_EQ(f.screenCapture, fakes.screenCapture);
    EXPECT_EQ(f.accessibility, fakes.accessibility);
    EXPECT_EQ(f.fullDiskAccess, fakes.fullDiskAccess);
    EXPECT_EQ(f.displays, fakes.displays);
    EXPECT_EQ(f.machineArchitecture, fakes.machineArchitecture);
    EXPECT_EQ(f.workspace, fakes.workspace);
    EXPECT_EQ(f.secretStore, fakes.secretStore);
    EXPECT_EQ(f.folderChooser, fakes.folderChooser);
    EXPECT_TRUE(f.workspace->openURL("https://example.test/"));
    EXPECT_EQ(fakes.workspace->opened, std::vector<std::string>{"https://example.test/"});
    EXPECT_TRUE(f.secretStore->add({"s", "a"}, "v").isSuccess());
    EXPECT_TRUE(fakes.secretStore->contains({"s", "a"}));
}

}  // namespace
