#pragma once
// Where the signalling connection gets the one-shot device proof it registers with. The service
// only needs success with the proof text, which it forwards unchanged, or failure.
// NativeDeviceProofSource is the real exchange with the control plane; tests complete a fake by hand.

#include <QCoroTask>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"

namespace vantorel::core {
class Cancellation;
class Clock;
}  // namespace vantorel::core
namespace vantorel::platform {
class SecretStore;
}
namespace vantorel::account {
class HttpClient;
}

namespace vantorel::signaling {

class DeviceProofSource {
public:
    virtual ~DeviceProofSource() = default;
    // The proof, or none when the signing key, the credential client or the exchange failed (or the
    // cancellation fired). Resumes on the main thread.
    virtual QCoro::Task<std::optional<std::string>> proof(std::string ownerId, std::string deviceId, std::string token,
                                                          std::shared_ptr<core::Cancellation> cancellation) = 0;
};

// Opens the device signing key for FIREBASE_PROJECT_ID in the secret store under
// "com.glenmarsh.vantorel.device-signing.v1", then runs the credential exchange against
// CONTROL_PLANE_URL (plain http to loopback only when APP_ENV is "local"). Logs nothing.
class NativeDeviceProofSource final : public DeviceProofSource {
public:
    NativeDeviceProofSource(config::Config config, std::shared_ptr<account::HttpClient> http,
                            std::shared_ptr<platform::SecretStore> secrets, const core::Clock& clock);

    QCoro::Task<std::optional<std::string>> proof(std::string ownerId, std::string deviceId, std::string token,
                                                  std::shared_ptr<core::Cancellation> cancellation) override;

private:
    const config::Config config_;
    std::shared_ptr<account::HttpClient> http_;
    std::shared_ptr<platform::SecretStore> secrets_;
    const core::Clock& clock_;
};

}  // namespace vantorel::signaling
