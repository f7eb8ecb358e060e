#include "account/auth_http.h"

#include <QCoroNetworkReply>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "config/config.h"
#include "core/log.h"

namespace vantorel::account {

std::optional<std::string> AuthHttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (QString::fromStdString(key).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
}

// ---- Qt transport ----

QtAuthHttpTransport::QtAuthHttpTransport() : manager_(new QNetworkAccessManager()) {}

QtAuthHttpTransport::~QtAuthHttpTransport() { manager_->deleteLater(); }

std::shared_ptr<AuthHttpTransport> QtAuthHttpTransport::shared() {
    static std::shared_ptr<AuthHttpTransport> transport = std::make_shared<QtAuthHttpTransport>();
    return transport;
}

QCoro::Task<AuthHttpResponse> QtAuthHttpTransport::send(AuthHttpRequest request) {
    QNetworkRequest qrequest(QUrl(QString::fromStdString(request.url), QUrl::StrictMode));
    qrequest.setTransferTimeout(int(request.timeout.count()));
    for (const auto& [name, value] : request.headers) {
        qrequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    const QByteArray body = request.body ? QByteArray::fromStdString(*request.body) : QByteArray();
    QPointer<QNetworkReply> reply =
        manager_->sendCustomRequest(qrequest, QByteArray::fromStdString(request.method), body);
    co_await qCoro(reply.data()).waitForFinished();
    AuthHttpResponse response;
    if (!reply) {
        response.transportError = "The request was abandoned.";
        co_return response;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) response.status = status.toInt();
    response.body = reply->readAll().toStdString();
    // An HTTP error status is an answer, not a transport failure.
    if (reply->error() != QNetworkReply::NoError && !status.isValid()) {
        response.transportError = reply->errorString().toStdString();
    }
    reply->deleteLater();
    co_return response;
}

// ---- Where secrets may go ----

bool isSecretSafeURL(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) return false;
    if (parsed.scheme() == QLatin1String("https")) return true;
    if (parsed.scheme() != QLatin1String("http") || !config::Config::isLocal()) return false;
    const QString host = parsed.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// ---- Request routine ----

std::string FirebaseAuthHTTP::formEscape(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

core::Expected<AuthHttpRequest, AuthError> FirebaseAuthHTTP::request(const std::string& url,
                                                                     const nlohmann::json& body, bool formEncoded) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (url.empty() || !parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty()) {
        return core::unexpected(AuthError::of(AuthError::Case::invalidURL));
    }
    if (!isSecretSafeURL(url)) {
        core::log("Auth", "Refusing to send sign-in data to host=" + parsed.host().toStdString() +
                              " over " + parsed.scheme().toStdString());
        return core::unexpected(AuthError::of(AuthError::Case::invalidURL));
    }
    AuthHttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(30);
    if (!body.is_object()) return core::unexpected(AuthError::transportFailure("The request body is not an object."));
    if (formEncoded) {
        std::vector<std::string> keys;
        for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        std::string encoded;
        for (const auto& key : keys) {
            const auto& value = body.at(key);
            if (!value.is_string()) {
                return core::unexpected(AuthError::transportFailure("The request body holds a value that is not text."));
            }
            if (!encoded.empty()) encoded += '&';
            encoded += formEscape(key) + "=" + formEscape(value.get<std::string>());
        }
        request.body = std::move(encoded);
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    } else {
        try {
            request.body = body.dump();
        } catch (const nlohmann::json::exception&) {
            return core::unexpected(AuthError::transportFailure("The request body could not be encoded."));
        }
        request.headers.emplace_back("Content-Type", "application/json");
    }
    return request;
}

std::string FirebaseAuthHTTP::errorCode(const nlohmann::json& answer) {
    std::string message = "SERVICE_UNAVAILABLE";
    if (answer.is_object()) {
        auto error = answer.find("error");
        if (error != answer.end() && error->is_object()) {
            auto text = error->find("message");
            if (text != error->end() && text->is_string()) message = text->get<std::string>();
        }
    }
    const auto cut = message.find(" : ");
    std::string code = cut == std::string::npos ? message : message.substr(0, cut);
    static const std::regex pattern("^[A-Z_]{1,80}$");
    if (!std::regex_match(code, pattern)) code = "SERVICE_UNAVAILABLE";
    return code;
}

QCoro::Task<core::Expected<nlohmann::json, AuthError>> postAuthRequest(AuthHttpTransport& transport, std::string url,
                                                                       nlohmann::json body, bool formEncoded) {
    auto built = FirebaseAuthHTTP::request(url, body, formEncoded);
    if (!built) co_return core::unexpected(built.error());
    const std::string host = QUrl(QString::fromStdString(url)).host().toStdString();
    const auto response = co_await transport.send(std::move(built.value()));
    if (response.transportError) co_return core::unexpected(AuthError::transportFailure(*response.transportError));
    auto answer = nlohmann::json::parse(response.body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) answer = nlohmann::json::object();
    if (response.status && *response.status == 200) co_return answer;
    const std::string code = FirebaseAuthHTTP::errorCode(answer);
    core::log("Auth", "Sign-in request rejected: host=" + (host.empty() ? std::string("unknown") : host) +
                          " status=" + std::to_string(response.status.value_or(0)) + " code=" + code);
    co_return core::unexpected(AuthError::serviceRejected(code));
}

std::string withApiKey(const std::string& origin, const std::string& path, const std::string& apiKey) {
    std::string base = origin;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + path + "?key=" + apiKey;
}

}  // namespace vantorel::account
