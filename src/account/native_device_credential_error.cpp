#include "account/native_device_credential_error.h"

namespace vantorel::account {

std::string_view toText(NativeDeviceCredentialError error) {
    switch (error) {
        case NativeDeviceCredentialError::invalidIdentity: return "invalidIdentity";
        case NativeDeviceCredentialError::keychainUnavailable: return "keychainUnavailable";
        case NativeDeviceCredentialError::invalidKey: return "invalidKey";
        case NativeDeviceCredentialError::invalidChallenge: return "invalidChallenge";
        case NativeDeviceCredentialError::unavailable: return "unavailable";
        case NativeDeviceCredentialError::invalidResponse: return "invalidResponse";
    }
    return "unknown";
}

std::string DeviceCredentialFailure::describe() const {
    switch (origin) {
        case Origin::credential: return std::string(toText(error));
        case Origin::cancelled: return "cancelled";
        case Origin::transport: return "transport error " + std::to_string(code) + (detail.empty() ? "" : ": " + detail);
        case Origin::parser: return "parse error" + (detail.empty() ? std::string() : ": " + detail);
        case Origin::crypto: return "crypto error " + std::to_string(code);
        case Origin::store: return "store error " + std::to_string(code);
    }
    return "unknown";
}

}  // namespace vantorel::account
