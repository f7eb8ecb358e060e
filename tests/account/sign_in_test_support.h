#pragma once
// Shared pieces of the account tests: a recording HTTP client that the tests answer, and a raw
// loopback client that plays the browser.

#include <QCoroTask>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/http_client.h"
#include "account/keychain_service.h"
#include "core/scheduler.h"
#include "core/unique_fd.h"

namespace vantorel::testing {

// Records every request it is given. Each waits until the test answers it, unless the responder
// or a scripted answer for its address answers at once.
class FakeHttpClient final : public account::HttpClient {
public:
    struct Exchange {
        account::HttpRequest request;
        std::shared_ptr<core::Cancellation> cancellation;
        std::optional<account::HttpResult> result;
        std::coroutine_handle<> waiting;
        bool answered() const { return result.has_value(); }
    };

    // Plain http to loopback allowed unless told otherwise (the local environment).
    explicit FakeHttpClient(bool allowLoopbackHttp = true) : HttpClient(allowLoopbackHttp) {}

    // Answers every later request whose address contains `pathPart` (first match wins, in order).
    void script(std::string pathPart, account::HttpResult result);
    // Answers the request number `index`, which must still be waiting.
    void respond(size_t index, account::HttpResult result);
    // The requests whose address contains `pathPart`.
    std::vector<std::shared_ptr<Exchange>> requestsTo(const std::string& pathPart) const;
    size_t waitingCount() const;

    // Asked first for every request; an answer given here is the request's answer.
    std::function<std::optional<account::HttpResult>(Exchange&)> responder;
    std::vector<std::shared_ptr<Exchange>> exchanges;

    static account::HttpResult json(int status, std::string body);
    static account::HttpResult lost(std::string description = "The network connection was lost.");
    static account::HttpResult failure(account::HttpFailure::Kind kind, int code = 0, std::string description = "");

protected:
    QCoro::Task<account::HttpResult> perform(account::HttpRequest request,
                                             std::shared_ptr<core::Cancellation> cancellation) override;

private:
    std::vector<std::pair<std::string, account::HttpResult>> scripted_;
};

// Runs the Qt event loop and the manual scheduler's due work until `done` holds or `realMs`
// of real time pass (sockets need real time to deliver; nothing waits on timers).
bool pumpUntil(core::ManualScheduler* scheduler, const std::function<bool()>& done, int realMs = 3000);

// A blocking-free TCP client on 127.0.0.1.
class LoopbackClient {
public:
    explicit LoopbackClient(uint16_t port);
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return fd_.valid(); }
    bool send(const std::string& bytes);
    // Reads what is available without waiting; true once the peer closed the connection.
    bool poll();
    bool closedByPeer() const { return closed_; }
    const std::string& received() const { return received_; }
    // Pumps until the peer closed the connection (or time runs out).
    bool waitForClose(core::ManualScheduler* scheduler, int realMs = 3000);

private:
    core::UniqueFd fd_;
    bool closed_ = false;
    std::string received_;
};

std::string callbackRequest(uint16_t port, const std::string& target);

// Where the signed-in credentials are kept.
inline const platform::SecretItemKey kAuthCredentialsItem{account::KeychainService::kService, "auth_credentials"};

// An identity service error body: {"error":{"message":<message>}}.
std::string errorBody(const std::string& message);

}  // namespace vantorel::testing
