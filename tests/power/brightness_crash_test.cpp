// A process killed with SIGKILL right after its dimming write, before it marked the entry: the
// next reservation must not take the dimmed value for the user's, and a restore brings the value
// saved before the crash back.
#include <gtest/gtest.h>

#include "support/kill_probe.h"
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "authority/native_power_reservation.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "platform/backlight.h"
#include "platform/child_process.h"
#include "power/intents/native_brightness_hardware.h"
#include "support/temp_home.h"
#include "support/built_program.h"

namespace brightness_crash_tests {

namespace fs = std::filesystem;
using namespace vantorel;
using Phase = power::NativeBrightnessRecord::Phase;

void put(const fs::path& path, const std::string& text) { vantorel::testing::writeText(path, text); }
std::string contents(const fs::path& path) { return vantorel::testing::readText(path); }

TEST(BrightnessCrashTest, AKillAfterTheDimmingWriteKeepsTheUsersValueForTheNextSession) {
    vantorel::testing::TempDir temp;
    const fs::path sys = temp.path() / "sys";
    const fs::path proc = temp.path() / "proc";
    const fs::path folder = temp.path() / "authority";
    const fs::path panel = sys / "class/backlight/acpi_video0/brightness";
    put(proc / "sys/kernel/random/boot_id", "0e5b3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b\n");
    put(sys / "class/backlight/acpi_video0/max_brightness", "1000\n");
    put(panel, "700\n");

    const auto probe = vantorel::testing::killAfterLine(
        vantorel::testing::builtProgram(VT_BRIGHTNESS_CRASH_PROBE), {sys.string(), proc.string(), folder.string(), "device-A"}, "written");
    ASSERT_EQ(probe.said, "written\n");
    EXPECT_EQ(probe.exitCode, 128 + SIGKILL);
    ASSERT_EQ(contents(panel), "0\n");

    // The dead process left its entry planned, with 0.7 saved and the panel at 0.
    power::NativeBrightnessHardwareProvider provider(
        [&] {
            return std::make_shared<platform::SysfsBacklight>(
                platform::SysfsBacklightPaths{.sysRoot = sys, .procRoot = proc, .useLogind = false});
        },
        folder);
    auto session = provider.makeSession("device-A", {});
    {
        auto reservation = authority::NativePowerReservation::make(folder, "device-A");
        auto journal = power::NativeBrightnessJournal::open(folder, *reservation, "device-A");
        const auto crashed = journal->current();
        ASSERT_TRUE(crashed);
        EXPECT_EQ(crashed->entries.at(0).phase, Phase::planned);
    }

    session->dim(1'780'000'100'000);
    const auto& record = session->record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->generation, 2);
    EXPECT_EQ(record->entries.at(0).phase, Phase::inherited);
    EXPECT_FLOAT_EQ(record->entries.at(0).before, 0.7f);
    EXPECT_FLOAT_EQ(record->entries.at(0).observedBefore, 0.0f);
    session->restore();
    EXPECT_EQ(contents(panel), "700\n");
}

}  // namespace brightness_crash_tests
