#include "tools/devplane/devplane_server.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>

#include "tools/devplane/devplane_log.h"
#include "tools/devplane/device_credentials.h"
#include "tools/devplane/json_body.h"
#include "tools/devplane/sign_in.h"

namespace vantorel::devplane {

namespace {

// Closes a WebSocket that answers nothing for the idle time. It is pinged whenever it has been
// quiet for a third of that time, so a live peer (whose WebSocket answers pings by itself) is
// never closed, however little it has to say.
class IdleWatch final : public QObject {
public:
    IdleWatch(QWebSocket* socket, int idleMs) : QObject(socket), socket_(socket), idleMs_(idleMs) {
        quiet_.start();
        const auto heard = [this] { quiet_.restart(); };
        connect(socket, &QWebSocket::pong, this, heard);
        connect(socket, &QWebSocket::textFrameReceived, this, heard);
        connect(socket, &QWebSocket::binaryFrameReceived, this, heard);
        connect(&tick_, &QTimer::timeout, this, &IdleWatch::check);
        tick_.start(std::max(idleMs / 3, 10));
    }

private:
    void check() {
        if (quiet_.elapsed() >= idleMs_) {
            logLine(QStringLiteral("signalling closed after %1 ms without an answer").arg(idleMs_));
            tick_.stop();
            socket_->abort();
        } else if (quiet_.elapsed() >= idleMs_ / 3) {
            socket_->ping();
        }
    }

    QWebSocket* socket_;
    const int idleMs_;
    QElapsedTimer quiet_;
    QTimer tick_;
};

}  // namespace

DevplaneServer::DevplaneServer(const Limits& limits, QObject* parent) : QObject(parent), gate_(limits) {
    installCommonRoutes(web_, "web");
    installCommonRoutes(control_, "control");
    installCommonRoutes(signaling_, "signaling");
    // The HTTP server hands an upgrade to the WebSocket side only when a route claims it;
    // the route itself must not answer, the handshake does.
    signaling_.route("/ws", [](const QHttpServerRequest&, QHttpServerResponder&&) {});
    connect(&signaling_, &QHttpServer::newWebSocketConnection, this, &DevplaneServer::onNewSocket);
    installSignIn(*this);
    installDeviceCredentials(*this);
}

DevplaneServer::~DevplaneServer() {
    for (auto* s : sockets_) s->abort();
}

void DevplaneServer::installCommonRoutes(QHttpServer& server, const char* name) {
    server.route("/__devplane/health", [] { return QHttpServerResponse("text/plain", "ok"); });
    server.route("/__devplane/faults", QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& request) {
        const auto body = JsonBody::parse(request.body());
        if (!body.ok()) return QHttpServerResponse(QHttpServerResponder::StatusCode::BadRequest);
        for (const auto& [name, value] : body.strings()) setFault(name, value);
        return QHttpServerResponse(QHttpServerResponder::StatusCode::NoContent);
    });
    const QString label = QString::fromLatin1(name);
    server.afterRequest([label](QHttpServerResponse&& response, const QHttpServerRequest& request) {
        logLine(QStringLiteral("%1 %2 %3 -> %4")
                    .arg(label, QString::fromLatin1(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(
                                    int(request.method()))),
                         shown(request.url().path()))
                    .arg(int(response.statusCode())));
        return std::move(response);
    });
}

void DevplaneServer::setFault(const QString& name, const QString& value) {
    if (value.isEmpty()) faults_.remove(name);
    else faults_.insert(name, value);
    logLine(QStringLiteral("fault %1=%2").arg(shown(name), value.isEmpty() ? QStringLiteral("(off)") : shown(value)));
}

bool DevplaneServer::start(const Ports& requested) {
    const QHostAddress loopback(QHostAddress::LocalHost);
    const auto listen = [&](QHttpServer& server, quint16 port, const char* label) -> quint16 {
        QTcpServer* tcp = gate_.listen(loopback, port, QString::fromLatin1(label), &server);
        if (!tcp) return 0;
        server.bind(tcp);
        return tcp->serverPort();
    };
    bound_.web = listen(web_, requested.web, "web");
    bound_.control = listen(control_, requested.control, "control");
    bound_.signaling = listen(signaling_, requested.signaling, "signaling");
    return bound_.web != 0 && bound_.control != 0 && bound_.signaling != 0;
}

void DevplaneServer::onNewSocket() {
    while (signaling_.hasPendingWebSocketConnections()) {
        QWebSocket* socket = signaling_.nextPendingWebSocketConnection().release();
        if (!socket) break;
        socket->setMaxAllowedIncomingFrameSize(limits().maxMessageBytes);
        socket->setMaxAllowedIncomingMessageSize(limits().maxMessageBytes);
        if (socket->requestUrl().path() != QStringLiteral("/ws")) {
            logLine(QStringLiteral("signalling refused path %1").arg(shown(socket->requestUrl().path())));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
            socket->deleteLater();
            continue;
        }
        sockets_.push_back(socket);
        logLine(QStringLiteral("signalling connected from %1:%2")
                    .arg(socket->peerAddress().toString())
                    .arg(socket->peerPort()));
        new IdleWatch(socket, limits().idleTimeoutMs);
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
            logLine(QStringLiteral("signalling received %1 bytes").arg(text.toUtf8().size()));
            emit textReceived(socket, text);
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            logLine(QStringLiteral("signalling disconnected"));
            std::erase(sockets_, socket);
            socket->deleteLater();
        });
        emit socketConnected(socket);
    }
}

}  // namespace vantorel::devplane
