#pragma once
// The machine's brightness controls as brightness targets: the display backlight first, then the
// keyboard backlight, each named for the running boot. A display is identified by a name-based
// UUID of its backlight device, a keyboard backlight by a non-zero decimal derived from its
// device's name; both are mapped back to a device only by enumerating the devices again. A target
// of another boot is neither read nor written. The provider makes the sessions of the local
// dim-when-idle service and lends its hardware to readers of the current brightness.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "power/intents/native_brightness_session.h"

namespace vantorel::platform {
class Backlight;
enum class BacklightKind;
}  // namespace vantorel::platform

namespace vantorel::power {

class NativeBrightnessHardware final : public NativeBrightnessBackend {
public:
    // Reads the boot identifier once.
    explicit NativeBrightnessHardware(std::shared_ptr<platform::Backlight> backlight);

    // The boot's UUID in upper case; none when it cannot be read.
    const std::optional<std::string>& boot() const { return boot_; }

    std::vector<NativeBrightnessTarget> targets() override;
    std::optional<float> read(const NativeBrightnessTarget& target) override;
    // changed off the main thread, for a value outside 0 to 1 or not finite, or a target that
    // cannot be read now (the device is not touched then); effectFailed when the write fails.
    void write(const NativeBrightnessTarget& target, float value) override;

    static std::string displayIdentifier(std::string_view deviceName);
    static std::string keyboardIdentifier(std::string_view deviceName);

private:
    // The enumerated device the target names, found by its identifier; none for another boot.
    std::optional<std::string> deviceOf(const NativeBrightnessTarget& target, platform::BacklightKind& kind);
    std::optional<float> readDevice(platform::BacklightKind kind, const std::string& name);

    std::shared_ptr<platform::Backlight> backlight_;
    std::optional<std::string> boot_;
};

class NativeBrightnessProvider {
public:
    virtual ~NativeBrightnessProvider() = default;
    virtual std::shared_ptr<NativeBrightnessSession> makeSession(const std::string& deviceId,
                                                                 NativeBrightnessSession::Authorize authorize) = 0;
    // The first target's value; none without a target or a value.
    virtual std::optional<float> currentBrightness() = 0;
};

class NativeBrightnessHardwareProvider final : public NativeBrightnessProvider {
public:
    using MakeBacklight = std::function<std::shared_ptr<platform::Backlight>()>;

    // directory: the authority folder; none means NativePowerReservation::defaultDirectory().
    explicit NativeBrightnessHardwareProvider(MakeBacklight makeBacklight,
                                              std::optional<std::filesystem::path> directory = std::nullopt);

    // Opens the journal under a reservation taken for the purpose and given up at once; the
    // session takes the lock afresh for each step. Errors of the lock and the journal pass through.
    std::shared_ptr<NativeBrightnessSession> makeSession(const std::string& deviceId,
                                                         NativeBrightnessSession::Authorize authorize) override;
    std::optional<float> currentBrightness() override;

    const std::string& runtime() const { return runtime_; }
    // Made on first use and kept.
    std::shared_ptr<NativeBrightnessHardware> hardware();

private:
    std::filesystem::path directory() const;

    std::string runtime_;
    MakeBacklight makeBacklight_;
    std::optional<std::filesystem::path> directory_;
    std::shared_ptr<NativeBrightnessHardware> hardware_;
};

}  // namespace vantorel::power
