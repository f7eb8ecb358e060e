#pragma once
// Errors of the device signing key and the device credential exchange.

#include <string>
#include <string_view>

#include "core/expected.h"

namespace vantorel::account {

enum class NativeDeviceCredentialError {
    invalidIdentity,
    keychainUnavailable,
    invalidKey,
    invalidChallenge,
    unavailable,
    invalidResponse,
};

std::string_view toText(NativeDeviceCredentialError error);

// One of our own errors, or the error of a lower layer passed on as it came.
struct DeviceCredentialFailure {
    enum class Origin {
        credential,  // `error` says which
        cancelled,   // the caller cancelled the exchange
        transport,   // the HTTP client failed or timed out; `code` is its error number
        parser,      // the answer was not well-formed JSON, or a request body could not be written
        crypto,      // the signing or key-generation primitive failed; `code` is its error number
        store,       // a key store's own failure
    };

    Origin origin = Origin::credential;
    NativeDeviceCredentialError error = NativeDeviceCredentialError::invalidIdentity;
    int code = 0;
    std::string detail;  // short and free of secrets

    static DeviceCredentialFailure of(NativeDeviceCredentialError error) { return {Origin::credential, error, 0, {}}; }
    static DeviceCredentialFailure from(Origin origin, int code, std::string detail) {
        return {origin, NativeDeviceCredentialError::invalidIdentity, code, std::move(detail)};
    }

    bool is(NativeDeviceCredentialError e) const { return origin == Origin::credential && error == e; }
    // For logs: a kind, never a secret.
    std::string describe() const;
};

template <typename T>
using DeviceCredentialResult = core::Expected<T, DeviceCredentialFailure>;

}  // namespace vantorel::account
