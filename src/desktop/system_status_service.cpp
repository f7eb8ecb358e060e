#include "desktop/system_status_service.h"

#include <algorithm>
#include <charconv>

#include "core/clock.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "desktop/window_service.h"
#include "platform/accessibility_trust.h"
#include "platform/activity_readings.h"
#include "platform/child_process.h"
#include "platform/screen_capture_access.h"
#include "platform/system_presence.h"

namespace vantorel::desktop {

namespace {

void statusLog(const std::string& message) { core::log("SystemStatus", message); }

constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

// A decimal integer: an optional sign and digits only.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first channel's percentage of "Volume: front-left: 32768 /  50% / -18.06 dB, ...".
std::optional<std::string> firstPercent(std::string_view output) {
    const auto percent = output.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    auto start = percent;
    while (start > 0 && output[start - 1] >= '0' && output[start - 1] <= '9') --start;
    if (start == percent) return std::nullopt;
    const auto value = parseInteger(output.substr(start, percent - start));
    if (!value) return std::nullopt;
    // The scripts' output volume runs from 0 to 100; an amplified sink reads as full volume.
    return std::to_string(std::clamp<std::int64_t>(*value, 0, 100));
}

// "Mute: yes" / "Mute: no" as the script's "true" / "false".
std::optional<std::string> muteText(std::string_view output) {
    const auto at = output.find("Mute:");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(at + 5);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.starts_with("yes")) return std::string("true");
    if (rest.starts_with("no")) return std::string("false");
    return std::nullopt;
}

}  // namespace

SystemStatusService::SystemStatusService(Dependencies dependencies) : deps_(std::move(dependencies)) {}

std::optional<std::string> SystemStatusService::runAppleScript(std::string_view source) {
    // Each script the system runs, as the pactl arguments that do its work, and how its output
    // becomes the script's result (none: the script has no result).
    std::vector<std::string> arguments;
    std::optional<std::string> (*result)(std::string_view) = nullptr;
    if (source == kReadVolume) {
        arguments = {"get-sink-volume", kDefaultSink};
        result = &firstPercent;
    } else if (source == kReadMuted) {
        arguments = {"get-sink-mute", kDefaultSink};
        result = &muteText;
    } else if (source == kMute || source == kUnmute) {
        arguments = {"set-sink-mute", kDefaultSink, source == kMute ? "1" : "0"};
    } else if (source.starts_with(kSetVolumePrefix)) {
        const auto value = parseInteger(source.substr(std::string_view(kSetVolumePrefix).size()));
        if (!value || *value < 0 || *value > 100) return std::nullopt;
        arguments = {"set-sink-volume", kDefaultSink, std::to_string(*value) + "%"};
    } else {
        return std::nullopt;
    }

    platform::SpawnSpec spec;
    spec.executable = deps_.volume.pactl;
    spec.arguments = std::move(arguments);
    spec.environment = deps_.volume.environment;
    const auto run = platform::runCommand(spec, deps_.volume.limit);
    if (!run) {
        statusLog("Volume command failed: " + deps_.volume.pactl + " could not be run or did not finish within " +
                  std::to_string(deps_.volume.limit.count()) + " ms");
        return std::nullopt;
    }
    if (run->exitCode != 0) {
        statusLog("Volume command failed: " + deps_.volume.pactl + " exited with status " +
                  std::to_string(run->exitCode) + " (no PulseAudio or PipeWire sink answered)");
        return std::nullopt;
    }
    return result ? result(run->output) : std::nullopt;
}

SystemStatusService::VolumeState SystemStatusService::getVolume() {
    VolumeState state;
    if (const auto text = runAppleScript(kReadVolume))
        state.volume = parseInteger(*text).value_or(kUnreadableVolume);
    state.isMuted = runAppleScript(kReadMuted) == "true";
    return state;
}

protocol::VolumeMuteResult SystemStatusService::setVolume(std::int64_t volume) {
    const std::int64_t clamped = std::clamp<std::int64_t>(volume, 0, 100);
    runAppleScript(kSetVolumePrefix + std::to_string(clamped));
    const auto back = getVolume();
    statusLog("setVolume(" + std::to_string(volume) + ") → clamped=" + std::to_string(clamped) +
              ", result=" + std::to_string(back.volume) + ", muted=" + (back.isMuted ? "true" : "false"));
    return {back.isMuted, back.volume};
}

protocol::BatteryInfo SystemStatusService::getBatteryInfo() {
    std::optional<protocol::PowerSourceDescription> description;
    if (deps_.powerSources) {
        if (const auto reading = deps_.powerSources->firstPowerSource())
            description = protocol::PowerSourceDescription{reading->currentCapacity, reading->maxCapacity,
                                                           reading->isCharging,      reading->powerSourceState,
                                                           reading->timeToEmpty,     reading->timeToFullCharge};
    }
    return protocol::BatteryInfo::fromPowerSource(description);
}

protocol::PermissionsSnapshot SystemStatusService::getPermissionsSnapshot() {
    using protocol::PermissionState;
    protocol::PermissionsSnapshot snapshot;
    snapshot.screenRecording =
        deps_.screenCapture && deps_.screenCapture->preflight() ? PermissionState::granted : PermissionState::missing;
    snapshot.accessibility = deps_.accessibility && deps_.accessibility->isProcessTrusted() ? PermissionState::granted
                                                                                           : PermissionState::missing;
    if (deps_.grantedFolderCount && deps_.grantedFolderCount() > 0) snapshot.fullDiskAccess = PermissionState::granted;
    else snapshot.fullDiskAccess = deps_.fullDiskAccessProbe ? deps_.fullDiskAccessProbe() : PermissionState::missing;
    return snapshot;
}

protocol::SystemStatusPayload SystemStatusService::getStatus(
    const std::optional<protocol::KeepAwakeStatusResult>& keepAwake) {
    return getStatus(keepAwake, getVolume());
}

protocol::SystemStatusPayload SystemStatusService::getStatus(
    const std::optional<protocol::KeepAwakeStatusResult>& keepAwake, const VolumeState& volume) {
    protocol::SystemStatusPayload status;
    status.battery = getBatteryInfo();
    status.screenLocked = deps_.windowService && deps_.windowService->isScreenLocked();
    status.thermalState = std::string(platform::wireName(deps_.thermal ? deps_.thermal->thermalState()
                                                                       : platform::ThermalState::unknown));
    status.idleSeconds = deps_.idle ? deps_.idle->idleSeconds().value_or(0.0) : 0.0;
    if (keepAwake) status.keepAwake = *keepAwake;
    else if (deps_.keepAwakeStatus) status.keepAwake = deps_.keepAwakeStatus();
    status.uptime = static_cast<double>(deps_.clock.uptimeMillis()) / 1000.0;
    status.timestamp = core::formatIso8601Seconds(deps_.clock.wallMillis()).value_or("");
    status.volume = volume.volume;
    status.isMuted = volume.isMuted;
    status.hasAdminPermission = deps_.hasAdminPermission && deps_.hasAdminPermission();
    status.isLaptop = status.battery.hasBattery;
    status.permissions = getPermissionsSnapshot();
    return status;
}

}  // namespace vantorel::desktop
