// The Qt socket against servers in this process on 127.0.0.1: the handshake it sends, the frames
// both ways, its own handshake time limit against a server that never answers, and the bound on
// what it takes in.
#include "signaling/qt_signaling_socket.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "core/clock.h"
#include "core/scheduler.h"
#include "support/event_loop.h"

namespace vantorel::signaling {
namespace {

namespace ev = socket_event;

class EventLog final : public SignalingSocketListener {
public:
    void didReceive(const SignalingSocketEvent& event, SignalingSocket& socket) override {
        events.push_back(event);
        reporters.push_back(&socket);
    }
    template <typename E>
    const E* find() const {
        for (const auto& event : events)
            if (const auto* e = std::get_if<E>(&event)) return e;
        return nullptr;
    }
    template <typename E>
    size_t count() const {
        return size_t(
            std::count_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<E>(e); }));
    }
    std::vector<SignalingSocketEvent> events;
    std::vector<SignalingSocket*> reporters;
};

using vantorel::testing::waitUntil;

class QtSignalingSocketTest : public ::testing::Test {
protected:
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    EventLog log;
};

TEST_F(QtSignalingSocketTest, SendsOnlyTheOriginAndCarriesFramesBothWays) {
    QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::unique_ptr<QWebSocket> peer;
    QStringList received;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        peer.reset(server.nextPendingConnection());
        QObject::connect(peer.get(), &QWebSocket::textMessageReceived, [&](const QString& text) { received << text; });
    });

    QtSignalingSocket socket(scheduler);
    socket.setListener(&log);
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.serverPort()) + "/ws";
    socket.open(url, std::string("http://127.0.0.1:3000"));
    ASSERT_TRUE(waitUntil([&] { return log.find<ev::Connected>() != nullptr; }));
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->origin(), QStringLiteral("http://127.0.0.1:3000"));
    EXPECT_EQ(peer->requestUrl().path(), QStringLiteral("/ws"));
    EXPECT_FALSE(peer->requestUrl().hasQuery());
    for (const QByteArray& name : peer->request().rawHeaderList()) {
        const QByteArray lower = name.toLower();
        EXPECT_NE(lower, "authorization");
        EXPECT_NE(lower, "cookie");
    }
    EXPECT_EQ(log.reporters.front(), &socket);

    socket.sendText("{\"type\":\"REGISTER\"}");
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received.front(), QStringLiteral("{\"type\":\"REGISTER\"}"));

    peer->sendTextMessage(QStringLiteral("{\"type\":\"SESSION_CREATED\"}"));
    ASSERT_TRUE(waitUntil([&] { return log.find<ev::Text>() != nullptr; }));
    EXPECT_EQ(log.find<ev::Text>()->text, "{\"type\":\"SESSION_CREATED\"}");

    socket.ping();
    ASSERT_TRUE(waitUntil([&] { return log.find<ev::Pong>() != nullptr; }));

    peer->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("bye"));
    ASSERT_TRUE(waitUntil([&] { return log.find<ev::Disconnected>() != nullptr; }));
    EXPECT_EQ(log.find<ev::Disconnected>()->code, 1001);
    EXPECT_EQ(log.find<ev::Disconnected>()->reason, "bye");
    EXPECT_EQ(log.count<ev::Error>(), 0u);
}

TEST_F(QtSignalingSocketTest, NoOriginHeaderWhenNoneIsGivenAndANormalClose) {
    QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::unique_ptr<QWebSocket> peer;
    bool peerClosed = false;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        peer.reset(server.nextPendingConnection());
        QObject::connect(peer.get(), &QWebSocket::disconnected, [&] { peerClosed = true; });
    });

    QtSignalingSocket socket(scheduler);
    socket.setListener(&log);
    socket.open("ws://127.0.0.1:" + std::to_string(server.serverPort()) + "/ws", std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return log.find<ev::Connected>() != nullptr; }));
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->origin().isEmpty());
    EXPECT_FALSE(peer->request().hasRawHeader("Origin"));

    socket.close(1000);
    ASSERT_TRUE(waitUntil([&] { return peerClosed && log.find<ev::Disconnected>() != nullptr; }));
    EXPECT_EQ(peer->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    EXPECT_EQ(log.find<ev::Disconnected>()->code, 1000);
}

TEST_F(QtSignalingSocketTest, AServerThatNeverAnswersTheHandshakeEndsInOneError) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    QObject::connect(&server, &QTcpServer::newConnection,
                     [&] { accepted.emplace_back(server.nextPendingConnection()); });

    QtSignalingSocket socket(scheduler, std::chrono::milliseconds(300));
    socket.setListener(&log);
    QElapsedTimer elapsed;
    elapsed.start();
    socket.open("ws://127.0.0.1:" + std::to_string(server.serverPort()) + "/ws", std::string("http://127.0.0.1:3000"));
    ASSERT_TRUE(waitUntil([&] { return !log.events.empty(); }));
    EXPECT_GE(elapsed.elapsed(), 250);
    EXPECT_EQ(accepted.size(), 1u) << "the connection was made; only the handshake went unanswered";
    ASSERT_EQ(log.events.size(), 1u);
    const auto* error = log.find<ev::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, std::string(QtSignalingSocket::kHandshakeTimeoutMessage));

    // The connection is dropped, and nothing more is reported.
    ASSERT_TRUE(waitUntil([&] { return accepted.front()->state() == QAbstractSocket::UnconnectedState; }));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(log.events.size(), 1u);
}

TEST_F(QtSignalingSocketTest, MessagesOverTheBoundAreRefusedWith1009) {
    constexpr qsizetype kBound = 2'097'152;
    for (const qsizetype size : {kBound, kBound + 1}) {
        SCOPED_TRACE(size);
        EventLog events;
        QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        std::unique_ptr<QWebSocket> peer;
        QObject::connect(&server, &QWebSocketServer::newConnection, [&] { peer.reset(server.nextPendingConnection()); });
        QtSignalingSocket socket(scheduler);
        socket.setListener(&events);
        socket.open("ws://127.0.0.1:" + std::to_string(server.serverPort()) + "/ws", std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return peer && events.find<ev::Connected>() != nullptr; }));
        // Frames of 512 KiB: each passes on its own, the whole message is what counts.
        peer->setOutgoingFrameSize(512 * 1024);
        peer->sendTextMessage(QString(size, QLatin1Char('x')));
        ASSERT_TRUE(waitUntil([&] { return events.find<ev::Text>() || events.find<ev::Disconnected>(); }));
        if (size == kBound) {
            EXPECT_EQ(events.find<ev::Text>()->text.size(), size_t(kBound));
        } else {
            EXPECT_EQ(events.find<ev::Text>(), nullptr);
            EXPECT_EQ(events.find<ev::Disconnected>()->code, 1009);
        }
    }
}

// A server that declares one frame of 64 MiB and sends its bytes slowly: the socket refuses it on
// its length alone, before any of it is kept.
TEST_F(QtSignalingSocketTest, AHugeFrameIsRefusedOnItsHeader) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::unique_ptr<QTcpSocket> peer;
    QByteArray request;
    qint64 payloadSent = 0;
    bool closeFrameSeen = false;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        peer.reset(server.nextPendingConnection());
        QObject::connect(peer.get(), &QTcpSocket::readyRead, [&] {
            if (request.contains("\r\n\r\n")) {
                // After the handshake the client speaks frames: 0x88 opens its close frame.
                if (peer->readAll().startsWith(char(0x88))) closeFrameSeen = true;
                return;
            }
            request += peer->readAll();
            if (!request.contains("\r\n\r\n")) return;
            QByteArray key;
            for (const QByteArray& line : request.split('\n'))
                if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                    .toBase64();
            peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
            // FIN and text, an unmasked 64-bit length of 64 MiB, then the first kilobyte only.
            QByteArray header("\x81\x7f", 2);
            const quint64 length = quint64(64) << 20;
            for (int shift = 56; shift >= 0; shift -= 8) header.append(char((length >> shift) & 0xff));
            peer->write(header + QByteArray(1024, 'x'));
            payloadSent = 1024;
        });
    });

    QtSignalingSocket socket(scheduler);
    socket.setListener(&log);
    socket.open("ws://127.0.0.1:" + std::to_string(server.serverPort()) + "/ws", std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return log.find<ev::Disconnected>() != nullptr || log.find<ev::Error>() != nullptr; }));
    ASSERT_NE(log.find<ev::Disconnected>(), nullptr);
    EXPECT_EQ(log.find<ev::Disconnected>()->code, 1009);
    EXPECT_EQ(log.find<ev::Text>(), nullptr);
    EXPECT_EQ(payloadSent, 1024) << "refused with nearly all of the frame still unsent";
    EXPECT_TRUE(waitUntil([&] { return closeFrameSeen; }));
}

}  // namespace
}  // namespace vantorel::signaling
