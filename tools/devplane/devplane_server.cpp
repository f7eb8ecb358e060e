#include "tools/devplane/devplane_server.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTcpServer>
#include <QWebSocket>

#include "tools/devplane/devplane_log.h"
#include "tools/devplane/device_credentials.h"
#include "tools/devplane/documents.h"
#include "tools/devplane/json_body.h"
#include "tools/devplane/owner_state.h"
#include "tools/devplane/sign_in.h"
#include "tools/devplane/signaling_session.h"

namespace vantorel::devplane {

DevplaneServer::DevplaneServer(const Limits& limits, QObject* parent) : DevplaneServer(limits, QString(), parent) {}

DevplaneServer::DevplaneServer(const Limits& limits, const QString& statePath, QObject* parent)
    : QObject(parent), gate_(limits), state_(statePath) {
    installCommonRoutes(web_, "web");
    installCommonRoutes(control_, "control");
    installCommonRoutes(signaling_, "signaling");
    // The HTTP server hands an upgrade to the WebSocket side only when a route claims it;
    // the route itself must not answer, the handshake does.
    signaling_.route("/ws", [](const QHttpServerRequest&, QHttpServerResponder&&) {});
    connect(&signaling_, &QHttpServer::newWebSocketConnection, this, &DevplaneServer::onNewSocket);
    const IdentityTokens& tokens = installSignIn(*this);
    DeviceCredentialIssuer& deviceCredentials = installDeviceCredentials(*this);
    installDocuments(*this, tokens);
    installOwnerState(*this, tokens);
    signalingSessions_ = &installSignaling(*this, tokens, deviceCredentials);
}

// The signalling sockets end before the HTTP servers and connections they came from.
DevplaneServer::~DevplaneServer() { delete signalingSessions_; }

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

bool DevplaneServer::start(const Ports& requested, std::optional<QSslConfiguration> controlTls) {
    const QHostAddress loopback(QHostAddress::LocalHost);
    const auto listen = [&](QHttpServer& server, quint16 port, const char* label, Takeover takeover = {},
                            std::optional<QSslConfiguration> tls = std::nullopt) -> quint16 {
        QTcpServer* tcp =
            gate_.listen(loopback, port, QString::fromLatin1(label), &server, std::move(takeover), std::move(tls));
        if (!tcp) return 0;
        server.bind(tcp);
        return tcp->serverPort();
    };
    bound_.web = listen(web_, requested.web, "web");
    bound_.control = listen(control_, requested.control, "control");
    bound_.signaling = listen(signaling_, requested.signaling, "signaling", signalingSessions_->takeover());
    const bool tls = controlTls.has_value();
    if (tls) bound_.controlTls = listen(control_, requested.controlTls, "control-tls", {}, std::move(controlTls));
    gate_.setOwnPorts({bound_.web, bound_.signaling, bound_.control, bound_.controlTls});
    return bound_.web != 0 && bound_.control != 0 && bound_.signaling != 0 && (!tls || bound_.controlTls != 0);
}

void DevplaneServer::onNewSocket() {
    while (signaling_.hasPendingWebSocketConnections()) {
        QWebSocket* socket = signaling_.nextPendingWebSocketConnection().release();
        if (!socket) break;
        signalingSessions_->adopt(socket);
    }
}

}  // namespace vantorel::devplane
