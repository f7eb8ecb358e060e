#pragma once
// One HTTP POST of the device credential exchange over the area's HTTP client: kept apart from
// every other request (no cookies, credentials or cache), redirections not followed, 10 s in
// all, status 200 only, answers of at most 4096 bytes.

#include <QUrl>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

#include "account/http_client.h"
#include "account/native_device_credential_error.h"

namespace vantorel::core {
class Cancellation;
}

namespace vantorel::account {

class DeviceCredentialTransport {
public:
    static constexpr std::chrono::milliseconds kTimeout{10'000};

    static HttpProfile profile();

    explicit DeviceCredentialTransport(std::shared_ptr<HttpClient> http);

    // The body of a 200 answer. Other statuses (redirections included) and answers that are not
    // HTTP give `unavailable`; a body over the limit gives `invalidResponse`; an address the
    // client may not contact gives `invalidIdentity`; transport failures and the time-out come
    // back as transport errors, cancellation as cancelled.
    QCoro::Task<DeviceCredentialResult<std::string>> post(QUrl url, std::string token, std::string body,
                                                          std::shared_ptr<core::Cancellation> cancellation) const;

private:
    std::shared_ptr<HttpClient> http_;
};

}  // namespace vantorel::account
