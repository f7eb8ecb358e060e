// The local control plane as a real process on loopback.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <memory>
#include <vector>

#include "core/digest.h"
#include "support/devplane_process.h"

using vantorel::testing::DevplaneOptions;
using vantorel::testing::DevplaneProcess;

namespace {

using Answer = vantorel::testing::HttpAnswer;
using vantorel::testing::httpRequest;
using vantorel::testing::waitUntil;

int getStatus(const QString& url) { return httpRequest("GET", url).status; }

// One plain TCP connection that writes requests by hand and reads answers as they come.
class RawConnection {
public:
    explicit RawConnection(quint16 port) {
        socket_.connectToHost(QHostAddress::LocalHost, port);
        // Devplane may close it again before this side has seen it open.
        waitUntil(
            [this] {
                return socket_.state() == QAbstractSocket::ConnectedState ||
                       socket_.state() == QAbstractSocket::UnconnectedState;
            },
            3000);
    }
    bool connected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    void write(const QByteArray& bytes) {
        socket_.write(bytes);
        socket_.flush();
    }

    // The next complete HTTP answer.
    Answer answer(int ms = 5000) {
        Answer answer;
        waitUntil(
            [&] {
                received_ += socket_.readAll();
                const qsizetype headEnd = received_.indexOf("\r\n\r\n");
                if (headEnd < 0) return socket_.state() == QAbstractSocket::UnconnectedState;
                const QByteArray head = received_.left(headEnd);
                qsizetype length = 0;
                for (const QByteArray& line : head.split('\n')) {
                    if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
                }
                if (received_.size() < headEnd + 4 + length) return false;
                answer.status = head.mid(9, 3).toInt();
                answer.body = received_.mid(headEnd + 4, length);
                received_.remove(0, headEnd + 4 + length);
                return true;
            },
            ms);
        return answer;
    }
    Answer get(const QByteArray& path) {
        write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return answer();
    }
    // True once devplane has closed the connection.
    bool closedWithin(int ms) {
        return waitUntil(
            [this] {
                received_ += socket_.readAll();
                return socket_.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
    }
    QByteArray received() const { return received_; }

private:
    QTcpSocket socket_;
    QByteArray received_;
};

// A signalling WebSocket from the web application's origin, the only one devplane accepts.
std::unique_ptr<QWebSocket> openWebSocket(const DevplaneProcess& devplane) {
    auto socket = std::make_unique<QWebSocket>(devplane.webOrigin());
    socket->open(QUrl(devplane.signalingURL()));
    waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }, 5000);
    return socket;
}

TEST(Devplane, ListensOnLoopbackAcceptsAndLogsThenStopsCleanly) {
    DevplaneProcess devplane;
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    EXPECT_EQ(getStatus(devplane.webURL() + "/__devplane/health"), 200);
    EXPECT_EQ(getStatus(devplane.controlURL() + "/__devplane/health"), 200);
    EXPECT_EQ(getStatus(devplane.controlURL() + "/no/such/endpoint"), 404);

    QWebSocket socket(devplane.webOrigin());
    QEventLoop loop;
    QObject::connect(&socket, &QWebSocket::connected, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    socket.open(QUrl(devplane.signalingURL()));
    loop.exec();
    ASSERT_EQ(socket.state(), QAbstractSocket::ConnectedState);
    socket.sendTextMessage(R"({"type":"PING"})");
    EXPECT_TRUE(devplane.waitForOutput("[Devplane] signalling connected from 127.0.0.1"));
    EXPECT_TRUE(devplane.waitForOutput("[Devplane] signalling received 15 bytes"));
    EXPECT_TRUE(devplane.setFault("demo", "on"));
    EXPECT_TRUE(devplane.waitForOutput("[Devplane] fault demo=on"));
    socket.close();

    EXPECT_EQ(devplane.stop(), 0);
    EXPECT_TRUE(devplane.output().contains("[Devplane] stopped"));
}

TEST(Devplane, SignallingRefusesOtherPaths) {
    DevplaneProcess devplane;
    ASSERT_TRUE(devplane.ok());
    QWebSocket socket;
    QEventLoop loop;
    QObject::connect(&socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/other").arg(devplane.signalingPort())));
    loop.exec();
    EXPECT_NE(socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_FALSE(devplane.output().contains("signalling connected"));
}

// A body of exactly `size` bytes that the lookup endpoint reads as an unknown token.
QByteArray lookupBody(qsizetype size) {
    QByteArray body = R"({"idToken":")";
    body += QByteArray(size - body.size() - 2, 'a');
    return body + R"("})";
}

TEST(Devplane, OversizedRequestsAreAnsweredBeforeTheirBodyAndTheServerKeepsServing) {
    DevplaneProcess devplane;
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    const QByteArray post =
        "POST /v1/accounts:lookup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    QByteArray chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 9; ++i) chunked += "2000\r\n" + QByteArray(0x2000, 'a') + "\r\n";
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    const Case cases[] = {
        // Refused on its head alone: the body is never sent.
        {"declared body one byte over", post + "Content-Length: 65537\r\n\r\n", 413},
        {"declared body far over", post + "Content-Length: 999999999999\r\n\r\n", 413},
        {"chunked body over", chunked, 413},
        {"head over",
         "GET /__devplane/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + QByteArray(17000, 'b') + "\r\n\r\n", 431},
        // At the bound the endpoint reads the body and refuses the token it names.
        {"body at the bound", post + "Content-Length: 65536\r\n\r\n" + lookupBody(65536), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(devplane.controlPort());
        ASSERT_TRUE(connection.connected());
        connection.write(c.request);
        const Answer answer = connection.answer();
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 400)
            EXPECT_TRUE(answer.body.contains("INVALID_ID_TOKEN")) << answer.body.toStdString();
        else
            EXPECT_TRUE(connection.closedWithin(3000));
    }

    // A real client sending a whole large body reads the refusal instead of a reset connection.
    EXPECT_EQ(httpRequest("POST", devplane.controlURL() + "/v1/accounts:lookup", lookupBody(4 << 20)).status, 413);
    EXPECT_EQ(httpRequest("POST", devplane.webURL() + "/__devplane/faults", lookupBody(65537)).status, 413);
    EXPECT_TRUE(devplane.waitForOutput("control request refused with 413: declared body of 65537 bytes"));
    EXPECT_EQ(getStatus(devplane.controlURL() + "/__devplane/health"), 200);
    EXPECT_EQ(getStatus(devplane.webURL() + "/__devplane/health"), 200);
}

TEST(Devplane, AWebSocketMessageOverTheBoundClosesOnlyThatSocket) {
    DevplaneProcess devplane;
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    auto small = openWebSocket(devplane);
    auto large = openWebSocket(devplane);
    ASSERT_EQ(large->state(), QAbstractSocket::ConnectedState);
    large->sendTextMessage(QString(2'097'152 + 1, QLatin1Char('x')));
    ASSERT_TRUE(waitUntil([&] { return large->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(large->closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_FALSE(devplane.output().contains("signalling received 2097153 bytes"));

    // The other socket, and new ones, go on working; a message at the bound passes.
    ASSERT_EQ(small->state(), QAbstractSocket::ConnectedState);
    small->sendTextMessage(QString(2'097'152, QLatin1Char('y')));
    EXPECT_TRUE(devplane.waitForOutput("signalling received 2097152 bytes"));
    auto again = openWebSocket(devplane);
    ASSERT_EQ(again->state(), QAbstractSocket::ConnectedState);
    again->sendTextMessage("{}");
    EXPECT_TRUE(devplane.waitForOutput("signalling received 2 bytes"));
}

TEST(Devplane, OutsideTextIsLoggedWithControlCharactersEscaped) {
    DevplaneProcess devplane;
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    // A JSON value, a path and a query value, each trying to forge a line or colour the terminal.
    ASSERT_TRUE(devplane.setFault("demo\n[Devplane] forged", "\x1b[31mred"));
    RawConnection raw(devplane.controlPort());
    EXPECT_EQ(raw.get("/a\x1b[2Jb").status, 404);
    EXPECT_EQ(httpRequest("POST", devplane.controlURL() + "/g/collect?en=x%0A%5BDevplane%5D%20forged").status, 204);

    EXPECT_TRUE(devplane.waitForOutput(R"([Devplane] fault demo\u000a[Devplane] forged=\u001b[31mred)"));
    EXPECT_TRUE(devplane.waitForOutput(R"([Devplane] control Get /a\u001b[2Jb -> 404)"));
    EXPECT_TRUE(devplane.waitForOutput(R"([Devplane] analytics event x\u000a[Devplane] forged)"));
    const QString output = devplane.output();
    EXPECT_FALSE(output.contains(QChar(0x1b)));
    EXPECT_FALSE(output.contains("\n[Devplane] forged"));
}

class SignInCodes : public ::testing::Test {
protected:
    static constexpr int kLifetimeMs = 1000;
    DevplaneProcess devplane{
        DevplaneOptions{{"--grant-lifetime-ms", QString::number(kLifetimeMs), "--max-grants", "2"}, {}}};
    const QString verifier = QString(43, QLatin1Char('v'));
    const QString challenge = QString::fromStdString(vantorel::core::sha256Base64Url(verifier.toStdString()));
    const QString state = QStringLiteral("state-1");
    QStringList issued;  // every code and token seen, none of which may reach the log

    // The code the sign-in page hands the browser on its way back to the agent.
    QString issueCode() {
        const Answer page = httpRequest("GET", devplane.webURL() + "/auth/desktop/?provider=google&port=4321&state=" +
                                                   state + "&challenge=" + challenge);
        EXPECT_EQ(page.status, 302);
        const QString code = QUrlQuery(QUrl(QString::fromUtf8(page.location))).queryItemValue("code");
        issued << code;
        return code;
    }
    Answer redeemBody(const QByteArray& body) {
        const Answer answer =
            httpRequest("POST", QStringLiteral("http://127.0.0.1:%1/auth/desktop/redeem").arg(devplane.signalingPort()),
                        body);
        if (answer.status == 200) issued << QJsonDocument::fromJson(answer.body).object()["customToken"].toString();
        return answer;
    }
    Answer redeem(const QString& code) {
        return redeemBody(
            QStringLiteral(R"({"code":"%1","state":"%2","verifier":"%3"})").arg(code, state, verifier).toUtf8());
    }
};

TEST_F(SignInCodes, AreSingleUseBoundedReadStrictlyAndExpire) {
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    const QString first = issueCode();
    EXPECT_EQ(first.size(), 43);
    const Answer redeemed = redeem(first);
    EXPECT_EQ(redeemed.status, 200);
    EXPECT_TRUE(redeemed.body.contains("customToken"));
    EXPECT_TRUE(redeem(first).body.contains("unknown code"));

    // Two outstanding codes at most: a third pushes out the oldest.
    const QString a = issueCode(), b = issueCode(), c = issueCode();
    EXPECT_TRUE(redeem(a).body.contains("unknown code"));
    EXPECT_EQ(redeem(c).status, 200);

    // A body naming the verifier twice means nothing: the code is not even looked at.
    const QByteArray twice = QStringLiteral(R"({"code":"%1","state":"%2","verifier":"wrong","verifier":"%3"})")
                                 .arg(b, state, verifier)
                                 .toUtf8();
    const Answer ambiguous = redeemBody(twice);
    EXPECT_EQ(ambiguous.status, 400);
    EXPECT_TRUE(ambiguous.body.contains("unknown code"));
    EXPECT_EQ(redeem(b).status, 200);

    const QString late = issueCode();
    QElapsedTimer timer;
    timer.start();
    waitUntil([&] { return timer.elapsed() > kLifetimeMs + 100; }, kLifetimeMs + 500);
    const Answer expired = redeem(late);
    EXPECT_EQ(expired.status, 400);
    EXPECT_TRUE(expired.body.contains("code expired")) << expired.body.toStdString();

    EXPECT_TRUE(devplane.waitForOutput("redeemed a google sign-in code"));
    const QString output = devplane.output();
    for (const QString& secret : issued + QStringList{verifier, challenge, state}) {
        EXPECT_FALSE(output.contains(secret)) << secret.toStdString();
    }
}

TEST_F(SignInCodes, HandOffPageEndsTheSignInWithoutLoggingItsToken) {
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    const QString token = QStringLiteral("handoff-token-0123456789");
    const Answer page = httpRequest("GET", devplane.webURL() + "/handoff?t=" + token);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("You can return to Vantorel.")) << page.body.toStdString();
    EXPECT_FALSE(page.body.contains(token.toUtf8())) << "the page does not echo the token";
    EXPECT_TRUE(devplane.waitForOutput("hand-off page served"));
    EXPECT_FALSE(devplane.output().contains(token));
}

// Each port has its own bound. When a port is full, its oldest idle HTTP connection makes room, so
// idle connections cannot lock devplane out; only when every one is in the middle of a request is
// a new one refused. A WebSocket is never taken for idle.
TEST(Devplane, EachPortIsBoundedAndItsOldestIdleConnectionMakesRoom) {
    DevplaneProcess devplane(DevplaneOptions{{"--max-connections", "4"}, {}});
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    const QByteArray health = "/__devplane/health";

    // Four idle connections on the control port: a fifth is served, and the oldest is closed.
    std::vector<std::unique_ptr<RawConnection>> control;
    for (int i = 0; i < 4; ++i) {
        control.push_back(std::make_unique<RawConnection>(devplane.controlPort()));
        EXPECT_EQ(control.back()->get(health).status, 200);
    }
    RawConnection fifth(devplane.controlPort());
    EXPECT_EQ(fifth.get(health).status, 200);
    EXPECT_TRUE(control[0]->closedWithin(3000));
    EXPECT_TRUE(devplane.waitForOutput("[Devplane] control connection closed: the oldest idle one makes room"));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(control[i]->get(health).status, 200);

    // Four connections in the middle of a request on the web port: nothing there is idle, so a
    // fifth is refused; the other ports go on serving.
    std::vector<std::unique_ptr<RawConnection>> web;
    for (int i = 0; i < 4; ++i) {
        web.push_back(std::make_unique<RawConnection>(devplane.webPort()));
        web.back()->write("GET /__devplane/health HTTP/1.1\r\n");
    }
    RawConnection refused(devplane.webPort());
    EXPECT_TRUE(refused.closedWithin(3000));
    EXPECT_TRUE(refused.received().isEmpty());
    EXPECT_TRUE(devplane.waitForOutput("[Devplane] web connection refused: 4 connections open"));
    EXPECT_EQ(fifth.get(health).status, 200);
    // Once one of them has its answer it is idle, and the next newcomer takes its place.
    web[0]->write("Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(web[0]->answer().status, 200);
    RawConnection next(devplane.webPort());
    EXPECT_EQ(next.get(health).status, 200);
    EXPECT_TRUE(web[0]->closedWithin(3000));

    // The signalling port with a WebSocket, its oldest connection, and three idle HTTP ones: a
    // newcomer closes the oldest HTTP one, and the WebSocket still answers.
    auto socket = openWebSocket(devplane);
    ASSERT_EQ(socket->state(), QAbstractSocket::ConnectedState);
    std::vector<std::unique_ptr<RawConnection>> signaling;
    for (int i = 0; i < 3; ++i) {
        signaling.push_back(std::make_unique<RawConnection>(devplane.signalingPort()));
        EXPECT_EQ(signaling.back()->get(health).status, 200);
    }
    RawConnection newcomer(devplane.signalingPort());
    EXPECT_EQ(newcomer.get(health).status, 200);
    EXPECT_TRUE(signaling[0]->closedWithin(3000));
    bool answered = false;
    QObject::connect(socket.get(), &QWebSocket::pong, [&answered] { answered = true; });
    socket->ping();
    EXPECT_TRUE(waitUntil([&] { return answered; }));
    EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
}

TEST(Devplane, IdleConnectionsAreClosedButAWebSocketThatAnswersPingsStays) {
    constexpr int kIdleMs = 400;
    DevplaneProcess devplane(DevplaneOptions{{"--idle-timeout-ms", QString::number(kIdleMs)}, {}});
    ASSERT_TRUE(devplane.ok()) << devplane.output().toStdString();
    auto live = openWebSocket(devplane);
    ASSERT_EQ(live->state(), QAbstractSocket::ConnectedState);

    QElapsedTimer timer;
    timer.start();
    RawConnection silent(devplane.controlPort());
    RawConnection halfHead(devplane.webPort());
    halfHead.write("GET /__devplane/health HTTP/1.1\r\n");
    RawConnection mute(devplane.signalingPort());  // a WebSocket that never answers a ping
    mute.write(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
        devplane.webOrigin().toUtf8() + "\r\n\r\n");
    for (RawConnection* c : {&silent, &halfHead, &mute}) EXPECT_TRUE(c->closedWithin(3000));
    EXPECT_GE(timer.elapsed(), kIdleMs - 50);
    EXPECT_TRUE(mute.received().startsWith("HTTP/1.1 101"));
    EXPECT_TRUE(devplane.waitForOutput("control connection closed after 400 ms without a new request"));
    EXPECT_TRUE(devplane.waitForOutput("signalling closed after 400 ms without an answer"));

    // The live socket stays quiet for several idle times, but answers devplane's pings.
    waitUntil([&] { return timer.elapsed() > 3 * kIdleMs; }, 4 * kIdleMs);
    ASSERT_EQ(live->state(), QAbstractSocket::ConnectedState);
    live->sendTextMessage("{}");
    EXPECT_TRUE(devplane.waitForOutput("signalling received 2 bytes"));
}

}  // namespace
