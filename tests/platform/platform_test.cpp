#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/display_list.h"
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
    vantorel::testing::TempHome home;
    fs::path file = LinuxFullDiskAccess::standInFile();
    LinuxFullDiskAccess access;
};

TEST_F(FullDiskAccessStandIn, LivesUnderTheDataFolder) {
    EXPECT_EQ(file, home.root() / "home/.local/share/com.glenmarsh.vantorel/permissions/full-disk-access");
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
    const fs::path target = home.root() / "elsewhere";
    std::ofstream(target).close();
    fs::create_symlink(target, file);
    EXPECT_FALSE(access.isGranted());
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_FALSE(access.isGranted());
}

}  // namespace
