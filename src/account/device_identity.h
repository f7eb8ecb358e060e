#pragma once
// This computer's stable device identifier (kept in the secret store, with a copy in user
// defaults) and its display name. One instance, made at start-up on the main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::core {
class UserDefaults;
}

namespace vantorel::account {

class KeychainService;

class DeviceIdentity {
public:
    static constexpr const char* kKeychainKey = "device_identity_id";
    static constexpr const char* kUserDefaultsKey = "com.halvex.agent.deviceId";
    static constexpr const char* kFallbackMachineName = "Mac";

    using HostNameSource = std::function<std::optional<std::string>()>;

    // The application passes its keychain item store, user defaults and `localHostName`.
    DeviceIdentity(const KeychainService& keychain, core::UserDefaults& defaults, HostNameSource hostName);

    const std::string& deviceId() const { return deviceId_; }
    const std::string& machineName() const { return machineName_; }

    // A stored identifier is used only in this form, since it ends up in secret-store accounts,
    // request bodies and file names, and other programs of the user can write where it is kept.
    static bool isUsableDeviceId(std::string_view text);

    // The machine's pretty host name (/etc/machine-info), else its host name; none when neither.
    static std::optional<std::string> localHostName();

private:
    std::string deviceId_;
    std::string machineName_;
};

}  // namespace vantorel::account
