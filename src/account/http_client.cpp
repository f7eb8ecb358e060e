#include "account/http_client.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>

#include <vector>

#include "core/async.h"
#include "core/scheduler.h"
#include "core/text.h"

namespace vantorel::account {

namespace {

struct LaterDeleter {
    void operator()(QObject* object) const { object->deleteLater(); }
};

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (core::asciiLower(a[i]) != core::asciiLower(b[i])) return false;
    }
    return true;
}

}  // namespace

HttpProfile HttpProfile::sharedSession(std::chrono::milliseconds timeLimit) {
    HttpProfile profile;
    profile.timeLimit = timeLimit;
    profile.timeLimitKind = TimeLimit::sinceLastByte;
    profile.followRedirects = true;
    return profile;
}

HttpProfile HttpProfile::isolated(std::chrono::milliseconds timeLimit, std::size_t maxResponseBytes, int status) {
    HttpProfile profile;
    profile.timeLimit = timeLimit;
    profile.timeLimitKind = TimeLimit::sinceStart;
    profile.maxResponseBytes = maxResponseBytes;
    profile.followRedirects = false;
    profile.onlyStatus = status;
    return profile;
}

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

bool isAllowedAddress(const std::string& url, bool allowLoopbackHttp) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return false;
    if (parsed.scheme() == QLatin1String("https")) return true;
    if (parsed.scheme() != QLatin1String("http") || !allowLoopbackHttp) return false;
    const QString host = parsed.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QCoro::Task<HttpResult> HttpClient::send(HttpRequest request, std::shared_ptr<core::Cancellation> cancellation) {
    if (!isAllowedAddress(request.url, allowLoopbackHttp_)) {
        co_return core::unexpected(HttpFailure{HttpFailure::Kind::refused, 0, "The address may not be contacted."});
    }
    co_return co_await perform(std::move(request), std::move(cancellation));
}

// ---- Qt ----

// One exchange in progress, as the client's end sees it.
struct QtHttpClient::Flight {
    QPointer<QNetworkReply> reply;
    QObject* handlers = nullptr;  // the context of the exchange's own connections
    bool abandoned = false;
};

QtHttpClient::QtHttpClient(core::Scheduler& scheduler, bool allowLoopbackHttp, std::string extraTrustedCertificates)
    : HttpClient(allowLoopbackHttp), scheduler_(scheduler), extraTrustedCertificates_(std::move(extraTrustedCertificates)) {}

QtHttpClient::~QtHttpClient() {
    // Every handler is cut off before any reply is aborted: an abort ends its exchange at once,
    // and no exchange touches this client once it is abandoned.
    std::vector<QPointer<QNetworkReply>> replies;
    for (Flight* flight : flights_) {
        flight->abandoned = true;
        if (flight->reply) QObject::disconnect(flight->reply, nullptr, flight->handlers, nullptr);
        replies.push_back(flight->reply);
    }
    flights_.clear();
    for (const auto& reply : replies)
        if (reply && reply->isRunning()) reply->abort();
}

QCoro::Task<HttpResult> QtHttpClient::perform(HttpRequest request, std::shared_ptr<core::Cancellation> cancellation) {
    using Kind = HttpFailure::Kind;
    core::Scheduler& scheduler = scheduler_;
    const HttpProfile profile = request.profile;
    const qsizetype limit = profile.maxResponseBytes ? qsizetype(*profile.maxResponseBytes) : qsizetype(-1);
    const auto redirects =
        profile.followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy : QNetworkRequest::ManualRedirectPolicy;

    std::unique_ptr<QNetworkAccessManager, LaterDeleter> manager(new QNetworkAccessManager);
    manager->setRedirectPolicy(redirects);
    QNetworkRequest qrequest(QUrl(QString::fromStdString(request.url), QUrl::StrictMode));
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, redirects);
    qrequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    qrequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto& [name, value] : request.headers) {
        qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    if (!extraTrustedCertificates_.empty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(extraTrustedCertificates_)));
        qrequest.setSslConfiguration(tls);
    }
    // Without a body Qt starts the exchange within this call; a body (even an empty one) waits for
    // the next turn of the event loop, which a request sent just before exit never gets.
    const QByteArray verb = QByteArray::fromStdString(request.method);
    QNetworkReply* reply =
        request.body ? manager->sendCustomRequest(qrequest, verb, QByteArray::fromStdString(*request.body))
                     : manager->sendCustomRequest(qrequest, verb, static_cast<QIODevice*>(nullptr));
    if (limit >= 0) reply->setReadBufferSize(limit + 1);

    enum class Stop { none, status, tooLarge, timeout, cancelled };
    Stop stop = Stop::none;
    QByteArray received;
    auto halt = [&stop, reply](Stop why) {
        if (stop != Stop::none) return;
        stop = why;
        if (reply->isRunning()) reply->abort();
    };
    auto statusRefused = [reply, only = profile.onlyStatus, any = profile.statusOnly] {
        if (!only && !any) return false;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return status.isValid() && (any || status.toInt() != *only);
    };
    core::TimerHandle timer;
    core::TimerHandle overallTimer;
    if (profile.overallTimeLimit) {
        overallTimer = scheduler.callAfter(*profile.overallTimeLimit, [&halt] { halt(Stop::timeout); });
    }
    auto arm = [&] {
        timer.cancel();
        timer = scheduler.callAfter(profile.timeLimit, [&halt] { halt(Stop::timeout); });
    };
    const bool idle = profile.timeLimitKind == HttpProfile::TimeLimit::sinceLastByte;
    auto progressed = [&] {
        if (idle && stop == Stop::none) arm();
    };
    // The handlers reach this client (through its scheduler); the client's end cuts them off.
    QObject handlers;
    Flight flight{reply, &handlers};
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &handlers, [&] {
        if (statusRefused()) return halt(Stop::status);
        progressed();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &handlers, [&] {
        if (stop != Stop::none) return;
        if (statusRefused()) return halt(Stop::status);
        progressed();
        if (limit < 0) return;
        received += reply->read(limit + 1 - received.size());
        if (received.size() > limit) halt(Stop::tooLarge);
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, &handlers, [&](qint64, qint64) { progressed(); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &handlers, [&](qint64, qint64) { progressed(); });
    arm();
    const int cancelHandler = cancellation ? cancellation->onCancel([&halt] { halt(Stop::cancelled); }) : 0;

    flights_.insert(&flight);
    if (!reply->isFinished()) co_await qCoro(reply).waitForFinished();
    // Leave the reply's own signal emission before anything is torn down. Once the client has
    // gone (it aborted the reply), nothing of it is touched again and the exchange ends cancelled.
    if (!flight.abandoned) co_await core::yieldToMain(scheduler);
    if (flight.abandoned) {
        if (stop == Stop::none) stop = Stop::cancelled;
    } else {
        flights_.erase(&flight);
    }

    timer.cancel();
    overallTimer.cancel();
    if (cancellation) cancellation->removeHandler(cancelHandler);
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    if (reply->isRunning()) reply->abort();
    reply->deleteLater();

    switch (stop) {
        case Stop::cancelled:
            co_return core::unexpected(HttpFailure{Kind::cancelled, int(QNetworkReply::OperationCanceledError), "cancelled"});
        case Stop::timeout:
            co_return core::unexpected(
                HttpFailure{Kind::timedOut, int(QNetworkReply::TimeoutError), "The request timed out."});
        case Stop::tooLarge: co_return core::unexpected(HttpFailure{Kind::tooLarge, 0, "The answer is too large."});
        case Stop::status:
        case Stop::none: break;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    HttpResponse response;
    if (status.isValid()) response.status = status.toInt();
    if (stop == Stop::status || statusRefused()) co_return response;
    if (reply->error() != QNetworkReply::NoError) {
        HttpFailure failure{Kind::transport, int(reply->error()), reply->errorString().toStdString()};
        // Without a status nothing was answered.
        if (!status.isValid()) co_return core::unexpected(std::move(failure));
        response.error = std::move(failure);
    }
    if (limit < 0) {
        response.body = reply->readAll().toStdString();
        co_return response;
    }
    // The status and the error decide before the size does.
    if (status.isValid() && !response.error) {
        received += reply->read(limit + 1 - received.size());
        if (received.size() > limit || reply->bytesAvailable() > 0)
            co_return core::unexpected(HttpFailure{Kind::tooLarge, 0, "The answer is too large."});
    }
    response.body = received.toStdString();
    co_return response;
}

}  // namespace vantorel::account
