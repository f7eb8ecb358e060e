#include "signaling/device_proof_source.h"

#include "account/http_client.h"
#include "account/native_device_credential_client.h"
#include "account/native_device_signing_key.h"
#include "core/async.h"

namespace vantorel::signaling {

namespace {

// Everything the exchange reads lives in this frame, so it may outlive the source that started it.
QCoro::Task<std::optional<std::string>> runExchange(config::Config config, std::shared_ptr<account::HttpClient> http,
                                                    std::shared_ptr<platform::SecretStore> secrets,
                                                    const core::Clock& clock, std::string ownerId, std::string deviceId,
                                                    std::string token,
                                                    std::shared_ptr<core::Cancellation> cancellation) {
    account::NativeDeviceKeychainStore store(account::NativeDeviceKeychainStore::kSigningService, std::move(secrets));
    auto key = account::NativeDeviceSigningKey::open(config.firebaseProjectId(), deviceId, store);
    if (!key) co_return std::nullopt;
    auto client = account::NativeDeviceCredentialClient::fromConfiguration(config, std::move(http), clock);
    if (!client) co_return std::nullopt;
    auto proof = co_await client.value().proof(std::move(ownerId), std::move(deviceId), std::move(token), key.value(),
                                               std::move(cancellation));
    if (!proof) co_return std::nullopt;
    co_return std::move(proof).value();
}

}  // namespace

NativeDeviceProofSource::NativeDeviceProofSource(config::Config config, std::shared_ptr<account::HttpClient> http,
                                                 std::shared_ptr<platform::SecretStore> secrets,
                                                 const core::Clock& clock)
    : config_(std::move(config)), http_(std::move(http)), secrets_(std::move(secrets)), clock_(clock) {}

QCoro::Task<std::optional<std::string>> NativeDeviceProofSource::proof(
    std::string ownerId, std::string deviceId, std::string token, std::shared_ptr<core::Cancellation> cancellation) {
    return runExchange(config_, http_, secrets_, clock_, std::move(ownerId), std::move(deviceId), std::move(token),
                       std::move(cancellation));
}

}  // namespace vantorel::signaling
