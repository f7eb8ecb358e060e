#include "account/device_identity.h"

#include <unistd.h>

#include <fstream>

#include "account/keychain_service.h"
#include "core/log.h"
#include "core/user_defaults.h"
#include "core/uuid.h"

namespace vantorel::account {

namespace {

void logLine(const std::string& message) { core::log("DeviceIdentity", message); }

bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t min;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string trimmed(std::string text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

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
        std::string value = trimmed(line.substr(16));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty() && isValidUtf8(value)) return value;
    }
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) == 0) {
        std::string name(buffer);
        if (!name.empty() && isValidUtf8(name)) return name;
    }
    return std::nullopt;
}

DeviceIdentity::DeviceIdentity()
    : DeviceIdentity(KeychainService::shared(), core::UserDefaults::standard(), &DeviceIdentity::localHostName) {}

DeviceIdentity::DeviceIdentity(const KeychainService& keychain, core::UserDefaults& defaults,
                               HostNameSource hostName) {
    if (auto bytes = keychain.load(kKeychainKey); bytes && !bytes->empty() && isValidUtf8(*bytes)) {
        if (isUsableDeviceId(*bytes)) {
            deviceId_ = *bytes;
            logLine("Loaded deviceId from Keychain: " + deviceId_);
        } else {
            logLine("Ignored a stored deviceId of unexpected form (Keychain)");
        }
    }
    if (deviceId_.empty()) {
        if (auto stored = defaults.string(kUserDefaultsKey); stored && !stored->empty()) {
            if (isUsableDeviceId(*stored)) {
                deviceId_ = *stored;
                keychain.save(kKeychainKey, deviceId_);
                logLine("Migrated deviceId from UserDefaults to Keychain: " + deviceId_);
            } else {
                logLine("Ignored a stored deviceId of unexpected form (UserDefaults)");
            }
        }
    }
    if (deviceId_.empty()) {
        deviceId_ = core::uuidUpper();
        keychain.save(kKeychainKey, deviceId_);
        defaults.set(kUserDefaultsKey, deviceId_);
        logLine("Generated new deviceId: " + deviceId_);
    }

    std::optional<std::string> name = hostName ? hostName() : std::nullopt;
    machineName_ = name && !name->empty() ? *name : kFallbackMachineName;
    logLine("Machine name: " + machineName_);
}

}  // namespace vantorel::account
