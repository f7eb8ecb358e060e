#include "tools/devplane/devplane_server.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

#include "core/log.h"
#include "tools/devplane/device_credentials.h"
#include "tools/devplane/sign_in.h"

namespace vantorel::devplane {

namespace {
void logLine(const QString& message) { core::log("Devplane", message.toStdString()); }
}  // namespace

DevplaneServer::DevplaneServer(QObject* parent) : QObject(parent) {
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
        const auto doc = QJsonDocument::fromJson(request.body());
        if (!doc.isObject()) return QHttpServerResponse(QHttpServerResponder::StatusCode::BadRequest);
        const auto object = doc.object();
        for (auto it = object.begin(); it != object.end(); ++it) setFault(it.key(), it.value().toString());
        return QHttpServerResponse(QHttpServerResponder::StatusCode::NoContent);
    });
    const QString label = QString::fromLatin1(name);
    server.afterRequest([label](QHttpServerResponse&& response, const QHttpServerRequest& request) {
        logLine(QStringLiteral("%1 %2 %3 -> %4")
                    .arg(label, QString::fromLatin1(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(
                                    int(request.method()))),
                         request.url().path())
                    .arg(int(response.statusCode())));
        return std::move(response);
    });
}

void DevplaneServer::setFault(const QString& name, const QString& value) {
    if (value.isEmpty()) faults_.remove(name);
    else faults_.insert(name, value);
    logLine(QStringLiteral("fault %1=%2").arg(name, value.isEmpty() ? QStringLiteral("(off)") : value));
}

bool DevplaneServer::start(const Ports& requested) {
    const QHostAddress loopback(QHostAddress::LocalHost);
    bound_.web = web_.listen(loopback, requested.web);
    bound_.control = control_.listen(loopback, requested.control);
    bound_.signaling = signaling_.listen(loopback, requested.signaling);
    return bound_.web != 0 && bound_.control != 0 && bound_.signaling != 0;
}

void DevplaneServer::onNewSocket() {
    while (signaling_.hasPendingWebSocketConnections()) {
        QWebSocket* socket = signaling_.nextPendingWebSocketConnection().release();
        if (!socket) break;
        if (socket->requestUrl().path() != QStringLiteral("/ws")) {
            logLine(QStringLiteral("signalling refused path %1").arg(socket->requestUrl().path()));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
            socket->deleteLater();
            continue;
        }
        sockets_.push_back(socket);
        logLine(QStringLiteral("signalling connected from %1:%2")
                    .arg(socket->peerAddress().toString())
                    .arg(socket->peerPort()));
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
