#pragma once
// HTTP for the sign-in services and analytics: one small transport interface (Qt's network
// access manager in the application, a scripted fake in unit tests), the request routine that
// sign-in and token refresh share, and the rule for where secrets may be sent.

#include <QCoroTask>
#include <chrono>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/auth_error.h"
#include "core/expected.h"

class QNetworkAccessManager;

namespace vantorel::account {

struct AuthHttpRequest {
    std::string url;
    std::string method = "POST";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{30000};

    std::optional<std::string> header(const std::string& name) const;
};

struct AuthHttpResponse {
    std::optional<int> status;                  // absent when the answer carried none
    std::string body;
    std::optional<std::string> transportError;  // set when no answer arrived
};

class AuthHttpTransport {
public:
    virtual ~AuthHttpTransport() = default;
    // Resumes on the main thread.
    virtual QCoro::Task<AuthHttpResponse> send(AuthHttpRequest request) = 0;
};

// The network access manager of the main thread; follows redirects as the platform does by
// default (never from https to http).
class QtAuthHttpTransport final : public AuthHttpTransport {
public:
    QtAuthHttpTransport();
    ~QtAuthHttpTransport() override;
    QCoro::Task<AuthHttpResponse> send(AuthHttpRequest request) override;
    // One per process, created on first use (main thread).
    static std::shared_ptr<AuthHttpTransport> shared();

private:
    QNetworkAccessManager* manager_;
};

// Tokens, codes and verifiers go only over https, or plain http to a loopback address when
// APP_ENV is "local".
bool isSecretSafeURL(const std::string& url);

// Builds and sends the sign-in requests (POST, 30 s, only "Content-Type").
struct FirebaseAuthHTTP {
    // Form bodies list their keys in ascending order; every value must be a JSON string.
    static core::Expected<AuthHttpRequest, AuthError> request(const std::string& url, const nlohmann::json& body,
                                                              bool formEncoded);
    // Percent-encodes everything but A-Z a-z 0-9 "-._~".
    static std::string formEscape(const std::string& text);
    // The code an error answer is reduced to ("SERVICE_UNAVAILABLE" unless the message starts
    // with an upper-case code of at most 80 characters before " : ").
    static std::string errorCode(const nlohmann::json& answer);
};

// POSTs and returns the answer's JSON object (empty when the body was no object) when the
// status is exactly 200; otherwise `serviceRejected` with the reduced code.
QCoro::Task<core::Expected<nlohmann::json, AuthError>> postAuthRequest(AuthHttpTransport& transport,
                                                                       std::string url, nlohmann::json body,
                                                                       bool formEncoded);

// origin + path + "?key=" + the API key as configured; a key that makes the address invalid
// (a space, say) is caught when the request is built.
std::string withApiKey(const std::string& origin, const std::string& path, const std::string& apiKey);

}  // namespace vantorel::account
