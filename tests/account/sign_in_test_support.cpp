#include "account/sign_in_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vantorel::testing {

using account::HttpFailure;
using account::HttpRequest;
using account::HttpResponse;
using account::HttpResult;

namespace {

// Holds a plain pointer and is awaited as a named local: GCC 12 mishandles awaitable temporaries
// that own resources.
struct ExchangeAwaitable {
    FakeHttpClient::Exchange* exchange;
    bool await_ready() const noexcept { return exchange->answered(); }
    void await_suspend(std::coroutine_handle<> handle) { exchange->waiting = handle; }
    void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<HttpResult> FakeHttpClient::perform(HttpRequest request, std::shared_ptr<core::Cancellation> cancellation) {
    auto exchange = std::make_shared<Exchange>();
    exchange->request = std::move(request);
    exchange->cancellation = std::move(cancellation);
    exchanges.push_back(exchange);
    if (responder) exchange->result = responder(*exchange);
    if (!exchange->answered()) {
        for (const auto& scripted : scripted_) {
            if (exchange->request.url.find(scripted.first) != std::string::npos) {
                exchange->result = scripted.second;
                break;
            }
        }
    }
    ExchangeAwaitable awaitable{exchange.get()};
    co_await awaitable;
    co_return *exchange->result;
}

void FakeHttpClient::script(std::string pathPart, HttpResult result) {
    scripted_.emplace_back(std::move(pathPart), std::move(result));
}

void FakeHttpClient::respond(size_t index, HttpResult result) {
    auto exchange = exchanges.at(index);
    if (exchange->answered()) throw std::logic_error("request already answered");
    exchange->result = std::move(result);
    if (auto handle = std::exchange(exchange->waiting, nullptr)) handle.resume();
}

std::vector<std::shared_ptr<FakeHttpClient::Exchange>> FakeHttpClient::requestsTo(const std::string& pathPart) const {
    std::vector<std::shared_ptr<Exchange>> found;
    for (const auto& exchange : exchanges) {
        if (exchange->request.url.find(pathPart) != std::string::npos) found.push_back(exchange);
    }
    return found;
}

size_t FakeHttpClient::waitingCount() const {
    size_t count = 0;
    for (const auto& exchange : exchanges) count += exchange->answered() ? 0 : 1;
    return count;
}

HttpResult FakeHttpClient::json(int status, std::string body) {
    return HttpResponse{status, std::move(body), std::nullopt};
}

HttpResult FakeHttpClient::lost(std::string description) {
    return failure(HttpFailure::Kind::transport, 0, std::move(description));
}

HttpResult FakeHttpClient::failure(HttpFailure::Kind kind, int code, std::string description) {
    return core::unexpected(HttpFailure{kind, code, std::move(description)});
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
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    fd_ = std::move(fd);
}

bool LoopbackClient::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

bool LoopbackClient::poll() {
    if (closed_ || !fd_) return true;
    char chunk[4096];
    while (true) {
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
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

std::string errorBody(const std::string& message) {
    return nlohmann::json{{"error", {{"message", message}}}}.dump();
}

}  // namespace vantorel::testing
