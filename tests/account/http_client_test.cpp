// The area's HTTP client over real 127.0.0.1 sockets; its time limits run on virtual time.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "account/http_client.h"
#include "account/sign_in_test_support.h"
#include "await_task.h"
#include "core/async.h"
#include "support/counting_scheduler.h"

namespace vantorel::account {
namespace {

using Kind = HttpFailure::Kind;
using testing::pumpUntil;

// Accepts connections and keeps what each sent; the test writes the answers.
class ScriptedServer {
public:
    ScriptedServer() {
        listening = server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                const size_t index = connections.size();
                connections.push_back(socket);
                received.emplace_back();
                QObject::connect(socket, &QTcpSocket::readyRead,
                                 [this, socket, index] { received[index] += socket->readAll().toStdString(); });
            }
        });
    }

    std::string url(const std::string& path = "/x") const {
        return "http://127.0.0.1:" + std::to_string(server.serverPort()) + path;
    }
    // Waits until connection `index` has sent a whole request head.
    bool waitForRequest(core::ManualScheduler& scheduler, size_t index) {
        return pumpUntil(&scheduler, [&] {
            return received.size() > index && received[index].find("\r\n\r\n") != std::string::npos;
        });
    }
    void write(size_t index, const std::string& bytes) {
        connections.at(index)->write(QByteArray::fromStdString(bytes));
        connections.at(index)->flush();
    }

    QTcpServer server;
    bool listening = false;
    std::vector<QTcpSocket*> connections;
    std::vector<std::string> received;
};

class HttpClientTest : public ::testing::Test {
protected:
    HttpRequest get(const HttpProfile& profile, const std::string& path = "/x") {
        HttpRequest request;
        request.url = server.url(path);
        request.method = "GET";
        request.profile = profile;
        return request;
    }
    // Starts the request; the result lands in `result`.
    void start(HttpRequest request) { runner = vantorel::testing::keepResult(client.send(std::move(request)), &result); }
    bool finished() { return pumpUntil(&inner, [&] { return result.has_value(); }); }

    // The manual scheduler, counting the timers set on it (a time limit restarted is a timer set).
    core::ManualScheduler inner;
    testing::CountingScheduler scheduler{inner};
    QtHttpClient client{scheduler, true};
    ScriptedServer server;
    std::optional<HttpResult> result;
    QCoro::Task<> runner;
};

// A listener on its own thread: the head of the first request it receives (answered 204), whatever
// the main thread's event loop does meanwhile.
class ThreadListener {
public:
    ThreadListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        reader_ = std::thread([this] {
            std::string head;
            const int connection = ::accept(fd_, nullptr, nullptr);
            char buffer[512];
            while (connection >= 0 && head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(connection, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, size_t(n));
            }
            if (connection >= 0) {
                static constexpr char kAnswer[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                [[maybe_unused]] const ssize_t written = ::write(connection, kAnswer, sizeof kAnswer - 1);
                ::close(connection);
            }
            received_.set_value(head);
        });
    }
    ~ThreadListener() {
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::future<std::string> head() { return received_.get_future(); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread reader_;
    std::promise<std::string> received_;
};

// A request without a body (analytics' fire-and-forget POST at quit) is on the wire when the call
// returns, before the main thread's event loop turns again: a process that exits next still sends it.
TEST_F(HttpClientTest, ARequestWithoutBodyStartsWithoutTheEventLoop) {
    ThreadListener listener;
    ASSERT_NE(listener.port(), 0);
    auto head = listener.head();
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/g/collect?en=quit";
    request.method = "POST";
    request.profile = HttpProfile::sharedSession(std::chrono::seconds(60));
    start(std::move(request));
    // The main thread only blocks here: nothing posted to its event loop runs.
    ASSERT_EQ(head.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(head.get().rfind("POST /g/collect?en=quit HTTP/1.1\r\n", 0), 0u);
    // The exchange ends before the test does.
    ASSERT_TRUE(finished());
    ASSERT_TRUE(*result);
    EXPECT_EQ(result->value().status, 204);
}

// A client that ends before its exchange does (the application's teardown at quit) aborts it: the
// exchange ends cancelled at once, and bytes that arrive afterwards run nothing of the client's
// (no time limit is restarted on it).
TEST_F(HttpClientTest, AClientThatEndsFirstEndsItsExchangesAsCancelled) {
    ASSERT_TRUE(server.listening);
    auto own = std::make_unique<QtHttpClient>(scheduler, true);
    runner = vantorel::testing::keepResult(own->send(get(HttpProfile::sharedSession(std::chrono::seconds(30)))), &result);
    ASSERT_TRUE(server.waitForRequest(inner, 0));
    ASSERT_FALSE(result.has_value());
    own.reset();
    ASSERT_TRUE(finished());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, Kind::cancelled);
    const int timersSet = scheduler.made;
    server.write(0, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
    pumpUntil(&inner, [] { return false; }, 100);
    EXPECT_EQ(scheduler.made, timersSet);
}

TEST_F(HttpClientTest, TheTimeLimitSinceTheLastByteRestartsWithEveryByte) {
    ASSERT_TRUE(server.listening);
    start(get(HttpProfile::sharedSession(std::chrono::seconds(30))));
    ASSERT_TRUE(server.waitForRequest(inner, 0));
    server.write(0, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
    int timers = scheduler.made;
    ASSERT_TRUE(pumpUntil(&inner, [&] { return scheduler.made > timers; }));

    // 50 s in all, but never 30 s without a byte.
    inner.advance(std::chrono::seconds(25));
    timers = scheduler.made;
    server.write(0, "c");
    ASSERT_TRUE(pumpUntil(&inner, [&] { return scheduler.made > timers; }));
    inner.advance(std::chrono::seconds(25));
    EXPECT_FALSE(result);
    server.write(0, "d");
    ASSERT_TRUE(finished());
    ASSERT_TRUE(*result);
    EXPECT_EQ(result->value().status, 200);
    EXPECT_EQ(result->value().body, "abcd");
    EXPECT_FALSE(result->value().error);
}

TEST_F(HttpClientTest, SilenceForTheWholeLimitEndsTheExchange) {
    struct Case {
        const char* name;
        HttpProfile profile;
        std::chrono::milliseconds silentAfterFirstByte;  // when the limit passes, counted from the first bytes
    };
    const Case cases[] = {
        {"since the last byte", HttpProfile::sharedSession(std::chrono::seconds(30)), std::chrono::seconds(30)},
        {"in all, bytes or not", HttpProfile::isolated(std::chrono::seconds(10), 4096, 200), std::chrono::seconds(10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        result.reset();
        const size_t index = server.connections.size();
        start(get(c.profile));
        ASSERT_TRUE(server.waitForRequest(inner, index));
        server.write(index, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
        // Let the first bytes arrive and every restart they cause happen before time moves.
        const int timers = scheduler.made;
        pumpUntil(&inner, [&] { return scheduler.made > timers + 1; }, 200);
        pumpUntil(&inner, [] { return false; }, 50);
        inner.advance(c.silentAfterFirstByte - std::chrono::milliseconds(1));
        pumpUntil(&inner, [] { return false; }, 20);
        EXPECT_FALSE(result);
        inner.advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(finished());
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().kind, Kind::timedOut);
    }
}

TEST_F(HttpClientTest, AnOverallLimitEndsAnExchangeThatKeepsTrickling) {
    HttpProfile profile = HttpProfile::sharedSession(std::chrono::seconds(8));
    profile.overallTimeLimit = std::chrono::seconds(10);
    start(get(profile));
    ASSERT_TRUE(server.waitForRequest(inner, 0));
    server.write(0, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\na");
    int timers = scheduler.made;
    ASSERT_TRUE(pumpUntil(&inner, [&] { return scheduler.made > timers; }));
    // Never 8 s without a byte, but 10 s in all.
    inner.advance(std::chrono::seconds(5));
    timers = scheduler.made;
    server.write(0, "b");
    ASSERT_TRUE(pumpUntil(&inner, [&] { return scheduler.made > timers; }));
    inner.advance(std::chrono::milliseconds(4999));
    pumpUntil(&inner, [] { return false; }, 20);
    EXPECT_FALSE(result);
    inner.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(finished());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, Kind::timedOut);
}

TEST_F(HttpClientTest, AStatusOnlyExchangeEndsWithTheStatusWhateverItIs) {
    for (const int status : {204, 400, 302}) {
        SCOPED_TRACE(status);
        result.reset();
        const size_t index = server.connections.size();
        HttpProfile profile = HttpProfile::sharedSession(std::chrono::seconds(8));
        profile.followRedirects = false;
        profile.statusOnly = true;
        start(get(profile));
        ASSERT_TRUE(server.waitForRequest(inner, index));
        // The body never comes: the status alone ends the exchange.
        server.write(index, "HTTP/1.1 " + std::to_string(status) +
                                " X\r\nLocation: /elsewhere\r\nContent-Length: 100\r\n\r\nsome");
        ASSERT_TRUE(finished());
        ASSERT_TRUE(*result) << result->error().description;
        EXPECT_EQ(result->value().status, status);
        EXPECT_EQ(result->value().body, "");
    }
    for (const auto& request : server.received) EXPECT_EQ(request.find("/elsewhere"), std::string::npos);
}

TEST_F(HttpClientTest, AnIsolatedExchangeReadsOnlyItsStatusAndAtMostItsSize) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<int> status;  // none: too large
        std::string body;
    };
    const std::string exact(4096, 'x');
    const Case cases[] = {
        {"4096 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + exact, 200, exact},
        {"4097 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n" + exact + "y", std::nullopt, ""},
        {"redirection not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nzz", 302, ""},
        {"other status, body unread", "HTTP/1.1 500 Oops\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'e'), 500,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        result.reset();
        const size_t index = server.connections.size();
        start(get(HttpProfile::isolated(std::chrono::seconds(10), 4096, 200)));
        ASSERT_TRUE(server.waitForRequest(inner, index));
        server.write(index, c.answer);
        ASSERT_TRUE(finished());
        if (!c.status) {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().kind, Kind::tooLarge);
            continue;
        }
        ASSERT_TRUE(*result) << result->error().description;
        EXPECT_EQ(result->value().status, c.status);
        EXPECT_EQ(result->value().body, c.body);
    }
    // Nothing asked for the redirection's target.
    for (const auto& request : server.received) EXPECT_EQ(request.find("/elsewhere"), std::string::npos);
}

TEST_F(HttpClientTest, NoCookieIsKeptOrSent) {
    for (size_t i = 0; i < 2; ++i) {
        result.reset();
        auto request = get(HttpProfile::sharedSession(std::chrono::seconds(30)));
        request.method = "POST";
        request.body = "a=1";
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        start(std::move(request));
        ASSERT_TRUE(server.waitForRequest(inner, i));
        server.write(i, "HTTP/1.1 200 OK\r\nSet-Cookie: session=secret; Path=/\r\nContent-Length: 2\r\n\r\nok");
        ASSERT_TRUE(finished());
        ASSERT_TRUE(*result);
    }
    ASSERT_EQ(server.received.size(), 2u);
    EXPECT_TRUE(server.received[1].starts_with("POST /x HTTP/1.1\r\n"));
    EXPECT_NE(server.received[1].find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
    for (const auto& request : server.received) EXPECT_EQ(request.find("Cookie"), std::string::npos) << request;
}

TEST_F(HttpClientTest, AddressesOutsideTheRuleAreRefusedWithoutAConnection) {
    struct Case {
        std::string url;
        bool allowLoopbackHttp;
    };
    const Case cases[] = {
        {server.url(), false},
        {"http://192.0.2.1/x", true},
        {"ftp://127.0.0.1/x", true},
        {"not a url", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        QtHttpClient strict(scheduler, c.allowLoopbackHttp);
        HttpRequest request;
        request.url = c.url;
        std::optional<HttpResult> refused;
        auto task = vantorel::testing::keepResult(strict.send(std::move(request)), &refused);
        ASSERT_TRUE(refused);  // at once, before any network work
        ASSERT_FALSE(*refused);
        EXPECT_EQ(refused->error().kind, Kind::refused);
    }
    pumpUntil(&inner, [] { return false; }, 20);
    EXPECT_TRUE(server.connections.empty());
}

TEST_F(HttpClientTest, CancellationEndsAWaitingExchange) {
    auto cancellation = std::make_shared<core::Cancellation>();
    runner = vantorel::testing::keepResult(client.send(get(HttpProfile::sharedSession(std::chrono::seconds(30))), cancellation),
                                &result);
    ASSERT_TRUE(server.waitForRequest(inner, 0));
    cancellation->cancel();
    ASSERT_TRUE(finished());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, Kind::cancelled);
}

}  // namespace
}  // namespace vantorel::account
