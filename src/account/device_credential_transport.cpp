#include "account/device_credential_transport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

#include "account/device_credential_protocol.h"
#include "core/scheduler.h"

namespace vantorel::account {

namespace {

struct LaterDeleter {
    void operator()(QObject* object) const { object->deleteLater(); }
};

}  // namespace

QtDeviceCredentialTransport::QtDeviceCredentialTransport(core::Scheduler& scheduler) : scheduler_(scheduler) {}

QCoro::Task<DeviceCredentialResult<std::string>> QtDeviceCredentialTransport::post(
    QUrl url, std::string token, std::string body, std::shared_ptr<Cancellation> cancellation) {
    using E = NativeDeviceCredentialError;
    using Origin = DeviceCredentialFailure::Origin;
    constexpr qsizetype kLimit = qsizetype(device_credentials::kMaxAnswerBytes);

    // A client of its own for this one request: nothing is shared with, or kept for, any other.
    std::unique_ptr<QNetworkAccessManager, LaterDeleter> manager(new QNetworkAccessManager);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + QByteArray::fromStdString(token));

    QNetworkReply* reply = manager->post(request, QByteArray::fromStdString(body));
    reply->setReadBufferSize(kLimit + 1);

    enum class Stop { none, status, tooLarge, timeout, cancelled };
    Stop stop = Stop::none;
    QByteArray received;
    auto halt = [&stop, reply](Stop why) {
        if (stop != Stop::none) return;
        stop = why;
        if (reply->isRunning()) reply->abort();
    };
    auto statusRefused = [reply] {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return status.isValid() && status.toInt() != 200;
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&halt, statusRefused] {
        if (statusRefused()) halt(Stop::status);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        if (stop != Stop::none) return;
        if (statusRefused()) return halt(Stop::status);
        received += reply->read(kLimit + 1 - received.size());
        if (received.size() > kLimit) halt(Stop::tooLarge);
    });
    core::TimerHandle timer = scheduler_.callAfter(kTimeout, [&halt] { halt(Stop::timeout); });
    int cancelHandler = cancellation ? cancellation->onCancel([&halt] { halt(Stop::cancelled); }) : 0;

    if (!reply->isFinished()) co_await qCoro(reply).waitForFinished();
    // Leave the reply's own signal emission before anything is torn down.
    co_await core::yieldToMain(scheduler_);

    timer.cancel();
    if (cancellation) cancellation->removeHandler(cancelHandler);
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    if (reply->isRunning()) reply->abort();
    reply->deleteLater();

    switch (stop) {
        case Stop::cancelled: co_return core::unexpected(DeviceCredentialFailure::from(Origin::cancelled, 0, {}));
        case Stop::timeout:
            co_return core::unexpected(
                DeviceCredentialFailure::from(Origin::transport, int(QNetworkReply::TimeoutError), "timed out"));
        case Stop::tooLarge: co_return core::unexpected(DeviceCredentialFailure::of(E::invalidResponse));
        case Stop::status: co_return core::unexpected(DeviceCredentialFailure::of(E::unavailable));
        case Stop::none: break;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        co_return core::unexpected(DeviceCredentialFailure::of(E::unavailable));
    if (reply->error() != QNetworkReply::NoError)
        co_return core::unexpected(DeviceCredentialFailure::from(Origin::transport, int(reply->error()),
                                                                 reply->errorString().toStdString()));
    if (!status.isValid()) co_return core::unexpected(DeviceCredentialFailure::of(E::unavailable));
    received += reply->read(kLimit + 1 - received.size());
    if (received.size() > kLimit || reply->bytesAvailable() > 0)
        co_return core::unexpected(DeviceCredentialFailure::of(E::invalidResponse));
    co_return received.toStdString();
}

}  // namespace vantorel::account
