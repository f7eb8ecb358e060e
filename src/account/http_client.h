#pragma once
// The one HTTP client of the accounts area. Every request carries its profile (time limit on the
// scheduler, response size limit, redirects followed or not, the one status that is read); none
// sends or keeps cookies, uses a cache or reuses credentials. Requests go only to https
// addresses, or over plain http to a loopback host when the client allows it (APP_ENV "local").
// `QtHttpClient` is the network; tests record and answer requests with a fake of `perform`, and
// reach a local server's test certificate through the client's extra trusted certificates.

#include <QCoroTask>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.h"

namespace vantorel::core {
class Cancellation;
class Scheduler;
}  // namespace vantorel::core

namespace vantorel::account {

struct HttpProfile {
    enum class TimeLimit {
        sinceStart,     // the whole exchange
        sinceLastByte,  // each wait for the next bytes, either way
    };

    std::chrono::milliseconds timeLimit{30'000};
    TimeLimit timeLimitKind = TimeLimit::sinceLastByte;
    // More bytes than this end the exchange with `tooLarge`; none: no limit.
    std::optional<std::size_t> maxResponseBytes;
    // Followed as the platform does by default (never from https to http); otherwise a
    // redirection is an answer like any other.
    bool followRedirects = true;
    // When set, an answer with another status ends as soon as its status is known, body unread.
    std::optional<int> onlyStatus;
    // Every answer ends as soon as its status is known, body unread.
    bool statusOnly = false;
    // A second limit on the whole exchange, beside `timeLimit`.
    std::optional<std::chrono::milliseconds> overallTimeLimit;

    // As the platform's shared session: redirections followed, no size limit, the time counted
    // from the last byte moved either way.
    static HttpProfile sharedSession(std::chrono::milliseconds timeLimit);
    // One exchange kept apart: `timeLimit` in all, at most `maxResponseBytes`, no redirection
    // followed, only `status` read.
    static HttpProfile isolated(std::chrono::milliseconds timeLimit, std::size_t maxResponseBytes, int status);
};

struct HttpRequest {
    std::string url;
    std::string method = "POST";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    HttpProfile profile;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(const std::string& name) const;
};

struct HttpFailure {
    enum class Kind {
        refused,    // the address may not be contacted; nothing was sent
        timedOut,   // the profile's time limit passed
        tooLarge,   // the answer is longer than the profile allows
        cancelled,  // the caller's cancellation fired
        transport,  // the network layer's own failure
    };
    Kind kind = Kind::transport;
    int code = 0;             // the network layer's error number, 0 when none
    std::string description;  // short, free of secrets

    bool operator==(const HttpFailure&) const = default;
};

struct HttpResponse {
    std::optional<int> status;  // absent when the answer carried none
    std::string body;
    // The network layer's error when the answer ended with one after its status arrived (an
    // error status counts as one).
    std::optional<HttpFailure> error;
};

// No answer at all is a failure; an HTTP status, whatever it is, is an answer.
using HttpResult = core::Expected<HttpResponse, HttpFailure>;

// https anywhere; http only to a loopback host (localhost, 127.0.0.0/8, ::1) and only when allowed.
bool isAllowedAddress(const std::string& url, bool allowLoopbackHttp);

class HttpClient {
public:
    explicit HttpClient(bool allowLoopbackHttp) : allowLoopbackHttp_(allowLoopbackHttp) {}
    virtual ~HttpClient() = default;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool allowsLoopbackHttp() const { return allowLoopbackHttp_; }

    // Refuses an address that `isAllowedAddress` does not allow without sending anything;
    // otherwise performs the request. Resumes on the main thread.
    QCoro::Task<HttpResult> send(HttpRequest request, std::shared_ptr<core::Cancellation> cancellation = nullptr);

protected:
    virtual QCoro::Task<HttpResult> perform(HttpRequest request, std::shared_ptr<core::Cancellation> cancellation) = 0;

private:
    bool allowLoopbackHttp_;
};

// Qt's network access on the main thread: a fresh access manager for every request, so nothing
// (cookies, cache, credentials, connections) is shared with or kept for any other request.
class QtHttpClient final : public HttpClient {
public:
    // `extraTrustedCertificates`: PEM certificates trusted beside the system's (a local server's
    // test authority); certificates are verified either way.
    QtHttpClient(core::Scheduler& scheduler, bool allowLoopbackHttp, std::string extraTrustedCertificates = {});
    // Exchanges still in progress are aborted and end as cancelled; none of their handlers runs
    // afterwards.
    ~QtHttpClient() override;

protected:
    QCoro::Task<HttpResult> perform(HttpRequest request, std::shared_ptr<core::Cancellation> cancellation) override;

private:
    struct Flight;

    core::Scheduler& scheduler_;
    std::string extraTrustedCertificates_;
    std::set<Flight*> flights_;
};

}  // namespace vantorel::account
