#pragma once
// One HTTP POST of the device credential exchange: a fresh client per request, no cookies,
// credentials or cache, redirections not followed, 10 s in all, status 200 only, answers of at
// most 4096 bytes.

#include <QUrl>
#include <memory>
#include <qcoro/qcorotask.h>
#include <string>

#include "account/cancellation.h"
#include "account/native_device_credential_error.h"

namespace vantorel::core {
class Scheduler;
}

namespace vantorel::account {

class DeviceCredentialTransport {
public:
    virtual ~DeviceCredentialTransport() = default;
    // The body of a 200 answer. Other statuses (redirections included) and answers that are not
    // HTTP give `unavailable`; a body over the limit gives `invalidResponse`; transport failures
    // and the time-out come back as transport errors, cancellation as cancelled.
    virtual QCoro::Task<DeviceCredentialResult<std::string>> post(QUrl url, std::string token, std::string body,
                                                                  std::shared_ptr<Cancellation> cancellation) = 0;
};

class QtDeviceCredentialTransport final : public DeviceCredentialTransport {
public:
    static constexpr std::chrono::milliseconds kTimeout{10'000};

    explicit QtDeviceCredentialTransport(core::Scheduler& scheduler);
    QCoro::Task<DeviceCredentialResult<std::string>> post(QUrl url, std::string token, std::string body,
                                                          std::shared_ptr<Cancellation> cancellation) override;

private:
    core::Scheduler& scheduler_;
};

}  // namespace vantorel::account
