#pragma once
// The device's P-256 signing key for one (cloud project, device) pair: made on first use, kept in
// the secret store as its raw private scalar, never replaced. It signs the one-time nonces of
// the device credential exchange.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/native_device_credential_error.h"
#include "platform/secret_store.h"

struct evp_pkey_st;

namespace vantorel::account {

class NativeDeviceKeyStore {
public:
    virtual ~NativeDeviceKeyStore() = default;
    // The stored value, none when there is no item.
    virtual DeviceCredentialResult<std::optional<std::string>> load(const std::string& account) = 0;
    // True when a new item was added; false when one already existed (it is left unchanged).
    virtual DeviceCredentialResult<bool> insert(const std::string& account, std::string_view value) = 0;
};

// Items in the user's secret store under one service name. No update and no delete.
class NativeDeviceKeychainStore final : public NativeDeviceKeyStore {
public:
    static constexpr const char* kSigningService = "com.glenmarsh.vantorel.device-signing.v1";

    NativeDeviceKeychainStore(std::string service, std::shared_ptr<platform::SecretStore> secrets);

    DeviceCredentialResult<std::optional<std::string>> load(const std::string& account) override;
    DeviceCredentialResult<bool> insert(const std::string& account, std::string_view value) override;

    const std::string service;

private:
    platform::SecretItemKey query(const std::string& account) const;
    std::shared_ptr<platform::SecretStore> secrets_;
};

class NativeDeviceSigningKey final {
public:
    static DeviceCredentialResult<NativeDeviceSigningKey> open(const std::string& projectId,
                                                               const std::string& deviceId,
                                                               NativeDeviceKeyStore& store);

    // base64url(SHA-256("<bytes of P>:<P><bytes of D>:<D>")), 43 characters.
    static std::string keyAccount(std::string_view projectId, std::string_view deviceId);
    static bool isValidProjectId(std::string_view projectId);
    static bool isValidDeviceId(std::string_view deviceId);

    // base64url(SHA-256(public point)), 43 characters.
    std::string credentialId() const;
    // Uncompressed public point: 0x04, x, y (65 bytes).
    std::string publicKey() const;
    // ECDSA-SHA256 over the domain line and the nonce; DER, in base64url. The nonce must be 43
    // base64url characters.
    DeviceCredentialResult<std::string> sign(std::string_view nonce) const;

    NativeDeviceSigningKey(NativeDeviceSigningKey&&) noexcept = default;
    NativeDeviceSigningKey& operator=(NativeDeviceSigningKey&&) noexcept = default;
    ~NativeDeviceSigningKey();

    // A key from its 32-byte big-endian private scalar; none unless 1 <= scalar < group order.
    static std::optional<NativeDeviceSigningKey> fromRawRepresentation(std::string_view raw);
    // A fresh private scalar whose public point has the smaller of the two possible y values.
    static DeviceCredentialResult<std::string> generateRawRepresentation();

private:
    struct KeyDeleter {
        void operator()(evp_pkey_st* key) const;
    };
    explicit NativeDeviceSigningKey(evp_pkey_st* key) : key(key) {}

    std::unique_ptr<evp_pkey_st, KeyDeleter> key;
};

}  // namespace vantorel::account
