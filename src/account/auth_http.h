#pragma once
// The request routine that sign-in and token refresh share, over the area's HTTP client.

#include <QCoroTask>
#include <chrono>
#include <map>
#include <string>
#include <variant>

#include "account/auth_error.h"
#include "account/http_client.h"
#include "core/expected.h"
#include "core/json.h"

namespace vantorel::account {

// The members of a request body, in ascending order of their names.
using AuthFields = std::map<std::string, std::variant<std::string, bool>>;

// Builds and sends the sign-in requests (POST, 30 s without progress, only "Content-Type").
struct FirebaseAuthHTTP {
    static constexpr std::chrono::milliseconds kTimeout{30'000};
    // The identity services' answers are small objects.
    static constexpr core::json::Limits kAnswerLimits{1 << 20, 64};

    // Form bodies hold text values only.
    static core::Expected<HttpRequest, AuthError> request(const std::string& url, const AuthFields& body,
                                                          bool formEncoded);
    // Percent-encodes everything but A-Z a-z 0-9 "-._~".
    static std::string formEscape(const std::string& text);
    // The code an error answer is reduced to ("SERVICE_UNAVAILABLE" unless the message starts
    // with an upper-case code of at most 80 characters before " : ").
    static std::string errorCode(const core::json::Value& answer);
    // The answer's object; an empty object when the body is not one.
    static core::json::Document answerObject(const std::string& body);
};

// POSTs and returns the answer's JSON object (empty when the body was no object) when the
// status is exactly 200; otherwise `serviceRejected` with the reduced code. An address the
// client may not contact is `invalidURL`, with nothing sent.
QCoro::Task<core::Expected<core::json::Document, AuthError>> postAuthRequest(HttpClient& client, std::string url,
                                                                             AuthFields body, bool formEncoded);

// The text member `name` of an object, if it is text.
std::optional<std::string> textMember(const core::json::Value& object, std::string_view name);

// origin + path + "?key=" + the API key as configured; a key that makes the address invalid
// (a space, say) is caught when the request is built.
std::string withApiKey(const std::string& origin, const std::string& path, const std::string& apiKey);

}  // namespace vantorel::account
