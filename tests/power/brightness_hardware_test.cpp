// The brightness hardware and its provider over a fake sysfs tree: the targets it lists, the boot
// they belong to, reads and writes through enumerated devices only, and sessions made by the
// provider.
#include "power/intents/native_brightness_hardware.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "core/uuid.h"
#include "platform/backlight.h"
#include "platform/fake/fake_backlight.h"
#include "power/intents/native_brightness_journal.h"
#include "support/temp_home.h"

namespace brightness_hardware_tests {

namespace fs = std::filesystem;
using vantorel::platform::SysfsBacklight;
using vantorel::power::NativeBrightnessError;
using vantorel::power::NativeBrightnessFailure;
using vantorel::power::NativeBrightnessHardware;
using vantorel::power::NativeBrightnessHardwareProvider;
using vantorel::power::NativeBrightnessRecord;
using vantorel::power::NativeBrightnessTarget;
using Kind = NativeBrightnessTarget::Kind;

const std::string kBootLower = "6f0e3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b";

void put(const fs::path& path, const std::string& text) { vantorel::testing::writeText(path, text); }
std::string contents(const fs::path& path) { return vantorel::testing::readText(path); }

// A machine with one panel backlight (max 100 at 60) and one keyboard backlight (max 3 at 2).
class FakeSysfs {
public:
    FakeSysfs() {
        put(proc() / "sys/kernel/random/boot_id", kBootLower + "\n");
        addBacklight("intel_backlight", "raw", 60, 100);
        addLed("platform::kbd_backlight", 2, 3);
        addLed("input3::capslock", 0, 1);
    }
    fs::path sys() const { return temp_.path() / "sys"; }
    fs::path proc() const { return temp_.path() / "proc"; }
    void addBacklight(const std::string& name, const std::string& type, int value, int maximum) {
        const fs::path folder = sys() / "class/backlight" / name;
        put(folder / "type", type + "\n");
        put(folder / "brightness", std::to_string(value) + "\n");
        put(folder / "max_brightness", std::to_string(maximum) + "\n");
    }
    void addLed(const std::string& name, int value, int maximum) {
        const fs::path folder = sys() / "class/leds" / name;
        put(folder / "brightness", std::to_string(value) + "\n");
        put(folder / "max_brightness", std::to_string(maximum) + "\n");
    }
    std::shared_ptr<SysfsBacklight> backlight() const {
        return std::make_shared<SysfsBacklight>(
            vantorel::platform::SysfsBacklightPaths{.sysRoot = sys(), .procRoot = proc(), .useLogind = false});
    }
    std::string panel() const { return contents(sys() / "class/backlight/intel_backlight/brightness"); }

private:
    vantorel::testing::TempDir temp_;
};

std::optional<NativeBrightnessError> writeError(NativeBrightnessHardware& hardware,
                                                const NativeBrightnessTarget& target, float value) {
    try {
        hardware.write(target, value);
    } catch (const NativeBrightnessFailure& failure) {
        return failure.error();
    }
    return std::nullopt;
}

TEST(BrightnessHardware, ListsTheDisplayBeforeTheKeyboardForThisBoot) {
    FakeSysfs sysfs;
    NativeBrightnessHardware hardware(sysfs.backlight());
    ASSERT_TRUE(hardware.boot());
    EXPECT_EQ(*hardware.boot(), vantorel::core::canonicalUuidOr(kBootLower));

    const auto targets = hardware.targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].kind, Kind::display);
    EXPECT_EQ(targets[0].boot, *hardware.boot());
    EXPECT_EQ(targets[0].identifier, NativeBrightnessHardware::displayIdentifier("intel_backlight"));
    EXPECT_FALSE(targets[0].displayUUID);
    EXPECT_EQ(targets[1].kind, Kind::keyboard);
    EXPECT_EQ(targets[1].identifier, NativeBrightnessHardware::keyboardIdentifier("platform::kbd_backlight"));
    for (const auto& target : targets) EXPECT_NO_THROW(target.validate());
    // The same device gives the same identifier; another device another one.
    EXPECT_EQ(NativeBrightnessHardware::displayIdentifier("a"), NativeBrightnessHardware::displayIdentifier("a"));
    EXPECT_NE(NativeBrightnessHardware::displayIdentifier("a"), NativeBrightnessHardware::displayIdentifier("b"));

    EXPECT_FLOAT_EQ(*hardware.read(targets[0]), 0.6f);
    EXPECT_FLOAT_EQ(*hardware.read(targets[1]), 2.0f / 3.0f);
}

TEST(BrightnessHardware, WithoutABootOrADisplayThereIsNothingToDim) {
    FakeSysfs sysfs;
    NativeBrightnessHardware withBoot(sysfs.backlight());
    fs::remove(sysfs.proc() / "sys/kernel/random/boot_id");
    NativeBrightnessHardware noBoot(sysfs.backlight());
    EXPECT_FALSE(noBoot.boot());
    EXPECT_TRUE(noBoot.targets().empty());
    EXPECT_EQ(noBoot.read(withBoot.targets().at(0)), std::nullopt);

    // A keyboard backlight alone is not listed: a record needs the display.
    fs::remove_all(sysfs.sys() / "class/backlight");
    NativeBrightnessHardware keyboardOnly(sysfs.backlight());
    EXPECT_TRUE(keyboardOnly.targets().empty());
}

TEST(BrightnessHardware, ATargetOfAnotherBootIsNeitherReadNorWritten) {
    FakeSysfs sysfs;
    NativeBrightnessHardware hardware(sysfs.backlight());
    NativeBrightnessTarget target = hardware.targets().at(0);
    target.boot = "11111111-2222-4333-8444-555555555555";
    EXPECT_EQ(hardware.read(target), std::nullopt);
    EXPECT_EQ(writeError(hardware, target, 0.0f), NativeBrightnessError::changed);
    EXPECT_EQ(sysfs.panel(), "60\n");

    // An identifier no device has, or a kind without a counterpart here, reads nothing either.
    target = hardware.targets().at(0);
    target.identifier = vantorel::core::uuidUpper();
    EXPECT_EQ(hardware.read(target), std::nullopt);
    const NativeBrightnessTarget registry{Kind::keyboardRegistry, *hardware.boot(), "12", std::nullopt};
    EXPECT_EQ(hardware.read(registry), std::nullopt);
}

TEST(BrightnessHardware, WritesOnlyFractionsAndOnlyToReadableTargets) {
    FakeSysfs sysfs;
    NativeBrightnessHardware hardware(sysfs.backlight());
    const auto display = hardware.targets().at(0);
    for (const float bad :
         {1.5f, std::numeric_limits<float>::quiet_NaN(), -0.1f, std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(writeError(hardware, display, bad), NativeBrightnessError::changed) << bad;
        EXPECT_EQ(sysfs.panel(), "60\n") << bad;
    }
    EXPECT_EQ(writeError(hardware, display, 0.0f), std::nullopt);
    EXPECT_EQ(sysfs.panel(), "0\n");
    EXPECT_EQ(writeError(hardware, display, 1.0f), std::nullopt);
    EXPECT_EQ(sysfs.panel(), "100\n");
    EXPECT_EQ(writeError(hardware, display, 0.6f), std::nullopt);
    EXPECT_FLOAT_EQ(*hardware.read(display), 0.6f);

    // A device whose value cannot be read now is not written.
    put(sysfs.sys() / "class/backlight/intel_backlight/brightness", "250\n");
    EXPECT_EQ(writeError(hardware, display, 0.0f), NativeBrightnessError::changed);
    EXPECT_EQ(sysfs.panel(), "250\n");
}

TEST(BrightnessHardware, TheProviderMakesSessionsThatDimAndRestoreTheTree) {
    FakeSysfs sysfs;
    vantorel::testing::TempDir authority;
    const fs::path folder = authority.path() / "authority";
    NativeBrightnessHardwareProvider provider([&] { return sysfs.backlight(); }, folder);
    EXPECT_TRUE(vantorel::core::isUpperUuid(provider.runtime()));
    EXPECT_FLOAT_EQ(*provider.currentBrightness(), 0.6f);

    auto session = provider.makeSession("device-D", {});
    EXPECT_EQ(vantorel::testing::modeOf(folder / "power-observations.sqlite"), 0600u);
    session->dim(1'780'000'000'000);
    EXPECT_EQ(sysfs.panel(), "0\n");
    EXPECT_EQ(contents(sysfs.sys() / "class/leds/platform::kbd_backlight/brightness"), "0\n");
    EXPECT_EQ(session->record()->runtime, provider.runtime());
    session->restore();
    EXPECT_EQ(sysfs.panel(), "60\n");
    EXPECT_EQ(contents(sysfs.sys() / "class/leds/platform::kbd_backlight/brightness"), "2\n");
    EXPECT_FALSE(session->hasPendingSnapshot());
}

}  // namespace brightness_hardware_tests

namespace brightness_hardware_fake_tests {

using vantorel::platform::BacklightKind;
using vantorel::platform::FakeBacklight;
using vantorel::power::NativeBrightnessError;
using vantorel::power::NativeBrightnessFailure;
using vantorel::power::NativeBrightnessHardware;

TEST(BrightnessHardwareChoice, TakesTheFirstReadableDeviceAndReportsFailedWrites) {
    auto lights = std::make_shared<FakeBacklight>();
    lights->boot = "6f0e3c1a-2b4d-4e5f-8a9b-0c1d2e3f4a5b";
    lights->displays = {"broken", "panel"};
    lights->keyboards = {"dead::kbd_backlight"};
    lights->values[{BacklightKind::display, "broken"}] = std::nullopt;
    lights->values[{BacklightKind::display, "panel"}] = 0.25f;
    lights->values[{BacklightKind::keyboard, "dead::kbd_backlight"}] = 2.0f;  // out of range: no value
    NativeBrightnessHardware hardware(lights);

    const auto targets = hardware.targets();
    ASSERT_EQ(targets.size(), 1u) << "the keyboard reads nothing usable";
    EXPECT_EQ(targets[0].identifier, NativeBrightnessHardware::displayIdentifier("panel"));

    lights->failWrites = true;
    try {
        hardware.write(targets[0], 0.0f);
        ADD_FAILURE() << "a failed write must not pass";
    } catch (const NativeBrightnessFailure& failure) {
        EXPECT_EQ(failure.error(), NativeBrightnessError::effectFailed);
    }

    // Off the main thread nothing is written.
    lights->failWrites = false;
    lights->writes.clear();
    std::optional<NativeBrightnessError> offMain;
    std::thread([&] {
        try {
            hardware.write(targets[0], 0.0f);
        } catch (const NativeBrightnessFailure& failure) {
            offMain = failure.error();
        }
    }).join();
    EXPECT_EQ(offMain, NativeBrightnessError::changed);
    EXPECT_TRUE(lights->writes.empty());
}

}  // namespace brightness_hardware_fake_tests
