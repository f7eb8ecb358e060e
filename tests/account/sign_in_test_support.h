#pragma once
// Shared pieces of the sign-in tests: a scripted HTTP transport, environment variables set for
// one test, and a raw loopback client that plays the browser.

#include <QCoroTask>
#include <coroutine>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/auth_http.h"
#include "core/scheduler.h"

namespace vantorel::testing {

// Each request waits until the test answers it, unless a scripted answer for its path exists.
class FakeAuthHttpTransport final : public account::AuthHttpTransport {
public:
    struct Exchange {
        account::AuthHttpRequest request;
        std::optional<account::AuthHttpResponse> response;
        std::coroutine_handle<> waiting;
        bool answered() const { return response.has_value(); }
    };

    QCoro::Task<account::AuthHttpResponse> send(account::AuthHttpRequest request) override;

    // Answers every later request whose address contains `pathPart` (first match wins, in order).
    void script(std::string pathPart, account::AuthHttpResponse response);
    // Answers the request number `index` that is still waiting.
    void respond(size_t index, account::AuthHttpResponse response);
    // The requests whose address contains `pathPart`.
    std::vector<std::shared_ptr<Exchange>> requestsTo(const std::string& pathPart) const;
    size_t waitingCount() const;

    std::vector<std::shared_ptr<Exchange>> exchanges;

    static account::AuthHttpResponse json(int status, std::string body);
    static account::AuthHttpResponse lost(std::string description = "The network connection was lost.");

private:
    std::vector<std::pair<std::string, account::AuthHttpResponse>> scripted_;
};

// Sets environment variables for the life of the object and restores them afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// Runs the Qt event loop and the manual scheduler's due work until `done` holds or `realMs`
// of real time pass (sockets need real time to deliver; nothing waits on timers).
bool pumpUntil(core::ManualScheduler* scheduler, const std::function<bool()>& done, int realMs = 3000);

// A blocking-free TCP client on 127.0.0.1.
class LoopbackClient {
public:
    explicit LoopbackClient(uint16_t port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Reads what is available without waiting; true once the peer closed the connection.
    bool poll();
    bool closedByPeer() const { return closed_; }
    const std::string& received() const { return received_; }
    // Pumps until the peer closed the connection (or time runs out).
    bool waitForClose(core::ManualScheduler* scheduler, int realMs = 3000);

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string received_;
};

std::string callbackRequest(uint16_t port, const std::string& target);

}  // namespace vantorel::testing
