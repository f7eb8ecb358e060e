#include "account/device_credential_transport.h"

#include "account/device_credential_protocol.h"
#include "core/async.h"

namespace vantorel::account {

HttpProfile DeviceCredentialTransport::profile() {
    return HttpProfile::isolated(kTimeout, device_credentials::kMaxAnswerBytes, 200);
}

DeviceCredentialTransport::DeviceCredentialTransport(std::shared_ptr<HttpClient> http) : http_(std::move(http)) {}

QCoro::Task<DeviceCredentialResult<std::string>> DeviceCredentialTransport::post(
    QUrl url, std::string token, std::string body, std::shared_ptr<core::Cancellation> cancellation) const {
    using E = NativeDeviceCredentialError;
    using Origin = DeviceCredentialFailure::Origin;
    using Kind = HttpFailure::Kind;

    HttpRequest request;
    request.url = url.toString(QUrl::FullyEncoded).toStdString();
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.body = std::move(body);
    request.profile = profile();
    auto http = http_;
    const auto sent = co_await http->send(std::move(request), std::move(cancellation));
    if (!sent) {
        const HttpFailure& failure = sent.error();
        switch (failure.kind) {
            case Kind::refused: co_return core::unexpected(DeviceCredentialFailure::of(E::invalidIdentity));
            case Kind::cancelled: co_return core::unexpected(DeviceCredentialFailure::from(Origin::cancelled, 0, {}));
            case Kind::tooLarge: co_return core::unexpected(DeviceCredentialFailure::of(E::invalidResponse));
            case Kind::timedOut:
                co_return core::unexpected(DeviceCredentialFailure::from(Origin::transport, failure.code, "timed out"));
            case Kind::transport:
                co_return core::unexpected(
                    DeviceCredentialFailure::from(Origin::transport, failure.code, failure.description));
        }
    }
    const HttpResponse& response = sent.value();
    if (response.status && *response.status != 200) co_return core::unexpected(DeviceCredentialFailure::of(E::unavailable));
    if (response.error)
        co_return core::unexpected(
            DeviceCredentialFailure::from(Origin::transport, response.error->code, response.error->description));
    if (!response.status) co_return core::unexpected(DeviceCredentialFailure::of(E::unavailable));
    co_return response.body;
}

}  // namespace vantorel::account
