#include "account/sign_in_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cerrno>

namespace vantorel::testing {

using account::AuthHttpRequest;
using account::AuthHttpResponse;

namespace {

// Holds a plain pointer and is awaited as a named local: GCC 12 mishandles awaitable temporaries
// that own resources.
struct ExchangeAwaitable {
    FakeAuthHttpTransport::Exchange* exchange;
    bool await_ready() const noexcept { return exchange->answered(); }
    void await_suspend(std::coroutine_handle<> handle) { exchange->waiting = handle; }
    void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<AuthHttpResponse> FakeAuthHttpTransport::send(AuthHttpRequest request) {
    auto exchange = std::make_shared<Exchange>();
    exchange->request = std::move(request);
    for (const auto& scripted : scripted_) {
        if (exchange->request.url.find(scripted.first) != std::string::npos) {
            exchange->response = scripted.second;
            break;
        }
    }
    exchanges.push_back(exchange);
    ExchangeAwaitable awaitable{exchange.get()};
    co_await awaitable;
    co_return *exchange->response;
}

void FakeAuthHttpTransport::script(std::string pathPart, AuthHttpResponse response) {
    scripted_.emplace_back(std::move(pathPart), std::move(response));
}

void FakeAuthHttpTransport::respond(size_t index, AuthHttpResponse response) {
    auto exchange = exchanges.at(index);
    if (exchange->answered()) throw std::logic_error("request already answered");
    exchange->response = std::move(response);
    if (auto handle = std::exchange(exchange->waiting, nullptr)) handle.resume();
}

std::vector<std::shared_ptr<FakeAuthHttpTransport::Exchange>> FakeAuthHttpTransport::requestsTo(
    const std::string& pathPart) const {
    std::vector<std::shared_ptr<Exchange>> found;
    for (const auto& exchange : exchanges) {
        if (exchange->request.url.find(pathPart) != std::string::npos) found.push_back(exchange);
    }
    return found;
}

size_t FakeAuthHttpTransport::waitingCount() const {
    size_t count = 0;
    for (const auto& exchange : exchanges) count += exchange->answered() ? 0 : 1;
    return count;
}

AuthHttpResponse FakeAuthHttpTransport::json(int status, std::string body) {
    return AuthHttpResponse{status, std::move(body), std::nullopt};
}

AuthHttpResponse FakeAuthHttpTransport::lost(std::string description) {
    return AuthHttpResponse{std::nullopt, "", std::move(description)};
}

// ---- Environment ----

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

void ScopedEnvironment::remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* current = std::getenv(name.c_str());
    saved_[name] = current ? std::optional<std::string>(current) : std::nullopt;
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

// ---- Loop pumping and the raw client ----

bool pumpUntil(core::ManualScheduler* scheduler, const std::function<bool()>& done, int realMs) {
    QElapsedTimer timer;
    timer.start();
    while (true) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (scheduler) scheduler->runPending();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done()) return true;
        if (timer.elapsed() > realMs) return false;
    }
}

LoopbackClient::LoopbackClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool LoopbackClient::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

bool LoopbackClient::poll() {
    if (closed_ || fd_ < 0) return true;
    char chunk[4096];
    while (true) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            received_.append(chunk, size_t(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        closed_ = true;  // orderly close or reset
        return true;
    }
}

bool LoopbackClient::waitForClose(core::ManualScheduler* scheduler, int realMs) {
    return pumpUntil(scheduler, [this] { return poll(); }, realMs);
}

std::string callbackRequest(uint16_t port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

}  // namespace vantorel::testing
