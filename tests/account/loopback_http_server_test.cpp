// The loopback callback listener over real 127.0.0.1 sockets; its timers run on virtual time.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "account/loopback_http_server.h"
#include "account/sign_in_test_support.h"

namespace vantorel::account {
namespace {

using testing::LoopbackClient;
using testing::pumpUntil;

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = LoopbackHTTPServer::create(scheduler, [this](const std::string& target,
                                                                    LoopbackHTTPServer::Response response) {
            targets.push_back(target);
            responses.push_back(std::move(response));
        });
        ASSERT_TRUE(created);
        server = std::move(created.value());
    }

    uint16_t port() const { return server->port(); }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }

    // Sends bytes and waits until the server closed the connection; what came back.
    std::string exchange(const std::string& bytes) {
        LoopbackClient client(port());
        EXPECT_TRUE(client.connected());
        client.send(bytes);
        const size_t before = targets.size();
        pumpUntil(&scheduler, [&] { return client.poll() || targets.size() > before; });
        if (targets.size() > before) {
            // Accepted: answer through the response the owner received.
            responses.back().send(204, {}, "");
            EXPECT_TRUE(client.waitForClose(&scheduler));
        }
        return client.received();
    }

    core::ManualScheduler scheduler;
    std::unique_ptr<LoopbackHTTPServer> server;
    std::vector<std::string> targets;
    std::vector<LoopbackHTTPServer::Response> responses;
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(ListenerTest, RequestTable) {
    const std::string h = host();
    const std::string p = std::to_string(port());
    struct Case {
        const char* name;
        std::string request;
        std::string status;  // expected status line; "accepted" when the handler gets it
    };
    const std::string accepted = "HTTP/1.1 204 Response";
    const std::vector<Case> cases = {
        {"callback", "GET /callback?code=a%20b&state=s HTTP/1.1\r\n" + h + "\r\n", accepted},
        {"host name in any case", "GET /callback?x HTTP/1.1\r\nhOsT:\t127.0.0.1:" + p + " \t\r\n\r\n", accepted},
        {"two spaces in request line", "GET  /callback?x HTTP/1.1\r\n" + h + "\r\n", accepted},
        {"localhost host", "GET /callback?x HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", "HTTP/1.1 400 Response"},
        {"no host", "GET /callback?x HTTP/1.1\r\nAccept: */*\r\n\r\n", "HTTP/1.1 400 Response"},
        {"other port", "GET /callback?x HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 400 Response"},
        {"no question mark", "GET /callback HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400 Response"},
        {"other path", "GET /favicon.ico HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400 Response"},
        {"POST", "POST /callback?x HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400 Response"},
        {"HTTP/1.0", "GET /callback?x HTTP/1.0\r\n" + h + "\r\n", "HTTP/1.1 400 Response"},
        {"four pieces", "GET /callback?x HTTP/1.1 extra\r\n" + h + "\r\n", "HTTP/1.1 400 Response"},
        {"not UTF-8", "GET /callback?\xff\xfe HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 431 Response"},
        {"tab in target", "GET /callback?a\tb HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400 Response"},
        {"NUL in target", std::string("GET /callback?a") + '\0' + "b HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400 Response"},
        {"DEL in target", "GET /callback?a\x7f HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400 Response"},
        {"line feed alone in target", "GET /callback?a\nb HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400 Response"},
        {"escape byte in target", "GET /callback?\x1b[2J HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.1 400 Response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = targets.size();
        EXPECT_EQ(statusLine(exchange(c.request)), c.status);
        EXPECT_EQ(targets.size() > before, c.status == accepted);
    }
    // The target reaches the owner exactly as received, not decoded.
    EXPECT_EQ(targets.front(), "/callback?code=a%20b&state=s");
}

TEST_F(ListenerTest, HeadOf8192BytesIsAcceptedAnd8193Answered431) {
    auto head = [&](size_t total) {
        const std::string start = "GET /callback?x HTTP/1.1\r\n" + host() + "X-Pad: ";
        const std::string end = "\r\n\r\n";
        return start + std::string(total - start.size() - end.size(), 'a') + end;
    };
    ASSERT_EQ(head(8192).size(), 8192u);
    EXPECT_EQ(statusLine(exchange(head(8192))), "HTTP/1.1 204 Response");
    EXPECT_EQ(targets.size(), 1u);
    // Complete, but over the limit: refused before the blank line is looked for.
    EXPECT_EQ(statusLine(exchange(head(8193))), "HTTP/1.1 431 Response");
    EXPECT_EQ(targets.size(), 1u);
}

TEST_F(ListenerTest, AnswerCarriesLengthCloseNoStoreAndOnlyTheFirstSendCounts) {
    LoopbackClient client(port());
    client.send(testing::callbackRequest(port(), "/callback?a=1"));
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return !responses.empty(); }));
    auto& response = responses.back();
    response.send(302, {{"Location", "http://x/y"}, {"Connection", "keep-alive"}, {"Content-Length", "99"}},
                  "h\xc3\xa9llo");
    EXPECT_FALSE(response.isOpen());
    response.send(500, {}, "second");
    ASSERT_TRUE(client.waitForClose(&scheduler));
    const std::string& answer = client.received();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 302 Response");
    EXPECT_NE(answer.find("\r\nContent-Length: 6\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nLocation: http://x/y\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("keep-alive"), std::string::npos);
    EXPECT_EQ(answer.substr(answer.size() - 10), "\r\n\r\nh\xc3\xa9llo");
    EXPECT_EQ(answer.find("second"), std::string::npos);
}

TEST_F(ListenerTest, DiscardedResponseClosesWithoutBytes) {
    LoopbackClient client(port());
    client.send(testing::callbackRequest(port(), "/callback?a=1"));
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return !responses.empty(); }));
    responses.clear();
    ASSERT_TRUE(client.waitForClose(&scheduler));
    EXPECT_EQ(client.received(), "");
}

// Four idle local connections must not lock the browser out: each newcomer replaces the
// connection that has waited longest without sending its head.
TEST_F(ListenerTest, WithEverySlotHeldByIdleClientsACallbackStillGetsThrough) {
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<LoopbackClient>(port()));
        // One at a time, so their order of acceptance is known.
        ASSERT_TRUE(pumpUntil(&scheduler, [&] { return server->clientCount() == size_t(i + 1); }));
    }
    // A partial head counts as idle too.
    idle[1]->send("GET /callback?x HTTP/1.1\r\n");

    LoopbackClient browser(port());
    browser.send(testing::callbackRequest(port(), "/callback?code=c&state=s"));
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return !targets.empty(); }));
    EXPECT_EQ(targets.back(), "/callback?code=c&state=s");
    // The oldest idle connection made room, without an answer; the others are still open.
    ASSERT_TRUE(idle[0]->waitForClose(&scheduler));
    EXPECT_EQ(idle[0]->received(), "");
    for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->poll()) << i;
    responses.back().send(204, {}, "");
    ASSERT_TRUE(browser.waitForClose(&scheduler));
    EXPECT_EQ(statusLine(browser.received()), "HTTP/1.1 204 Response");

    // The answered browser left a free slot; once it is taken, the next newcomer replaces the
    // next-oldest waiting connection, the partial head.
    LoopbackClient second(port());
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return server->clientCount() == 4; }));
    EXPECT_FALSE(idle[1]->poll());
    LoopbackClient third(port());
    ASSERT_TRUE(idle[1]->waitForClose(&scheduler));
    EXPECT_FALSE(idle[2]->poll());
    EXPECT_FALSE(second.poll());
    EXPECT_EQ(server->clientCount(), 4u);
}

TEST_F(ListenerTest, SilentClientsEndFiveSecondsAfterAcceptance) {
    std::vector<std::unique_ptr<LoopbackClient>> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<LoopbackClient>(port()));
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return server->clientCount() == 4; }));

    // Counted from acceptance: just before 5 s nothing has ended.
    scheduler.advance(std::chrono::milliseconds(4999));
    pumpUntil(&scheduler, [] { return false; }, 50);
    for (auto& c : silent) EXPECT_FALSE(c->poll());
    scheduler.advance(std::chrono::milliseconds(1));
    for (auto& c : silent) {
        EXPECT_TRUE(c->waitForClose(&scheduler));
        EXPECT_EQ(c->received(), "");
    }
    EXPECT_EQ(server->clientCount(), 0u);

    // With room again, a new connection is read.
    LoopbackClient next(port());
    next.send(testing::callbackRequest(port(), "/callback?again"));
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return !targets.empty(); }));
    EXPECT_EQ(targets.back(), "/callback?again");
}

TEST_F(ListenerTest, StopEndsConnectionsWithoutAnswerIsIdempotentAndRefusesNewOnes) {
    LoopbackClient partial(port());
    partial.send("GET /callback?x HTTP/1.1\r\n");
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return server->clientCount() == 1; }));
    server->stop();
    server->stop();
    EXPECT_FALSE(server->isAccepting());
    ASSERT_TRUE(partial.waitForClose(&scheduler));
    EXPECT_EQ(partial.received(), "");
    LoopbackClient refused(port());
    EXPECT_FALSE(refused.connected());
    // The stopped connection's timer no longer fires into anything.
    scheduler.advance(std::chrono::seconds(6));
}

TEST_F(ListenerTest, StopAcceptingKeepsReadingAcceptedConnections) {
    LoopbackClient early(port());
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return server->clientCount() == 1; }));
    server->stopAccepting();
    LoopbackClient late(port());
    EXPECT_FALSE(late.connected());
    early.send(testing::callbackRequest(port(), "/callback?early"));
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return !targets.empty(); }));
}

TEST(ListenerOwner, MayDestroyTheServerFromInsideItsHandler) {
    core::ManualScheduler scheduler;
    std::unique_ptr<LoopbackHTTPServer> server;
    std::optional<LoopbackHTTPServer::Response> kept;
    auto created = LoopbackHTTPServer::create(scheduler, [&](const std::string&, LoopbackHTTPServer::Response r) {
        kept = std::move(r);
        server.reset();
    });
    ASSERT_TRUE(created);
    server = std::move(created.value());
    const uint16_t port = server->port();
    LoopbackClient client(port);
    client.send(testing::callbackRequest(port, "/callback?x"));
    ASSERT_TRUE(pumpUntil(&scheduler, [&] { return kept.has_value(); }));
    EXPECT_EQ(server, nullptr);
    // The owner's response outlives the server.
    kept->send(200, {}, "late");
    ASSERT_TRUE(client.waitForClose(&scheduler));
    EXPECT_EQ(statusLine(client.received()), "HTTP/1.1 200 Response");
    scheduler.advance(std::chrono::seconds(6));
}

}  // namespace
}  // namespace vantorel::account
