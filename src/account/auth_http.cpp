#include "account/auth_http.h"

#include "core/text.h"

#include <QUrl>

#include "core/log.h"

namespace vantorel::account {

namespace {

QUrl strictURL(const std::string& url) { return QUrl(QString::fromStdString(url), QUrl::StrictMode); }

// 1 to 80 of A-Z and "_".
bool isServiceCode(std::string_view code) {
    if (code.empty() || code.size() > 80) return false;
    for (char c : code) {
        if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
    }
    return true;
}

}  // namespace

std::string FirebaseAuthHTTP::formEscape(const std::string& text) { return core::percentEncode(text); }

core::Expected<HttpRequest, AuthError> FirebaseAuthHTTP::request(const std::string& url, const AuthFields& body,
                                                                 bool formEncoded) {
    const QUrl parsed = strictURL(url);
    if (url.empty() || !parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty()) {
        return core::unexpected(AuthError::of(AuthError::Case::invalidURL));
    }
    HttpRequest request;
    request.url = url;
    request.profile = HttpProfile::sharedSession(kTimeout);
    if (formEncoded) {
        std::string encoded;
        for (const auto& [key, value] : body) {
            const auto* text = std::get_if<std::string>(&value);
            if (!text) return core::unexpected(AuthError::transportFailure("The request body holds a value that is not text."));
            if (!encoded.empty()) encoded += '&';
            encoded += formEscape(key) + "=" + formEscape(*text);
        }
        request.body = std::move(encoded);
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    } else {
        core::json::Writer writer;
        writer.beginObject();
        for (const auto& [key, value] : body) {
            writer.key(key);
            if (const auto* text = std::get_if<std::string>(&value)) writer.string(*text);
            else writer.boolean(std::get<bool>(value));
        }
        writer.endObject();
        auto encoded = std::move(writer).result();
        if (!encoded) return core::unexpected(AuthError::transportFailure("The request body could not be encoded."));
        request.body = std::move(*encoded);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    return request;
}

std::optional<std::string> textMember(const core::json::Value& object, std::string_view name) {
    const auto member = object.find(name);
    if (!member || !member->isString()) return std::nullopt;
    return std::string(member->string());
}

std::string FirebaseAuthHTTP::errorCode(const core::json::Value& answer) {
    std::string message = "SERVICE_UNAVAILABLE";
    if (const auto error = answer.find("error"); error && error->isObject()) {
        if (auto text = textMember(*error, "message")) message = std::move(*text);
    }
    const auto cut = message.find(" : ");
    std::string code = cut == std::string::npos ? message : message.substr(0, cut);
    if (!isServiceCode(code)) code = "SERVICE_UNAVAILABLE";
    return code;
}

core::json::Document FirebaseAuthHTTP::answerObject(const std::string& body) {
    auto parsed = core::json::parseObject(body, kAnswerLimits);
    if (parsed) return std::move(parsed.value());
    return std::move(core::json::parseObject("{}", kAnswerLimits).value());
}

QCoro::Task<core::Expected<core::json::Document, AuthError>> postAuthRequest(HttpClient& client, std::string url,
                                                                             AuthFields body, bool formEncoded) {
    auto built = FirebaseAuthHTTP::request(url, body, formEncoded);
    if (!built) co_return core::unexpected(built.error());
    const QUrl parsed = strictURL(url);
    const std::string host = parsed.host().toStdString();
    const auto sent = co_await client.send(std::move(built.value()));
    if (!sent) {
        if (sent.error().kind == HttpFailure::Kind::refused) {
            core::log("Auth", "Refusing to send sign-in data to host=" + host + " over " + parsed.scheme().toStdString());
            co_return core::unexpected(AuthError::of(AuthError::Case::invalidURL));
        }
        co_return core::unexpected(AuthError::transportFailure(sent.error().description));
    }
    const HttpResponse& response = sent.value();
    auto answer = FirebaseAuthHTTP::answerObject(response.body);
    if (response.status && *response.status == 200) co_return std::move(answer);
    const std::string code = FirebaseAuthHTTP::errorCode(answer.root());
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
