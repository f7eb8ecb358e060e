#include "power/intents/native_brightness_hardware.h"

#include <cmath>

#include "authority/native_power_reservation.h"
#include "core/digest.h"
#include "core/main_thread.h"
#include "core/uuid.h"
#include "platform/backlight.h"
#include "power/native_power_failures.h"

namespace vantorel::power {

namespace {

using BrightnessKind = NativeBrightnessTarget::Kind;
using platform::BacklightKind;


bool levelFraction(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

std::string hexUpper(const uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace

// ---- Hardware ----

NativeBrightnessHardware::NativeBrightnessHardware(std::shared_ptr<platform::Backlight> backlight)
    : backlight_(std::move(backlight)) {
    if (!backlight_) return;
    if (auto boot = backlight_->bootId(); boot && core::canonicalizeUuid(*boot)) boot_ = std::move(*boot);
}

std::string NativeBrightnessHardware::displayIdentifier(std::string_view deviceName) {
    // A name-based UUID (version 8: SHA-256 of a fixed prefix and the device name).
    auto digest = core::sha256(std::string("vantorel-backlight-display:").append(deviceName));
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x80);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
    const std::string hex = hexUpper(digest.data(), 16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

std::string NativeBrightnessHardware::keyboardIdentifier(std::string_view deviceName) {
    const auto digest = core::sha256(std::string("vantorel-backlight-keyboard:").append(deviceName));
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
    return std::to_string(value == 0 ? 1 : value);
}

std::optional<float> NativeBrightnessHardware::readDevice(BacklightKind kind, const std::string& name) {
    const auto value = backlight_->read(kind, name);
    if (!value || !levelFraction(*value)) return std::nullopt;
    return value;
}

std::vector<NativeBrightnessTarget> NativeBrightnessHardware::targets() {
    if (!boot_ || !backlight_) return {};
    std::vector<NativeBrightnessTarget> found;
    for (const auto& name : backlight_->devices(BacklightKind::display)) {
        if (!readDevice(BacklightKind::display, name)) continue;
        found.push_back({.kind = BrightnessKind::display,
                         .boot = *boot_,
                         .identifier = displayIdentifier(name),
                         .displayUUID = std::nullopt});
        break;
    }
    // Without a display there is nothing to dim: no keyboard target either.
    if (found.empty()) return {};
    for (const auto& name : backlight_->devices(BacklightKind::keyboard)) {
        if (!readDevice(BacklightKind::keyboard, name)) continue;
        found.push_back({.kind = BrightnessKind::keyboard,
                         .boot = *boot_,
                         .identifier = keyboardIdentifier(name),
                         .displayUUID = std::nullopt});
        break;
    }
    return found;
}

std::optional<std::string> NativeBrightnessHardware::deviceOf(const NativeBrightnessTarget& target,
                                                              BacklightKind& kind) {
    try {
        target.validate();
    } catch (const NativeBrightnessFailure&) {
        return std::nullopt;
    }
    std::string boot = target.boot;
    if (!boot_ || !backlight_ || !core::canonicalizeUuid(boot) || boot != *boot_) return std::nullopt;
    // The registry kinds have no counterpart here.
    if (target.kind != BrightnessKind::display && target.kind != BrightnessKind::keyboard) return std::nullopt;
    kind = target.kind == BrightnessKind::display ? BacklightKind::display : BacklightKind::keyboard;
    const std::string wanted = core::canonicalUuidOr(target.identifier);
    for (const auto& name : backlight_->devices(kind)) {
        const std::string identifier =
            kind == BacklightKind::display ? displayIdentifier(name) : keyboardIdentifier(name);
        if (identifier == wanted) return name;
    }
    return std::nullopt;
}

std::optional<float> NativeBrightnessHardware::read(const NativeBrightnessTarget& target) {
    BacklightKind kind{};
    const auto name = deviceOf(target, kind);
    if (!name) return std::nullopt;
    return readDevice(kind, *name);
}

void NativeBrightnessHardware::write(const NativeBrightnessTarget& target, float value) {
    if (!core::isMainThread() || !levelFraction(value)) fail(NativeBrightnessError::changed);
    BacklightKind kind{};
    const auto name = deviceOf(target, kind);
    if (!name || !readDevice(kind, *name)) fail(NativeBrightnessError::changed);
    if (!backlight_->write(kind, *name, value)) fail(NativeBrightnessError::effectFailed);
}

// ---- Provider ----

NativeBrightnessHardwareProvider::NativeBrightnessHardwareProvider(MakeBacklight makeBacklight,
                                                                   std::optional<std::filesystem::path> directory)
    : runtime_(core::uuidUpper()), makeBacklight_(std::move(makeBacklight)), directory_(std::move(directory)) {}

std::filesystem::path NativeBrightnessHardwareProvider::directory() const {
    return directory_ ? *directory_ : authority::NativePowerReservation::defaultDirectory();
}

std::shared_ptr<NativeBrightnessHardware> NativeBrightnessHardwareProvider::hardware() {
    if (!hardware_) hardware_ = std::make_shared<NativeBrightnessHardware>(makeBacklight_ ? makeBacklight_() : nullptr);
    return hardware_;
}

std::shared_ptr<NativeBrightnessSession> NativeBrightnessHardwareProvider::makeSession(
    const std::string& deviceId, NativeBrightnessSession::Authorize authorize) {
    const std::filesystem::path folder = directory();
    auto reservation = authority::NativePowerReservation::make(folder, deviceId);
    std::shared_ptr<NativeBrightnessJournal> journal;
    try {
        journal = NativeBrightnessJournal::open(reservation->directory(), *reservation, deviceId);
    } catch (...) {
        reservation->release();
        throw;
    }
    reservation->release();
    return std::make_shared<NativeBrightnessSession>(NativeBrightnessSession::Parts{
        .runtime = runtime_,
        .deviceId = deviceId,
        .backend = hardware(),
        .journal = std::move(journal),
        .reserve = [folder, deviceId] { return authority::NativePowerReservation::make(folder, deviceId); },
        .authorize = std::move(authorize),
        .nativeIntentId = std::nullopt,
    });
}

std::optional<float> NativeBrightnessHardwareProvider::currentBrightness() {
    const auto hw = hardware();
    const auto targets = hw->targets();
    if (targets.empty()) return std::nullopt;
    return hw->read(targets.front());
}

}  // namespace vantorel::power
