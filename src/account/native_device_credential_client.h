#pragma once
// Client of the control plane's device credential endpoints: for the signed-in owner and this
// device it enrols the device signing key, then proves possession of it, and returns the
// short-lived device proof that the signalling connection registers with. Four POSTs in a fixed
// order, no state kept between calls. Main thread only.

#include <QUrl>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

#include "account/device_credential_transport.h"
#include "account/native_device_credential_error.h"
#include "core/json.h"

namespace vantorel::config {
class Config;
}
namespace vantorel::core {
class Cancellation;
class Clock;
}  // namespace vantorel::core

namespace vantorel::account {

class HttpClient;
class NativeDeviceSigningKey;

class NativeDeviceCredentialClient final {
public:
    // What an answer may take: the transport's size limit.
    static constexpr core::json::Limits kAnswerLimits{4096, 256};

    // Fails with `invalidIdentity` unless the URL is a bare origin (no user, query, fragment, path
    // other than "/") with scheme "https" (or "http" to localhost, 127.0.0.1 or [::1] when
    // allowLoopback), and projectId is not empty.
    static DeviceCredentialResult<NativeDeviceCredentialClient> create(const std::string& url,
                                                                       const std::string& projectId,
                                                                       bool allowLoopback,
                                                                       std::shared_ptr<HttpClient> http,
                                                                       const core::Clock& clock);
    // CONTROL_PLANE_URL and FIREBASE_PROJECT_ID, plain HTTP on loopback only when APP_ENV is "local".
    static DeviceCredentialResult<NativeDeviceCredentialClient> fromConfiguration(const config::Config& config,
                                                                                  std::shared_ptr<HttpClient> http,
                                                                                  const core::Clock& clock);

    const QUrl& baseURL() const { return baseURL_; }
    const std::string& projectId() const { return projectId_; }

    // The device proof (43 base64url characters). The client and the key must outlive the task.
    QCoro::Task<DeviceCredentialResult<std::string>> proof(std::string ownerId, std::string deviceId,
                                                           std::string token, const NativeDeviceSigningKey& key,
                                                           std::shared_ptr<core::Cancellation> cancellation = nullptr) const;

private:
    NativeDeviceCredentialClient(QUrl baseURL, std::string projectId, std::shared_ptr<HttpClient> http,
                                 const core::Clock& clock);
    struct Exchange;

    QUrl baseURL_;
    std::string projectId_;
    DeviceCredentialTransport transport_;
    const core::Clock* clock_;
};

}  // namespace vantorel::account
