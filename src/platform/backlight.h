#pragma once
// Brightness controls of the machine: the display backlight (sysfs class "backlight") and the
// keyboard backlight (sysfs class "leds", names containing "kbd_backlight"), with the identifier
// of the running boot. Devices are named by their sysfs directory names as enumerated; a name is
// only ever passed back as it came out of devices(), never built from outside text.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::platform {

enum class BacklightKind { display, keyboard };

class Backlight {
public:
    static constexpr std::size_t kMaxDevices = 32;

    virtual ~Backlight() = default;
    // The boot identifier as the system gives it (surrounding white space removed); none when it
    // cannot be read or is longer than 128 bytes.
    virtual std::optional<std::string> bootId() = 0;
    // Device names of one kind, preferred first; empty when there are more than kMaxDevices.
    virtual std::vector<std::string> devices(BacklightKind kind) = 0;
    // The current value as a fraction from 0 to 1; none when it cannot be read.
    virtual std::optional<float> read(BacklightKind kind, const std::string& name) = 0;
    // Sets the value (a fraction from 0 to 1, rounded to the device's nearest step); false when it
    // could not be written.
    virtual bool write(BacklightKind kind, const std::string& name, float fraction) = 0;
};

struct SysfsBacklightPaths {
    std::filesystem::path sysRoot = "/sys";
    std::filesystem::path procRoot = "/proc";
    // Writes go through logind's SetBrightness of the caller's session when the system bus
    // offers it, else straight to the sysfs file. Off in tests.
    bool useLogind = true;
};

// <sysRoot>/class/backlight/*/{brightness,max_brightness} (firmware before platform before raw
// interfaces, then by name), <sysRoot>/class/leds/*kbd_backlight*/ and
// <procRoot>/sys/kernel/random/boot_id.
class SysfsBacklight final : public Backlight {
public:
    explicit SysfsBacklight(SysfsBacklightPaths paths = {}) : paths_(std::move(paths)) {}

    std::optional<std::string> bootId() override;
    std::vector<std::string> devices(BacklightKind kind) override;
    std::optional<float> read(BacklightKind kind, const std::string& name) override;
    bool write(BacklightKind kind, const std::string& name, float fraction) override;

private:
    std::optional<std::filesystem::path> deviceFolder(BacklightKind kind, const std::string& name) const;

    SysfsBacklightPaths paths_;
};

}  // namespace vantorel::platform
