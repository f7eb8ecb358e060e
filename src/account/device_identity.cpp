#include "account/device_identity.h"

#include <unistd.h>

#include <fstream>

#include "account/keychain_service.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/user_defaults.h"
#include "core/uuid.h"

namespace vantorel::account {

namespace {

void logIdentity(const std::string& message) { core::log("DeviceIdentity", message); }

}  // namespace

bool DeviceIdentity::isUsableDeviceId(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> DeviceIdentity::localHostName() {
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
        std::string value(core::trimmed(std::string_view(line).substr(16)));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty() && core::json::isUtf8(value)) return value;
    }
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) == 0) {
        std::string name(buffer);
        if (!name.empty() && core::json::isUtf8(name)) return name;
    }
    return std::nullopt;
}

DeviceIdentity::DeviceIdentity(const KeychainService& keychain, core::UserDefaults& defaults,
                               HostNameSource hostName) {
    if (auto bytes = keychain.load(kKeychainKey); bytes && !bytes->empty() && core::json::isUtf8(*bytes)) {
        if (isUsableDeviceId(*bytes)) {
            deviceId_ = *bytes;
            logIdentity("Loaded deviceId from Keychain: " + deviceId_);
        } else {
            logIdentity("Ignored a stored deviceId of unexpected form (Keychain)");
        }
    }
    if (deviceId_.empty()) {
        if (auto stored = defaults.string(kUserDefaultsKey); stored && !stored->empty()) {
            if (isUsableDeviceId(*stored)) {
                deviceId_ = *stored;
                keychain.save(kKeychainKey, deviceId_);
                logIdentity("Migrated deviceId from UserDefaults to Keychain: " + deviceId_);
            } else {
                logIdentity("Ignored a stored deviceId of unexpected form (UserDefaults)");
            }
        }
    }
    if (deviceId_.empty()) {
        deviceId_ = core::uuidUpper();
        keychain.save(kKeychainKey, deviceId_);
        defaults.set(kUserDefaultsKey, deviceId_);
        logIdentity("Generated new deviceId: " + deviceId_);
    }

    std::optional<std::string> name = hostName ? hostName() : std::nullopt;
    machineName_ = name && !name->empty() ? *name : kFallbackMachineName;
    logIdentity("Machine name: " + machineName_);
}

}  // namespace vantorel::account
