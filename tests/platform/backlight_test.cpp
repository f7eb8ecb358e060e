// Backlights from a fake sysfs tree: which devices are listed and in which order, the boot
// identifier, how values are read as fractions and written as the nearest step.
#include "platform/backlight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "support/temp_home.h"

namespace backlight_tests {

namespace fs = std::filesystem;
using vantorel::platform::BacklightKind;
using vantorel::platform::SysfsBacklight;
using vantorel::platform::SysfsBacklightPaths;

void put(const fs::path& path, const std::string& text) { vantorel::testing::writeText(path, text); }
std::string contents(const fs::path& path) { return vantorel::testing::readText(path); }

class SysfsBacklightTest : public ::testing::Test {
public:
    fs::path sys() const { return temp_.path() / "sys"; }
    fs::path proc() const { return temp_.path() / "proc"; }
    void backlight(const std::string& name, const std::string& type, const std::string& value,
                   const std::string& maximum) {
        const fs::path folder = sys() / "class/backlight" / name;
        put(folder / "type", type);
        put(folder / "brightness", value);
        put(folder / "max_brightness", maximum);
    }
    SysfsBacklight make() const { return SysfsBacklight(SysfsBacklightPaths{sys(), proc(), false}); }

private:
    vantorel::testing::TempDir temp_;
};

TEST_F(SysfsBacklightTest, ListsFirmwareBeforePlatformBeforeRawAndOnlyKeyboardLeds) {
    backlight("acpi_video0", "firmware\n", "5", "10");
    backlight("intel_backlight", "raw\n", "50", "100");
    backlight("amdgpu_bl0", "raw\n", "50", "100");
    backlight("dell_backlight", "platform\n", "5", "10");
    put(sys() / "class/leds/input3::capslock/brightness", "0");
    put(sys() / "class/leds/tpacpi::kbd_backlight/brightness", "1");
    put(sys() / "class/leds/asus::kbd_backlight/brightness", "1");
    auto lights = make();
    EXPECT_EQ(lights.devices(BacklightKind::display),
              (std::vector<std::string>{"acpi_video0", "dell_backlight", "amdgpu_bl0", "intel_backlight"}));
    EXPECT_EQ(lights.devices(BacklightKind::keyboard),
              (std::vector<std::string>{"asus::kbd_backlight", "tpacpi::kbd_backlight"}));

    // More than 32 devices: none at all.
    for (int i = 0; i < 30; ++i) backlight("extra" + std::to_string(i), "raw", "1", "2");
    EXPECT_TRUE(lights.devices(BacklightKind::display).empty());
}

TEST_F(SysfsBacklightTest, ReadsTheBootIdentifierWhenItIsShortEnough) {
    auto lights = make();
    EXPECT_EQ(lights.bootId(), std::nullopt) << "missing";
    put(proc() / "sys/kernel/random/boot_id", "6f0e3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b\n");
    EXPECT_EQ(lights.bootId(), "6f0e3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b");
    put(proc() / "sys/kernel/random/boot_id", std::string(129, 'a'));
    EXPECT_EQ(lights.bootId(), std::nullopt) << "longer than 128 bytes";
}

TEST_F(SysfsBacklightTest, ReadsFractionsAndRefusesValuesItCannotTrust) {
    struct Case {
        const char* value;
        const char* maximum;
        std::optional<float> expected;
    };
    const Case cases[] = {
        {"60\n", "100\n", 0.6f},  {"0", "7", 0.0f},          {"7", "7", 1.0f},         {"8", "7", std::nullopt},
        {"1", "0", std::nullopt}, {"-1", "7", std::nullopt}, {"x", "7", std::nullopt}, {"", "7", std::nullopt},
    };
    auto lights = make();
    for (const auto& c : cases) {
        backlight("panel", "raw", c.value, c.maximum);
        EXPECT_EQ(lights.read(BacklightKind::display, "panel"), c.expected) << c.value << "/" << c.maximum;
    }
    EXPECT_EQ(lights.read(BacklightKind::display, "missing"), std::nullopt);
    EXPECT_EQ(lights.read(BacklightKind::display, "../backlight/panel"), std::nullopt);
}

TEST_F(SysfsBacklightTest, WritesTheNearestStep) {
    backlight("panel", "raw", "3", "7");
    auto lights = make();
    const fs::path file = sys() / "class/backlight/panel/brightness";
    EXPECT_TRUE(lights.write(BacklightKind::display, "panel", 0.5f));
    EXPECT_EQ(contents(file), "4\n");
    EXPECT_TRUE(lights.write(BacklightKind::display, "panel", 0.0f));
    EXPECT_EQ(contents(file), "0\n");
    for (const float bad : {1.5f, -0.1f, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_FALSE(lights.write(BacklightKind::display, "panel", bad)) << bad;
    EXPECT_EQ(contents(file), "0\n");
    EXPECT_FALSE(lights.write(BacklightKind::display, "missing", 0.5f));
    EXPECT_FALSE(fs::exists(sys() / "class/backlight/missing"));
}

}  // namespace backlight_tests
